// The wait for a live channel's bytes that a stop ends, on any POSIX system:
// a pipe of the process's own, which the handler of the stop signals writes
// a byte into, is polled beside the channel. A stop that comes after the
// last look at the flag has written its byte by then, so the wait ends at
// once instead of losing it; a stop never taken by a thread (one that holds
// the stops back) writes nothing.
#include "file_io.h"
#include "posix_layer.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace tavjoin {

namespace {

// The pipe's end to poll and the end the handler writes; -1 until the first
// catch_stops, and then kept for the process.
int stop_pipe_read = -1;
int stop_pipe_write = -1;

// A descriptor of the pipe, above the standard files, closed at an exec, and
// never waiting: a full pipe takes no more bytes, but one is enough.
int ready_pipe_end(int fd)
{
    fd = above_standard_files(fd);
    if (fd >= 0) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    return fd;
}

}  // namespace

void prepare_stop_wait()
{
    if (stop_pipe_read < 0) {
        int ends[2];
        if (pipe(ends) != 0)
            return;
        stop_pipe_read = ready_pipe_end(ends[0]);
        stop_pipe_write = ready_pipe_end(ends[1]);
    }
    // What a stop of an earlier mix of this process left in the pipe.
    char bytes[64];
    while (read(stop_pipe_read, bytes, sizeof bytes) > 0) {
    }
}

void wake_stop_waits()
{
    const int error = errno;
    const char byte = 0;
    (void)!write(stop_pipe_write, &byte, 1);
    errno = error;
}

bool wait_for_bytes(int fd)
{
    pollfd requests[] = {{fd, POLLIN, 0}, {stop_pipe_read, POLLIN, 0}};
    while (!stop_requested()) {
        int ready = poll(requests, 2, -1);
        // A device that poll cannot watch (see poll_cannot_watch), beside the pipe.
        if (poll_cannot_watch(requests, 2, ready))
            ready = select_instead_of_poll(requests, 2, nullptr, nullptr);
        // A poll that fails says nothing; the read itself will report.
        if ((ready < 0 && errno != EINTR) || (ready > 0 && requests[0].revents != 0))
            return true;
    }
    return false;
}

}  // namespace tavjoin
