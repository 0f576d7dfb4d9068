// The tool's layer over POSIX, for every POSIX system: what it shares with
// the library's POSIX layer (the stop signals, the retries, the standard
// descriptors kept clear, a flag's wake) is in lib/posix_layer.h.
//
// Exclusive use comes from flock: a second open of a held file fails, by
// this run or by another program that locks it. Character devices are not
// locked: /dev/null has no content to protect and may serve many runs at once.
#include "tool_files.h"
#include "posix_layer.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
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

// Where the console text goes.
int console_fd = STDOUT_FILENO;

}  // namespace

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
