// The wake of a stop flag on Linux: one eventfd, which the waits poll and a
// stop adds to; its count stays above 0, and it stays readable, until the
// flag is cleared.
#include "posix_layer.h"

#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace tavjoin {

int make_stop_wake(StopWake& wake)
{
    // Never waiting: a count at its limit takes no more, but it is ready.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0 || (fd = above_standard_files(fd)) < 0)
        return errno;
    wake.waited = fd;
    wake.rung = fd;
    return 0;
}

void close_stop_wake(StopWake& wake)
{
    if (wake.waited >= 0)
        close(static_cast<int>(wake.waited));
    wake = {};
}

void ring_stop_wake(const StopWake& wake)
{
    const int error = errno;
    const std::uint64_t one = 1;
    (void)!write(static_cast<int>(wake.rung), &one, sizeof one);
    errno = error;
}

void empty_stop_wake(const StopWake& wake)
{
    std::uint64_t count;
    (void)!read(static_cast<int>(wake.waited), &count, sizeof count);
}

}  // namespace tavjoin
