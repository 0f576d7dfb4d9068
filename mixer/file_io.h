// The file layer: the only code that talks to the operating system's files
// and console. One implementation per system (file_io_posix.cpp,
// file_io_win32.cpp); the tests link a fake of the reading and writing half.
//
// Error codes are the system's own (errno, or GetLastError on Windows);
// 0 always means success. Names and text are as program_arguments gives
// them: UTF-8 on Windows, the system's own bytes elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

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
    std::size_t count;  // bytes delivered; 0 with error 0 is the end of the file
    int error;
};

// One read of at most size bytes; interrupted reads are retried.
ReadResult read_file(FileHandle file, unsigned char* buffer, std::size_t size);

// Whether a read of the file could wait now for bytes that are not there
// yet: an empty pipe or terminal. Never so for a regular file.
bool read_would_wait(FileHandle file);

// Whether a read of the file may ever wait for bytes that are not there yet
// (a pipe, a terminal, a device): such a file is read only when the mixer
// needs its bytes. A regular file's reads never wait, so it is read ahead.
bool reads_can_wait(FileHandle file);

// Writes all size bytes, retrying short and interrupted writes. Gives an
// error code; bytes written before a failure stay written.
int write_file(FileHandle file, const unsigned char* bytes, std::size_t size);

// Closes the file. Gives an error code: a destination whose close fails
// may not hold what was written to it.
int close_file(FileHandle file);

// The system's description of an error code, on one line.
const char* error_text(int error);

// Makes the process safe to run before any file is opened: the standard
// files can never be handed to a channel or the destination, and a reader
// that goes away or a file-size limit comes back as an error of the write
// instead of ending the process in silence.
void prepare_process();

// How many processors this process may run on.
int usable_processors();

// Whether standard output is a device (the null device, a terminal) rather
// than a file or a pipe, which take a while to write to.
bool console_is_device();

// Writes text to standard output, which the console reads as text. Gives
// an error code.
int write_console(const char* text, std::size_t length);

// Writes text to standard error: where the run says that standard output
// failed.
void write_standard_error(const char* text, std::size_t length);
