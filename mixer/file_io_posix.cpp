// The file layer over POSIX.
//
// Exclusive use comes from flock: a second open of a held file fails, by
// this run or by another program that locks it. Character devices are not
// locked: /dev/null has no content to protect and may serve many runs at once.
#include "file_io.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <initializer_list>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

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
    int result;
    do
        result = flock(fd, LOCK_EX | LOCK_NB);
    while (result != 0 && errno == EINTR);
    return result == 0 || errno != EWOULDBLOCK;
}

bool is_folder(int fd)
{
    struct stat status;
    return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

// A descriptor above the standard ones: where a closed one could not be
// filled with /dev/null (a root without it), the open takes its number, and
// the console text would land in the data file.
int above_standard_files(int fd)
{
    if (fd > STDERR_FILENO)
        return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

FileHandle open_held(const char* name, int flags)
{
    int fd;
    do
        fd = open(name, flags | O_CLOEXEC | O_NOCTTY, 0666);
    while (fd < 0 && errno == EINTR);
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

sigset_t stop_signal_set()
{
    sigset_t stops;
    sigemptyset(&stops);
    for (int signal : stop_signals)
        sigaddset(&stops, signal);
    return stops;
}

// The number of the stop signal received, else 0. Set by the handler,
// which does nothing else the first time; the second time it ends the run
// at once (the signal, raised while its handler runs, comes as it returns).
volatile std::sig_atomic_t stop_signal;

void request_stop(int signal)
{
    if (stop_signal != 0) {
        std::signal(signal, SIG_DFL);
        raise(signal);
    }
    stop_signal = signal;
}

// Where the console text goes, and whether that is a regular file.
int console_fd = STDOUT_FILENO;
bool console_is_regular_file;

void send_console_to(int fd)
{
    console_fd = fd;
    struct stat status;
    console_is_regular_file = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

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

namespace {

// The descriptors of the channels whose reads never wait (regular files),
// noted as each is opened: read_file reads them at once, as it always did,
// and every other one only once it has bytes (see wait_for_bytes). One
// beyond the table is taken for one that may wait.
constexpr int descriptors_noted = 1024;
std::atomic<bool> reads_never_wait_on[descriptors_noted];

void note_reads_never_wait(int fd, bool never_wait)
{
    if (fd >= 0 && fd < descriptors_noted)
        reads_never_wait_on[fd].store(never_wait, std::memory_order_relaxed);
}

bool reads_never_wait(int fd)
{
    return fd >= 0 && fd < descriptors_noted && reads_never_wait_on[fd].load(std::memory_order_relaxed);
}

// Waits until the descriptor has bytes to read (or an end or a failure,
// which the read then reports); false once a stop is requested, before the
// wait or during it. The stop signals are held back from the look at the
// flag until ppoll lets them through as it begins to wait, in one step: a
// stop that comes after the look ends the wait instead of being lost before
// it, as it would be before a plain read. ppoll lets through what the
// thread's own mask did, so a file thread, which holds the stops back, still
// holds them.
bool wait_for_bytes(int fd)
{
    pollfd request{fd, POLLIN, 0};
    // Bytes already there are read at once: the read does not wait, and a
    // stop that comes now is taken at the next block.
    if (poll(&request, 1, 0) > 0)
        return true;
    const sigset_t stops = stop_signal_set();
    sigset_t thread_mask;
    pthread_sigmask(SIG_BLOCK, &stops, &thread_mask);
    bool stopped = stop_requested();
    while (!stopped && ppoll(&request, 1, nullptr, &thread_mask) < 0 && errno == EINTR)
        stopped = stop_requested();
    pthread_sigmask(SIG_SETMASK, &thread_mask, nullptr);
    return !stopped;
}

}  // namespace

FileHandle open_channel(const char* name)
{
    const FileHandle file = open_held(name, O_RDONLY);
    if (file != no_file)
        note_reads_never_wait(static_cast<int>(file), !reads_can_wait(file));
    return file;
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
    int result;
    do
        result = ftruncate(static_cast<int>(file), 0);
    while (result != 0 && errno == EINTR);
    return result == 0 ? 0 : errno;
}

ReadResult read_file(FileHandle file, unsigned char* buffer, std::size_t size)
{
    const int fd = static_cast<int>(file);
    for (;;) {
        if (!reads_never_wait(fd) && !wait_for_bytes(fd))
            return {0, 0};
        ssize_t count = read(fd, buffer, size);
        if (count >= 0)
            return {static_cast<std::size_t>(count), 0};
        if (errno != EINTR)
            return {0, errno};
        if (stop_requested())
            return {0, 0};
    }
}

bool read_would_wait(FileHandle file)
{
    pollfd request{static_cast<int>(file), POLLIN, 0};
    int ready;
    do
        ready = poll(&request, 1, 0);
    while (ready < 0 && errno == EINTR);
    // A poll that fails says nothing; the read itself will report.
    return ready == 0;
}

bool reads_can_wait(FileHandle file)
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

int write_file(FileHandle file, const unsigned char* bytes, std::size_t size)
{
    while (size > 0) {
        ssize_t count = write(static_cast<int>(file), bytes, size);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        bytes += count;
        size -= static_cast<std::size_t>(count);
    }
    return 0;
}

int close_file(FileHandle file)
{
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried; the report itself still means the data may be lost.
    // The number is forgotten first: the next file to take it may wait.
    note_reads_never_wait(static_cast<int>(file), false);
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
    send_console_to(STDOUT_FILENO);
}

void catch_stops()
{
    stop_signal = 0;
    // No SA_RESTART: a read waiting on a live channel comes back with EINTR,
    // and the stop goes on.
    struct sigaction stop{};
    stop.sa_handler = request_stop;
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
    send_console_to(STDERR_FILENO);
}

namespace {

// The calling thread's signal mask before hold_stop_signals.
sigset_t mask_before_hold;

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

namespace {

// Paths as the control groups' files give them: folder names can be long.
constexpr std::size_t path_room = PATH_MAX;

// Opens a file of the control groups, or of /proc, to read it; -1 on failure.
int open_to_read(const char* path)
{
    int fd;
    do
        fd = open(path, O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads a small file whole into text (at most room - 1 bytes) and ends it
// with a NUL; false when it cannot be read. The kernel gives these files in
// whole lines, so a read that gives less than it was asked for is the end.
bool read_small_file(const char* path, char* text, std::size_t room)
{
    const int fd = open_to_read(path);
    if (fd < 0)
        return false;
    std::size_t length = 0;
    for (;;) {
        const std::size_t wanted = room - 1 - length;
        ssize_t count = read(fd, text + length, wanted);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        length += static_cast<std::size_t>(count);
        if (static_cast<std::size_t>(count) < wanted || length == room - 1)
            break;
    }
    close(fd);
    text[length] = '\0';
    return length > 0;
}

// How many processors a quota of quota microseconds a period of period
// keeps busy: ceil(quota / period); 0 for no quota.
int processors_of_quota(long long quota, long long period)
{
    if (quota <= 0 || period <= 0)
        return 0;
    return static_cast<int>(std::min<long long>((quota + period - 1) / period, INT_MAX));
}

// Room for a group's folder under the root of the tests, with a file name.
constexpr std::size_t folder_room = 3 * path_room + 32;

// Reads the file of that name in the folder (a group's), which it gives back
// as it was.
bool read_group_file(char* folder, const char* name, char* text, std::size_t room)
{
    const std::size_t length = std::strlen(folder);
    std::snprintf(folder + length, folder_room - length, "/%s", name);
    const bool read = read_small_file(folder, text, room);
    folder[length] = '\0';
    return read;
}

// The limit set in one group's folder: cpu.max ("50000 100000", or "max
// 100000" for none) on cgroup v2, cpu.cfs_quota_us (-1 for none) and
// cpu.cfs_period_us on v1. 0 for none.
int group_limit(char* folder, bool v2)
{
    char quota[64], period[64];
    if (v2) {
        if (!read_group_file(folder, "cpu.max", quota, sizeof quota) || std::strncmp(quota, "max", 3) == 0)
            return 0;
        char* quota_end;
        const long long microseconds = std::strtoll(quota, &quota_end, 10);
        return processors_of_quota(microseconds, std::strtoll(quota_end, nullptr, 10));
    }
    if (!read_group_file(folder, "cpu.cfs_quota_us", quota, sizeof quota))
        return 0;
    const long long microseconds = std::strtoll(quota, nullptr, 10);
    if (microseconds <= 0 || !read_group_file(folder, "cpu.cfs_period_us", period, sizeof period))
        return 0;
    return processors_of_quota(microseconds, std::strtoll(period, nullptr, 10));
}

// The lesser of two limits, where 0 is none.
int least_limit(int a, int b)
{
    return a == 0 ? b : b == 0 ? a : std::min(a, b);
}

// The least limit of the group in folder and of every group above it that
// the mount shows (folder's first mount_length bytes). Cuts folder.
int hierarchy_limit(char* folder, std::size_t mount_length, bool v2)
{
    int limit = 0;
    for (;;) {
        limit = least_limit(limit, group_limit(folder, v2));
        std::size_t length = std::strlen(folder);
        if (length <= mount_length)
            return limit;
        char* last_slash = std::strrchr(folder, '/');
        std::size_t cut = last_slash == nullptr ? 0 : static_cast<std::size_t>(last_slash - folder);
        folder[std::max(cut, mount_length)] = '\0';
    }
}

// Where a hierarchy of control groups is mounted: what /proc/self/mountinfo
// says of it. Paths unescaped (the file writes a space as \040).
struct GroupMount {
    bool found;
    char root[path_room];  // the group shown at the mount point
    char point[path_room];
};

// Copies the field that starts at from and ends at a space or the line's
// end, unescaping \ooo; gives where it ended, or nullptr when it does not fit.
const char* copy_field(const char* from, const char* line_end, char* to, std::size_t room)
{
    std::size_t length = 0;
    while (from < line_end && *from != ' ') {
        char c = *from++;
        if (c == '\\' && line_end - from >= 3) {
            c = static_cast<char>((from[0] - '0') * 64 + (from[1] - '0') * 8 + (from[2] - '0'));
            from += 3;
        }
        if (length + 1 >= room)
            return nullptr;
        to[length++] = c;
    }
    to[length] = '\0';
    return from;
}

// Whether the comma-separated list, which ends at the first space or at
// end, holds word.
bool list_holds(const char* list, const char* end, const char* word)
{
    const std::size_t word_length = std::strlen(word);
    while (list < end && *list != ' ') {
        const char* item_end = list;
        while (item_end < end && *item_end != ',' && *item_end != ' ' && *item_end != ':')
            ++item_end;
        if (static_cast<std::size_t>(item_end - list) == word_length && std::strncmp(list, word, word_length) == 0)
            return true;
        if (item_end == end || *item_end != ',')
            return false;
        list = item_end + 1;
    }
    return false;
}

// Fills the mounts of cgroup v2 and of v1's cpu controller from one line of
// mountinfo: "id parent major:minor root point options [tags] - type
// source super-options".
void note_mount(const char* line, const char* end, GroupMount& v1, GroupMount& v2)
{
    const char* separator = nullptr;
    for (const char* at = line; at + 3 <= end; ++at)
        if (at[0] == ' ' && at[1] == '-' && at[2] == ' ') {
            separator = at;
            break;
        }
    if (separator == nullptr)
        return;
    const char* type = separator + 3;
    GroupMount* mount = nullptr;
    if (end - type > 8 && std::strncmp(type, "cgroup2 ", 8) == 0) {
        mount = &v2;
    } else if (end - type > 7 && std::strncmp(type, "cgroup ", 7) == 0) {
        const char* source_end = static_cast<const char*>(std::memchr(type + 7, ' ', end - (type + 7)));
        if (source_end != nullptr && list_holds(source_end + 1, end, "cpu"))
            mount = &v1;
    }
    if (mount == nullptr || mount->found)
        return;
    const char* field = line;
    for (int skipped = 0; skipped < 3 && field != nullptr; ++skipped) {
        field = static_cast<const char*>(std::memchr(field, ' ', end - field));
        if (field != nullptr)
            ++field;
    }
    if (field == nullptr)
        return;
    const char* root_end = copy_field(field, end, mount->root, sizeof mount->root);
    if (root_end == nullptr || root_end == end ||
        copy_field(root_end + 1, end, mount->point, sizeof mount->point) == nullptr)
        return;
    mount->found = true;
}

// Reads mountinfo a piece at a time, in a buffer of fixed size (the file
// can be long in a container); a line too long for it is skipped.
void find_group_mounts(const char* path, GroupMount& v1, GroupMount& v2)
{
    const int fd = open_to_read(path);
    if (fd < 0)
        return;
    char text[8192];
    std::size_t kept = 0;
    bool skipping = false;
    for (;;) {
        ssize_t count = read(fd, text + kept, sizeof text - kept);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        const char* line = text;
        const char* end = text + kept + count;
        while (const char* line_end = static_cast<const char*>(std::memchr(line, '\n', end - line))) {
            if (!skipping)
                note_mount(line, line_end, v1, v2);
            skipping = false;
            line = line_end + 1;
        }
        kept = static_cast<std::size_t>(end - line);
        if (kept == sizeof text) {
            skipping = true;
            kept = 0;
        }
        std::memmove(text, line, kept);
    }
    close(fd);
}

// The limit of the group whose path (from /proc/self/cgroup) ends at
// path_end, in the hierarchy mounted there, with everything under root.
int limit_of(const char* root, const GroupMount& mount, const char* path, const char* path_end, bool v2)
{
    if (!mount.found)
        return 0;
    // The path is the group as the mount's root sees it: the part below
    // that root is what lies under the mount point.
    const std::size_t root_length = std::strcmp(mount.root, "/") == 0 ? 0 : std::strlen(mount.root);
    const std::size_t path_length = static_cast<std::size_t>(path_end - path);
    if (path_length < root_length || std::strncmp(path, mount.root, root_length) != 0 ||
        (path_length > root_length && path[root_length] != '/'))
        return 0;
    char folder[folder_room];
    int mount_length = std::snprintf(folder, sizeof folder, "%s%s", root, mount.point);
    int length = std::snprintf(folder, sizeof folder, "%s%s%.*s", root, mount.point,
                               static_cast<int>(path_length - root_length), path + root_length);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof folder)
        return 0;
    // A mount point of "/" and a group path of "/" make "//": the mount's own folder.
    while (length > mount_length && folder[length - 1] == '/')
        folder[--length] = '\0';
    return hierarchy_limit(folder, static_cast<std::size_t>(mount_length), v2);
}

}  // namespace

int cgroup_processor_limit(const char* root)
{
    char path[path_room];
    char groups[4096];
    std::snprintf(path, sizeof path, "%s/proc/self/cgroup", root);
    if (!read_small_file(path, groups, sizeof groups))
        return 0;
    // Static: two paths of PATH_MAX each, too much for a small stack.
    static GroupMount v1, v2;
    v1.found = v2.found = false;
    std::snprintf(path, sizeof path, "%s/proc/self/mountinfo", root);
    find_group_mounts(path, v1, v2);
    // Lines "id:controllers:path": "0::path" for v2, a list holding "cpu"
    // for v1's cpu controller. A system may have both (a hybrid one).
    int limit = 0;
    for (const char* line = groups; *line != '\0';) {
        const char* line_end = std::strchr(line, '\n');
        if (line_end == nullptr)
            line_end = line + std::strlen(line);
        const char* controllers = static_cast<const char*>(std::memchr(line, ':', line_end - line));
        const char* path_start =
            controllers == nullptr ? nullptr
                                   : static_cast<const char*>(std::memchr(controllers + 1, ':', line_end - controllers - 1));
        if (path_start != nullptr) {
            ++controllers;
            if (path_start == controllers && std::strncmp(line, "0:", 2) == 0)
                limit = least_limit(limit, limit_of(root, v2, path_start + 1, line_end, true));
            else if (list_holds(controllers, path_start, "cpu"))
                limit = least_limit(limit, limit_of(root, v1, path_start + 1, line_end, false));
        }
        line = *line_end == '\0' ? line_end : line_end + 1;
    }
    return limit;
}

int usable_processors()
{
    cpu_set_t usable;
    if (sched_getaffinity(0, sizeof usable, &usable) != 0)
        return 1;
    return least_limit(CPU_COUNT(&usable), cgroup_processor_limit(""));
}

bool console_is_device()
{
    struct stat status;
    return fstat(console_fd, &status) == 0 && S_ISCHR(status.st_mode);
}

int write_console(const char* text, std::size_t length)
{
    return write_file(console_fd, reinterpret_cast<const unsigned char*>(text), length);
}

int write_console_pieces(const ConsoleText pieces[], int count)
{
    if (!console_is_regular_file) {
        for (int i = 0; i < count; ++i)
            if (int error = write_console(pieces[i].text, pieces[i].length); error != 0)
                return error;
        return 0;
    }
    iovec vectors[console_pieces_at_most];
    for (int i = 0; i < count; ++i)
        vectors[i] = {const_cast<char*>(pieces[i].text), pieces[i].length};
    iovec* next = vectors;
    iovec* end = vectors + count;
    while (next < end) {
        ssize_t written = writev(console_fd, next, static_cast<int>(end - next));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // Past the pieces written whole, into the one written in part.
        std::size_t left = static_cast<std::size_t>(written);
        while (next < end && left >= next->iov_len)
            left -= (next++)->iov_len;
        if (next < end) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return 0;
}

void write_standard_error(const char* text, std::size_t length)
{
    write_file(STDERR_FILENO, reinterpret_cast<const unsigned char*>(text), length);
}
