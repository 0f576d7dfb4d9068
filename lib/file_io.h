// The library's file layer: the only code of the library that talks to the
// operating system, for the reads and writes of a mix, the wakes of its
// stops and the processors its threads may take. One implementation per
// system (file_io_posix.cpp with the files that posix_layer.h names,
// file_io_win32.cpp) provides every function declared here. The mixing core
// (frame_copier.cpp, block_pipeline.cpp, channel_scan.cpp and the file
// queues) calls all of them but the stop flags' (open_stop_flag,
// close_stop_flag, request_stop, clear_stop_flag), which whoever runs a mix
// calls: the library's mixes of files (mix_files.cpp). A layer
// for the core alone provides just those: the tests' fake layer in memory
// (tests/fake_file_io.cpp). What the tests call in a real layer beyond
// these is declared in tests/file_io_hooks.h. The tool's own calls of the
// system (its arguments, the opening and holding of its files, its console
// and its stop signals) are in its own layer, programs/tool_files.h.
//
// A mix stops at its own token (stop_token.h): the layer makes a flag's wake
// and sets the flag (open_stop_flag, request_stop), and a read of a live
// channel waits beside the wake of the token it is handed. The stop signals
// are the tool's alone (catch_stops in programs/tool_files.h): the library
// only holds them back from its own threads (hold_stop_signals).
//
// Error codes are the system's own (errno, or GetLastError on Windows);
// 0 always means success.
#pragma once

#include "stop_token.h"

#include <cstddef>
#include <cstdint>

namespace tavjoin {

// An open file of the system; no_file is distinct from every open one.
using FileHandle = std::intptr_t;
constexpr FileHandle no_file = -1;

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

// Whether a clone into the destination and the reads of its source wait
// for each other: XFS takes the source's lock for itself to clone, which
// the reads take too, so the mixer clones a chunk only once its reads are
// done; btrfs reads beside its clones. False wherever nothing clones.
bool clones_exclude_reads(FileHandle destination);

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

}  // namespace tavjoin
