// What the files of the POSIX file layers share among themselves: the
// library's shared file (file_io_posix.cpp), the wake of a stop flag that
// the waits on live channels poll beside the channel (stop_wake_eventfd.cpp
// on Linux, stop_wake_pipe.cpp on any POSIX system), the processors a run
// may use (processors_linux.cpp, processors_posix.cpp), and the tool's own
// layer (programs/tool_files_posix.cpp), which catches the stop signals
// that the library holds back from its threads. CMakeLists.txt chooses one
// of each pair.
#pragma once

#include "stop_token.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>

namespace tavjoin {

// Makes the system call again for as long as a signal interrupts it (-1
// with EINTR) and gives its result. For a call that a stop may not end: a
// read that waits on a live channel looks for one between its tries.
template <class SystemCall>
auto retry_interrupted(SystemCall call)
{
    for (;;) {
        const auto result = call();
        if (result != -1 || errno != EINTR)
            return result;
    }
}

// The descriptor itself if it is above the standard ones, else a copy above
// them (closing it, and -1 if that fails): where a closed standard one could
// not be filled with /dev/null, the console text would otherwise land in the
// file that took its number.
int above_standard_files(int fd);

// Whether poll, which gave ready, answered POLLNVAL for some descriptor:
// macOS's poll answers so for devices it cannot watch, such as /dev/tty,
// though they are open, and comes back at once. select watches them.
bool poll_cannot_watch(const pollfd* requests, nfds_t count, int ready);

// What poll is asked, asked of pselect instead, for the descriptors poll
// cannot watch: waits until one of them has bytes (or an end, or a
// failure) for at most timeout (nullptr: for ever) with the signal mask
// (nullptr: the thread's own) while it waits, and answers as poll does
// (revents POLLIN for those readable). Gives pselect's result; -1 with
// EINVAL where a descriptor is past FD_SETSIZE, beyond what select takes.
int select_instead_of_poll(pollfd* requests, nfds_t count, const timespec* timeout, const sigset_t* mask);

// The signals that ask the run to stop (Ctrl-C, kill): the tool catches
// them, the library holds them back from its file threads.
constexpr int stop_signals[] = {SIGINT, SIGTERM};
sigset_t stop_signal_set();

// A flag's wake (see StopWake): made, or an error code; closed; made ready
// by a stop, for good, in a call that is safe in a signal handler and keeps
// errno; and emptied, as the flag is cleared. Its waited descriptor is
// polled beside a live channel, and takes POLLIN once rung.
int make_stop_wake(StopWake& wake);
void close_stop_wake(StopWake& wake);
void ring_stop_wake(const StopWake& wake);
void empty_stop_wake(const StopWake& wake);

}  // namespace tavjoin
