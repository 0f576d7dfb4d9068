// The tool's own layer: its calls of the operating system beside the
// library's file layer (file_io.h), for what is the process's by nature.
// One implementation per system (tool_files_posix.cpp, tool_files_win32.cpp)
// provides every function declared here, which the tool's run and main
// call: its arguments, the opening and holding of its files and their
// comparison, its console, and its stop signals, whose handler requests the
// stop of the run's flag (request_stop in file_io.h) like any other. The
// console's warnings (console_warnings.cpp) call only console_is_device and
// write_console, which the tests' fake layer provides too.
//
// The stop signals reach the whole process, so the layer keeps one record
// of them for the process (see catch_stops), which only the tool's run sets
// up.
//
// Error codes are the system's own (errno, or GetLastError on Windows);
// 0 always means success. Names and text are as program_arguments gives
// them: UTF-8 on Windows, the system's own bytes elsewhere.
#pragma once

#include "file_io.h"
#include "stop_token.h"

#include <cstddef>

namespace tavjoin {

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
