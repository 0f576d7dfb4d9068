// The wait for a live channel's bytes that a stop ends, with ppoll (Linux):
// the stop signal itself ends the wait, so the handler has nothing to wake.
#include "file_io.h"
#include "posix_layer.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>

namespace tavjoin {

void prepare_stop_wait() {}

void wake_stop_waits() {}

// The stop signals are held back from the look at the flag until ppoll lets
// them through as it begins to wait, in one step: a stop that comes after
// the look ends the wait with EINTR instead of being lost before it, as it
// would be before a plain read. ppoll lets through what the thread's own
// mask did, so a thread that holds the stops back still holds them. A device
// that poll cannot watch (see poll_cannot_watch) is waited on by pselect,
// which lets the signals through in the same way.
bool wait_for_bytes(int fd)
{
    pollfd request{fd, POLLIN, 0};
    const sigset_t stops = stop_signal_set();
    sigset_t thread_mask;
    pthread_sigmask(SIG_BLOCK, &stops, &thread_mask);
    auto wait = [&] {
        const int ready = ppoll(&request, 1, nullptr, &thread_mask);
        return poll_cannot_watch(&request, 1, ready) ? select_instead_of_poll(&request, 1, nullptr, &thread_mask)
                                                     : ready;
    };
    bool stopped = stop_requested();
    while (!stopped && wait() < 0 && errno == EINTR)
        stopped = stop_requested();
    pthread_sigmask(SIG_SETMASK, &thread_mask, nullptr);
    return !stopped;
}

}  // namespace tavjoin
