// The file layer over POSIX, shared by every POSIX system: what it asks of
// one system alone is in the files that posix_layer.h names.
//
// Exclusive use comes from flock: a second open of a held file fails, by
// this run or by another program that locks it. Character devices are not
// locked: /dev/null has no content to protect and may serve many runs at once.
#include "file_io.h"
#include "posix_layer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <initializer_list>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavjoin {

namespace {

// Locks the open file for this run alone. Only a lock that someone else
// holds counts as failure: a file system that cannot lock is used without.
bool hold_exclusively(int fd)
{
    struct stat status;
    if (fstat(fd, &status) != 0)
        return false;
    if (S_ISCHR(status.st_mode))
        return true;
    return retry_interrupted([fd] { return flock(fd, LOCK_EX | LOCK_NB); }) == 0 || errno != EWOULDBLOCK;
}

bool is_folder(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

FileHandle open_held(const char* name, int flags)
{
    int fd = retry_interrupted([=] { return open(name, flags | O_CLOEXEC | O_NOCTTY, 0666); });
    if (fd < 0 || (fd = above_standard_files(fd)) < 0)
        return no_file;
    if (is_folder(fd) || !hold_exclusively(fd)) {
        close(fd);
        return no_file;
    }
    return fd;
}

// The signals that ask the run to stop (Ctrl-C, kill).
constexpr int stop_signals[] = {SIGINT, SIGTERM};

// The stop machinery of the tool's run. A signal reaches the whole process,
// so what its handler sets is the process's: the number of the stop signal
// received, else 0, and the run's flag, its mix's stop token, both handed
// over and cleared by catch_stops. The first time the handler requests the
// stop of the flag, which ends the mix's wait on a live channel on whatever
// thread the handler runs; the second time it ends the run at once (the
// signal, raised while its handler runs, comes as it returns).
volatile std::sig_atomic_t stop_signal;
StopFlag* run_stop;

void take_stop_signal(int signal)
{
    if (stop_signal != 0) {
        std::signal(signal, SIG_DFL);
        raise(signal);
    }
    stop_signal = signal;
    request_stop(*run_stop);
}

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

// Where the console text goes.
int console_fd = STDOUT_FILENO;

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

Arguments program_arguments(int argc, char* argv[])
{
    return {argc, argv};
}

FileHandle open_destination(const char* name)
{
    // No O_TRUNC: the content may only go once the run knows the file is
    // none of its channels and that nobody else holds it.
    return open_held(name, O_WRONLY | O_CREAT);
}

FileHandle open_channel(const char* name)
{
    return open_held(name, O_RDONLY);
}

namespace {

bool same_identity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool same_file(FileHandle a, FileHandle b)
{
    struct stat status_a, status_b;
    return fstat(static_cast<int>(a), &status_a) == 0 && fstat(static_cast<int>(b), &status_b) == 0 &&
           same_identity(status_a, status_b);
}

bool names_same_file(const char* name, FileHandle file)
{
    struct stat named, open_file;
    return stat(name, &named) == 0 && fstat(static_cast<int>(file), &open_file) == 0 &&
           same_identity(named, open_file);
}

int empty_file(FileHandle file)
{
    struct stat status;
    if (fstat(static_cast<int>(file), &status) != 0)
        return errno;
    // An empty file is left alone: ext4 takes any truncation followed by
    // writes for a file being replaced and pushes its data to disk at close.
    if (!S_ISREG(status.st_mode) || status.st_size == 0)
        return 0;
    return retry_interrupted([file] { return ftruncate(static_cast<int>(file), 0); }) == 0 ? 0 : errno;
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

int close_file(FileHandle file)
{
    // Linux releases the descriptor even when close reports EINTR, and POSIX
    // leaves it unsaid, so it is never retried: a second close could close a
    // file that another thread opened under the number meanwhile. The
    // report itself still means the data may be lost.
    return close(static_cast<int>(file)) == 0 ? 0 : errno;
}

const char* error_text(int error)
{
    return std::strerror(error);
}

void prepare_process()
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // A terminal that closes is a console that went away: the mix goes on
    // to its end, and writing the console fails like any other.
    std::signal(SIGHUP, SIG_IGN);
    // open gives the lowest free descriptor, so a closed standard one is
    // filled here, in order, and reads or takes nothing. Where /dev/null
    // cannot be opened it stays closed: open_held never hands it out.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    console_fd = STDOUT_FILENO;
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

void catch_stops(StopFlag& flag)
{
    // What a stop of an earlier run of this process left.
    if (flag.wake.waited < 0) {
        open_stop_flag(flag);
    } else {
        flag.set.store(false, std::memory_order_relaxed);
        empty_stop_wake(flag.wake);
    }
    run_stop = &flag;
    stop_signal = 0;
    // No SA_RESTART: a read waiting on a live channel comes back with EINTR,
    // and looks at the flag again.
    struct sigaction stop{};
    stop.sa_handler = take_stop_signal;
    sigemptyset(&stop.sa_mask);
    for (int signal : stop_signals) {
        struct sigaction before;
        // A signal the run was started to ignore (a background job of a
        // script, nohup) stays ignored.
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN)
            sigaction(signal, &stop, nullptr);
    }
}

bool stop_requested()
{
    return stop_signal != 0;
}

void end_as_stopped()
{
    const int signal = stop_signal;
    std::signal(signal, SIG_DFL);
    raise(signal);
    // Reached only if the signal could not end the process: the status the
    // shell would have shown.
    _exit(128 + signal);
}

bool is_standard_output(FileHandle file)
{
    // A terminal or a device such as /dev/null shows or drops what it is
    // given, whoever writes it: only a file or a pipe would mix the two.
    struct stat named, standard_output;
    return fstat(static_cast<int>(file), &named) == 0 && fstat(STDOUT_FILENO, &standard_output) == 0 &&
           (S_ISREG(named.st_mode) || S_ISFIFO(named.st_mode)) && same_identity(named, standard_output);
}

void move_console_to_standard_error()
{
    console_fd = STDERR_FILENO;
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

bool console_is_device()
{
    struct stat status;
    return fstat(console_fd, &status) == 0 && S_ISCHR(status.st_mode);
}

int write_console(const char* text, std::size_t length)
{
    return write_file(console_fd, reinterpret_cast<const unsigned char*>(text), length).error;
}

void write_standard_error(const char* text, std::size_t length)
{
    write_file(STDERR_FILENO, reinterpret_cast<const unsigned char*>(text), length);
}

}  // namespace tavjoin
