// The library's file layer over POSIX, shared by every POSIX system: what
// it asks of one system alone is in the files that posix_layer.h names.
#include "file_io.h"
#include "posix_layer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavjoin {

namespace {

// Waits until the descriptor, which has nothing to read now, has bytes (or
// an end or a failure, which the read then reports); false once the token
// asks to stop, before the wait or during it. The token's wake is polled
// beside the descriptor: a stop that comes after the last look at the token
// has made it ready by then, so the wait ends at once instead of losing it.
// A signal that interrupts the wait has the token looked at again. A device
// that poll cannot watch (see poll_cannot_watch) is waited on by pselect,
// beside the wake.
bool wait_for_bytes(int fd, StopToken& stop)
{
    pollfd requests[] = {{fd, POLLIN, 0}, {static_cast<int>(stop.wake.waited), POLLIN, 0}};
    while (!stop.requested(stop)) {
        int ready = poll(requests, 2, -1);
        if (poll_cannot_watch(requests, 2, ready))
            ready = select_instead_of_poll(requests, 2, nullptr, nullptr);
        // A poll that fails says nothing; the read itself will report.
        if ((ready < 0 && errno != EINTR) || (ready > 0 && requests[0].revents != 0))
            return true;
    }
    return false;
}

}  // namespace

int above_standard_files(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

bool poll_cannot_watch(const pollfd* requests, nfds_t count, int ready)
{
    if (ready <= 0)
        return false;
    for (nfds_t i = 0; i < count; ++i)
        if ((requests[i].revents & POLLNVAL) != 0)
            return true;
    return false;
}

int select_instead_of_poll(pollfd* requests, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    fd_set readable;
    FD_ZERO(&readable);
    int highest = -1;
    for (nfds_t i = 0; i < count; ++i) {
        // poll passes over a negative descriptor, and so does this.
        if (requests[i].fd < 0)
            continue;
        if (requests[i].fd >= FD_SETSIZE) {
            errno = EINVAL;
            return -1;
        }
        FD_SET(requests[i].fd, &readable);
        highest = std::max(highest, requests[i].fd);
    }
    const int ready = pselect(highest + 1, &readable, nullptr, nullptr, timeout, mask);
    for (nfds_t i = 0; i < count; ++i)
        requests[i].revents = ready > 0 && requests[i].fd >= 0 && FD_ISSET(requests[i].fd, &readable) ? POLLIN : 0;
    return ready;
}

sigset_t stop_signal_set()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : stop_signals)
        sigaddset(&stops, signal);
    return stops;
}

ReadResult read_file(FileHandle file, unsigned char* buffer, std::size_t size, StopToken* live_stop)
{
    const int fd = static_cast<int>(file);
    for (;;) {
        // Bytes already there are read at once: the read does not wait, and
        // a stop that comes now is taken at the next block.
        if (live_stop != nullptr && read_would_wait_now(file) && !wait_for_bytes(fd, *live_stop))
            return {0, 0, true};
        ssize_t count = read(fd, buffer, size);
        if (count >= 0)
            return {static_cast<std::size_t>(count), 0};
        if (errno != EINTR)
            return {0, errno};
        if (live_stop != nullptr && live_stop->requested(*live_stop))
            return {0, 0, true};
    }
}

ReadResult read_file_at(FileHandle file, unsigned char* buffer, std::size_t size, std::uint64_t offset)
{
    const ssize_t count = retry_interrupted(
        [=] { return pread(static_cast<int>(file), buffer, size, static_cast<off_t>(offset)); });
    if (count < 0)
        return {0, errno};
    return {static_cast<std::size_t>(count), 0};
}

bool read_would_wait_now(FileHandle file)
{
    pollfd request{static_cast<int>(file), POLLIN, 0};
    int ready = retry_interrupted([&request] { return poll(&request, 1, 0); });
    if (poll_cannot_watch(&request, 1, ready)) {
        const timespec at_once{};
        ready = retry_interrupted([&request, &at_once] { return select_instead_of_poll(&request, 1, &at_once, nullptr); });
    }
    // A poll that fails says nothing; the read itself will report.
    return ready == 0;
}

bool reads_can_ever_wait(FileHandle file)
{
    struct stat status;
    return fstat(static_cast<int>(file), &status) != 0 || !S_ISREG(status.st_mode);
}

bool regular_file_at_most(FileHandle file, std::uint64_t size)
{
    struct stat status;
    return fstat(static_cast<int>(file), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<std::uint64_t>(status.st_size) <= size;
}

WriteResult write_file(FileHandle file, const unsigned char* bytes, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count =
            retry_interrupted([=] { return write(static_cast<int>(file), bytes + written, size - written); });
        if (count < 0)
            return {written, errno};
        written += static_cast<std::size_t>(count);
    }
    return {written, 0};
}

// The null device is told by its device number, which a link to it or a
// node made for it elsewhere shares; any other device (/dev/zero, a
// terminal) is written as before.
bool discards_writes(FileHandle file)
{
    struct stat status, null_device;
    return fstat(static_cast<int>(file), &status) == 0 && S_ISCHR(status.st_mode) &&
           stat("/dev/null", &null_device) == 0 && S_ISCHR(null_device.st_mode) &&
           status.st_rdev == null_device.st_rdev;
}

int open_stop_flag(StopFlag& flag)
{
    flag.requested = stop_flag_set;
    flag.set.store(false, std::memory_order_relaxed);
    return make_stop_wake(flag.wake);
}

void close_stop_flag(StopFlag& flag)
{
    close_stop_wake(flag.wake);
}

void request_stop(StopFlag& flag)
{
    flag.set.store(true, std::memory_order_relaxed);
    ring_stop_wake(flag.wake);
}

void clear_stop_flag(StopFlag& flag)
{
    flag.set.store(false, std::memory_order_relaxed);
    if (flag.wake.waited >= 0)
        empty_stop_wake(flag.wake);
}

namespace {

// The calling thread's signal mask before hold_stop_signals: each thread's
// own, since mixes on several threads may each start file threads at once.
thread_local sigset_t mask_before_hold;

}  // namespace

void hold_stop_signals()
{
    const sigset_t stops = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &stops, &mask_before_hold);
}

void release_stop_signals()
{
    pthread_sigmask(SIG_SETMASK, &mask_before_hold, nullptr);
}

}  // namespace tavjoin
