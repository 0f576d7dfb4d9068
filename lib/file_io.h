// The file layer: the only code that talks to the operating system's files
// and console. One implementation per system (file_io_posix.cpp,
// file_io_win32.cpp) provides every function declared here, which the
// tool's run calls. The mixing core (frame_copier.cpp, block_pipeline.cpp
// and the file queues) and the console's warnings call only a part of them:
// read_file, read_file_at, read_would_wait_now, reads_can_ever_wait,
// regular_file_at_most, write_file, discards_writes, clone_range,
// hold_stop_signals, release_stop_signals, usable_processors, look_at_load,
// processors_free_since, console_is_device and write_console, and the
// library's API of mixes of files (mix_files.cpp) open_stop_flag,
// close_stop_flag, request_stop and clear_stop_flag.
// A layer for the core alone provides just those: the tests' fake layer in
// memory (tests/fake_file_io.cpp). What the tests call in a real layer
// beyond these is declared in tests/file_io_hooks.h.
//
// A mix stops at its own token (stop_token.h): the layer makes a flag's wake
// and sets the flag (open_stop_flag, request_stop), and a read of a live
// channel waits beside the wake of the token it is handed. The stop signals
// are the tool's run's alone: a signal or a console event reaches the whole
// process, so the layer keeps one record of them for the process (see
// catch_stops), which only the tool's run sets up, and whose handler
// requests the stop of the run's flag like any other.
//
// Error codes are the system's own (errno, or GetLastError on Windows);
// 0 always means success. Names and text are as program_arguments gives
// them: UTF-8 on Windows, the system's own bytes elsewhere.
#pragma once

#include "stop_token.h"

#include <cstddef>
#include <cstdint>

namespace tavjoin {

// An open file of the system; no_file is distinct from every open one.
using FileHandle = std::intptr_t;
constexpr FileHandle no_file = -1;

// The program's arguments, names as typed. Windows hands main its arguments
// in the ANSI code page (UTF-8 only where the system honours Tavjoin.exe's
// manifest), where a character the code page lacks becomes '?' or, worse, a
// look-alike ('ä' as 'a') that names another file: there they come from the
// wide command line instead, in UTF-8. Elsewhere argv as it is.
struct Arguments {
    int count;
    char** values;
};
Arguments program_arguments(int argc, char* argv[]);

// Opens the destination for writing, creating it when missing, and holds it
// for this run alone. Its content is left as it was: see empty_file.
// A folder, a file held by another program, or any failure gives no_file.
FileHandle open_destination(const char* name);

// Opens a channel file for reading and holds it for this run alone.
// A folder, a file already held (by this run or another program), or any
// failure gives no_file.
FileHandle open_channel(const char* name);

// Whether two open files are one: the same name, a hard link or a symbolic
// link to it. A file the system cannot identify (a pipe on Windows) is
// never the same as another.
bool same_file(FileHandle a, FileHandle b);

// Whether name, as typed, reaches the same file as the open one. A name that
// reaches nothing is not the same file. On Windows this opens the name, which
// connects to a pipe: it is asked only once a run has failed to open its
// channels.
bool names_same_file(const char* name, FileHandle file);

// Cuts the file to length 0; files that have no length (devices, pipes)
// are left alone. Gives an error code.
int empty_file(FileHandle file);

struct ReadResult {
    std::size_t count;  // bytes delivered; 0 with error 0 is the end of the file, or a stop
    int error;
    bool stopped = false;  // the stop of the read's token ended it before any byte came
};

// One read of at most size bytes; interrupted reads are retried. A live file
// (one whose reads may ever wait, see reads_can_ever_wait) is handed the
// token of the mix that reads it, live_stop, and is read only once it has
// bytes, in a wait that the token's stop ends however close to its start it
// comes, from whatever thread or signal handler it is requested: then the
// read gives no bytes, no error and stopped. Any other is handed nullptr and
// read at once, its bytes or its end always there. A token serves the reads
// of one mix's thread at a time.
ReadResult read_file(FileHandle file, unsigned char* buffer, std::size_t size, StopToken* live_stop);

// One read of at most size bytes of a regular file at offset: several
// threads may read one file at once (the scanners of a single channel),
// which reads it only so from then on. Interrupted reads are retried; a
// read past the end gives no bytes and no error. On POSIX it moves no
// position; on Windows it leaves the position past its bytes.
ReadResult read_file_at(FileHandle file, unsigned char* buffer, std::size_t size, std::uint64_t offset);

// Whether a read of the file could wait now for bytes that are not there
// yet: an empty pipe or terminal. Never so for a regular file.
bool read_would_wait_now(FileHandle file);

// Whether a read of the file may ever wait for bytes that are not there yet
// (a pipe, a terminal, a device): such a file is read only when the mixer
// needs its bytes. A regular file's reads never wait, so it is read ahead.
bool reads_can_ever_wait(FileHandle file);

// Whether the file is a regular file of at most size bytes: one read takes
// it whole. Never so for a pipe or a device, whose length tells nothing.
bool regular_file_at_most(FileHandle file, std::uint64_t size);

struct WriteResult {
    std::size_t count;  // bytes written: all of them when error is 0
    int error;
};

// Writes all size bytes, retrying short and interrupted writes. Bytes
// written before a failure stay written, and count tells how many: the
// warnings of a write that fails are those of the bytes it wrote.
WriteResult write_file(FileHandle file, const unsigned char* bytes, std::size_t size);

// Whether the file is the null device, which takes every write at once and
// keeps nothing: a mix into it need not write its bytes, only find their
// warnings. Never so for any other file or device.
bool discards_writes(FileHandle file);

// What clone_range did with the range.
enum class CloneAnswer {
    cloned,   // the destination shares the source's blocks of the range
    refused,  // nothing of the range is in the destination: write its bytes instead
    failed,   // the clone failed and could not be undone: error is the destination's
};

struct CloneResult {
    CloneAnswer answer;
    int error;  // why it was refused or failed, else 0
};

// Makes the length bytes (at least one) of the source at offset those of
// the destination at offset, where the destination holds offset bytes, by
// sharing the file system's blocks instead of copying them (a reflink): no
// byte is read or written. Only where the file system shares blocks
// between the two files (XFS with reflinks, btrfs), the offset is on a
// block boundary and the range whole blocks or the source's last bytes;
// elsewhere, and on Windows and the generic POSIX layer, refused. A clone
// that fails part-way is undone (the destination cut back to offset) and
// refused too, so that the write that follows tells what failed. After a
// refusal the destination's position is at offset, where write_file goes
// on; a clone leaves it where it was.
CloneResult clone_range(FileHandle source, FileHandle destination, std::uint64_t offset, std::size_t length);

// Closes the file. Gives an error code: a destination whose close fails
// may not hold what was written to it.
int close_file(FileHandle file);

// The system's description of an error code, on one line; the text stays
// until the calling thread asks for another.
const char* error_text(int error);

// Makes the process safe to run before any file is opened: the standard
// files can never be handed to a channel or the destination, and a reader
// that goes away, a file-size limit or a terminal that hangs up comes back
// as an error of the write instead of ending the process in silence.
void prepare_process();

// Makes the flag's wake (see StopWake) and clears the flag, before it is
// handed to a mix or a request may come. Gives an error code: a flag whose
// wake could not be made still stops its mix at the next block, but ends no
// wait. A flag made so is closed by close_stop_flag once no mix uses it and
// no request may come.
int open_stop_flag(StopFlag& flag);
void close_stop_flag(StopFlag& flag);

// Sets the flag and makes its wake ready: the mix that has the flag as its
// token stops at its next block, and a read of its waiting on a live channel
// ends. From any thread, or from a signal handler (on POSIX systems it only
// stores the flag and writes its descriptor).
void request_stop(StopFlag& flag);

// Clears the flag and empties its wake, while no mix has it as its token:
// a request that came before is forgotten, one that comes after holds.
void clear_stop_flag(StopFlag& flag);

// From now on a request to stop (SIGINT and SIGTERM; on Windows Ctrl-C,
// Ctrl-Break and the closing of the console) no longer ends the process at
// once: it requests the stop of the run's flag (request_stop), which the run
// hands its mix as its stop token, and stop_requested() turns true. A write
// goes on, so that what was mixed is written whole; a second request, for a
// write that cannot go on (a reader that stopped reading), ends the process
// at once. Called by the tool's run when the mixing begins: a stop before it
// has nothing to save, so the request's default action ends the process at
// once and leaves every file as it is. The flag is cleared here, its wake
// made the first time (open_stop_flag), and it must outlive the process's
// handlers: the run's own, in static storage.
void catch_stops(StopFlag& run_stop);

// Whether a stop signal (a console event) came since catch_stops.
bool stop_requested();

// Ends the process as the stop request asks, once the run has written what
// it mixed: by the signal itself (the shell sees 130 or 143), or on Windows
// with STATUS_CONTROL_C_EXIT.
[[noreturn]] void end_as_stopped();

// Whether the open file is the file or pipe that standard output is (a
// destination named /dev/stdout, or the file standard output was sent to).
bool is_standard_output(FileHandle file);

// Sends the console text to standard error from now on: standard output
// is the destination, and its stream must hold the mix alone.
void move_console_to_standard_error();

// Holds the stop signals back from the calling thread, and lets them through
// again: a thread started in between never takes one (the file queues'
// threads), so that a stop's handler runs on the mixer's thread or one of
// the caller's own, never inside a file job. A stop requested meanwhile
// comes once let through.
void hold_stop_signals();
void release_stop_signals();

// How many processors this process may run on: those its affinity allows,
// but no more than the CPU quota of its control group (Linux) or the CPU
// rate limit of its job object (Windows) lets it keep busy, q/p processors
// counting as ceil(q/p). Asked once per run.
int usable_processors();

// A look at how busy the machine's processors are, for processors_free_since
// to compare with later: the idle and the whole processor time so far, where
// the system counts them (Windows); nothing where it tells the busy ones at
// once (Linux) or keeps an average itself (the other POSIX systems).
struct LoadLook {
    std::uint64_t idle;
    std::uint64_t total;
};
LoadLook look_at_load();

// How many processors are free for this run now, its own among them: the
// machine's less those that other work keeps busy (Linux: the tasks that run
// or wait to run at this moment; Windows: the processors idle since earlier,
// on average, and this run's own; the other POSIX systems: the load average
// of the last minute, which lags). At least 1; 0 when the system does not
// say (a signal missing or garbled, or too little time since earlier to
// tell): then the choice of threads is made without it. Cheap: asked when a
// mix starts and after its first blocks.
int processors_free_since(const LoadLook& earlier);

// Whether the console (standard output, or where
// move_console_to_standard_error sent it) is a device, such as the null
// device or a terminal, rather than a file or a pipe, which take a while to
// write to.
bool console_is_device();

// Writes text to standard output (or where move_console_to_standard_error
// sent it), which the console reads as text. Gives an error code.
int write_console(const char* text, std::size_t length);

// Writes text to standard error: where the run says that standard output
// failed.
void write_standard_error(const char* text, std::size_t length);

}  // namespace tavjoin
