// The wake of a stop flag on any POSIX system: a pipe of the process's own,
// whose read end the waits poll and into whose write end a stop writes a
// byte; it stays readable until the flag is cleared.
#include "posix_layer.h"

#include <fcntl.h>
#include <unistd.h>

namespace tavjoin {

namespace {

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

int make_stop_wake(StopWake& wake)
{
    int ends[2];
    if (pipe(ends) != 0)
        return errno;
    const int read_end = ready_pipe_end(ends[0]);
    const int write_end = ready_pipe_end(ends[1]);
    if (read_end < 0 || write_end < 0) {
        const int error = errno;
        for (int end : {read_end, write_end})
            if (end >= 0)
                close(end);
        return error;
    }
    wake.waited = read_end;
    wake.rung = write_end;
    return 0;
}

void close_stop_wake(StopWake& wake)
{
    if (wake.waited >= 0) {
        close(static_cast<int>(wake.waited));
        close(static_cast<int>(wake.rung));
    }
    wake = {};
}

void ring_stop_wake(const StopWake& wake)
{
    const int error = errno;
    const char byte = 0;
    (void)!write(static_cast<int>(wake.rung), &byte, 1);
    errno = error;
}

void empty_stop_wake(const StopWake& wake)
{
    char bytes[64];
    while (read(static_cast<int>(wake.waited), bytes, sizeof bytes) > 0) {
    }
}

}  // namespace tavjoin
