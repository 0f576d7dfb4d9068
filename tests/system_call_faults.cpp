#include "system_call_faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>

namespace tavjoin {

extern "C" {
int __real_open(const char* name, int flags, ...);
int __real_open64(const char* name, int flags, ...);
int __real___open64_2(const char* name, int flags);
ssize_t __real_read(int fd, void* buffer, std::size_t size);
ssize_t __real_pread(int fd, void* buffer, std::size_t size, off_t offset);
ssize_t __real_pread64(int fd, void* buffer, std::size_t size, off64_t offset);
int __real_poll(pollfd* requests, nfds_t count, int timeout);
int __real_pselect(int count, fd_set* readable, fd_set* writable, fd_set* exceptional, const timespec* timeout,
                   const sigset_t* mask);
ssize_t __real_write(int fd, const void* bytes, std::size_t size);
int __real_flock(int fd, int operation);
int __real_ftruncate(int fd, off_t length);
int __real_ftruncate64(int fd, off_t length);
int __real_close(int fd);
int __real_fstat64(int fd, struct stat* status);
int __real_ioctl(int fd, unsigned long request, ...);
}

namespace {

struct Planted {
    SystemCallFault fault;
    int hits_left;
};

constexpr int most_descriptors = 1024;

// A thread that feeds a pipe calls write beside the run.
std::mutex guard;
std::vector<Planted> planted;
std::string opened_as[most_descriptors];  // empty where nothing is open by name
int clones;
std::size_t cloned;

// The fault that hits this call on the file of this name now, if any:
// counts the hit. The guard is held.
const SystemCallFault* hit_file(const std::string& name, SystemCall call)
{
    for (Planted& p : planted) {
        if (p.fault.call != call || p.hits_left == 0 || (!p.fault.file.empty() && p.fault.file != name))
            continue;
        if (p.hits_left > 0)
            --p.hits_left;
        return &p.fault;
    }
    return nullptr;
}

// The fault that hits this call on this descriptor now, if any: counts the hit.
const SystemCallFault* hit(int fd, SystemCall call)
{
    std::lock_guard<std::mutex> lock(guard);
    if (fd < 0 || fd >= most_descriptors || opened_as[fd].empty())
        return nullptr;
    return hit_file(opened_as[fd], call);
}

bool open_fails(const char* name)
{
    std::lock_guard<std::mutex> lock(guard);
    if (const SystemCallFault* fault = hit_file(name, SystemCall::open)) {
        errno = fault->error;
        return true;
    }
    return false;
}

int failed(int error)
{
    errno = error;
    return -1;
}

int opened(const char* name, int fd)
{
    if (fd >= 0 && fd < most_descriptors) {
        std::lock_guard<std::mutex> lock(guard);
        opened_as[fd] = name;
    }
    return fd;
}

// Sends the planted signal when a call on the descriptor is about to wait
// for bytes that are not there.
void signal_before_a_wait(int fd)
{
    pollfd request{fd, POLLIN, 0};
    if (__real_poll(&request, 1, 0) != 0)
        return;
    if (const SystemCallFault* fault = hit(fd, SystemCall::wait))
        raise(fault->error);
}

// The same for each descriptor of a poll that may wait.
void signal_before_waits(const pollfd* requests, nfds_t count)
{
    for (nfds_t i = 0; i < count; ++i)
        signal_before_a_wait(requests[i].fd);
}

// Whether a planted fault has poll answer POLLNVAL for one of the
// descriptors; if so, poll's answer, given at once without a wait: the
// others as they are now. Counts the hits.
bool poll_cannot_watch_planted(pollfd* requests, nfds_t count, int& ready)
{
    bool planted_here = false;
    for (nfds_t i = 0; i < count; ++i)
        planted_here = hit(requests[i].fd, SystemCall::poll) != nullptr || planted_here;
    if (!planted_here)
        return false;
    ready = __real_poll(requests, count, 0);
    if (ready < 0)
        return true;
    ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        if (hit(requests[i].fd, SystemCall::poll) != nullptr)
            requests[i].revents = POLLNVAL;
        ready += requests[i].revents != 0;
    }
    return true;
}

mode_t mode_argument(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

}  // namespace

void plant_faults(const std::vector<SystemCallFault>& faults)
{
    std::lock_guard<std::mutex> lock(guard);
    planted.clear();
    for (const SystemCallFault& fault : faults)
        planted.push_back({fault, fault.times});
    std::fill(std::begin(opened_as), std::end(opened_as), std::string());
    clones = 0;
    cloned = 0;
}

int clones_made()
{
    std::lock_guard<std::mutex> lock(guard);
    return clones;
}

std::size_t bytes_cloned()
{
    std::lock_guard<std::mutex> lock(guard);
    return cloned;
}

std::vector<std::string> files_left_open()
{
    std::lock_guard<std::mutex> lock(guard);
    std::vector<std::string> names;
    for (const std::string& name : opened_as)
        if (!name.empty())
            names.push_back(name);
    return names;
}

extern "C" {

int __wrap_open(const char* name, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (open_fails(name))
        return -1;
    return opened(name, __real_open(name, flags, mode));
}

int __wrap_open64(const char* name, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    if (open_fails(name))
        return -1;
    return opened(name, __real_open64(name, flags, mode));
}

// What a checked build (_FORTIFY_SOURCE) calls for an open whose flags the
// compiler cannot see and that creates nothing.
int __wrap___open64_2(const char* name, int flags)
{
    if (open_fails(name))
        return -1;
    return opened(name, __real___open64_2(name, flags));
}

ssize_t __wrap_read(int fd, void* buffer, std::size_t size)
{
    signal_before_a_wait(fd);
    if (const SystemCallFault* fault = hit(fd, SystemCall::read))
        return fault->error != 0 ? failed(fault->error) : __real_read(fd, buffer, std::min(size, short_count));
    return __real_read(fd, buffer, size);
}

// pread where off_t is 64 bits, pread64 where a build asks for 64 bits of
// off_t on a system whose own is 32 (i686).
ssize_t __wrap_pread(int fd, void* buffer, std::size_t size, off_t offset)
{
    if (const SystemCallFault* fault = hit(fd, SystemCall::read_at))
        return fault->error != 0 ? failed(fault->error)
                                 : __real_pread(fd, buffer, std::min(size, short_count), offset);
    return __real_pread(fd, buffer, size, offset);
}

ssize_t __wrap_pread64(int fd, void* buffer, std::size_t size, off64_t offset)
{
    if (const SystemCallFault* fault = hit(fd, SystemCall::read_at))
        return fault->error != 0 ? failed(fault->error)
                                 : __real_pread64(fd, buffer, std::min(size, short_count), offset);
    return __real_pread64(fd, buffer, size, offset);
}

int __wrap_poll(pollfd* requests, nfds_t count, int timeout)
{
    if (int ready; poll_cannot_watch_planted(requests, count, ready))
        return ready;
    if (timeout != 0)
        signal_before_waits(requests, count);
    return __real_poll(requests, count, timeout);
}

// What the file layer asks instead where poll cannot watch a device.
int __wrap_pselect(int count, fd_set* readable, fd_set* writable, fd_set* exceptional, const timespec* timeout,
                   const sigset_t* mask)
{
    if (readable != nullptr && (timeout == nullptr || timeout->tv_sec != 0 || timeout->tv_nsec != 0))
        for (int fd = 0; fd < count; ++fd)
            if (FD_ISSET(fd, readable))
                signal_before_a_wait(fd);
    return __real_pselect(count, readable, writable, exceptional, timeout, mask);
}

ssize_t __wrap_write(int fd, const void* bytes, std::size_t size)
{
    if (const SystemCallFault* fault = hit(fd, SystemCall::write))
        return fault->error != 0 ? failed(fault->error) : __real_write(fd, bytes, std::min(size, short_count));
    return __real_write(fd, bytes, size);
}

int __wrap_flock(int fd, int operation)
{
    if (const SystemCallFault* fault = hit(fd, SystemCall::flock))
        return failed(fault->error);
    return __real_flock(fd, operation);
}

int __wrap_ftruncate(int fd, off_t length)
{
    if (const SystemCallFault* fault = hit(fd, SystemCall::ftruncate))
        return failed(fault->error);
    return __real_ftruncate(fd, length);
}

int __wrap_ftruncate64(int fd, off_t length)
{
    if (const SystemCallFault* fault = hit(fd, SystemCall::ftruncate))
        return failed(fault->error);
    return __real_ftruncate64(fd, length);
}

// A close that fails has still released the descriptor, as on Linux; the
// failure says that what was written may be lost.
int __wrap_close(int fd)
{
    const SystemCallFault* fault = hit(fd, SystemCall::close);
    if (fd >= 0 && fd < most_descriptors) {
        std::lock_guard<std::mutex> lock(guard);
        opened_as[fd].clear();
    }
    int result = __real_close(fd);
    return fault != nullptr ? failed(fault->error) : result;
}

// Only the clones of blocks are looked at: every other request passes.
int __wrap_ioctl(int fd, unsigned long request, ...)
{
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (request != FICLONERANGE)
        return __real_ioctl(fd, request, argument);
    const SystemCallFault* fault = hit(fd, SystemCall::clone);
    if (fault != nullptr && fault->error != 0 && !fault->after_the_call)
        return failed(fault->error);
    const int result = __real_ioctl(fd, request, argument);
    if (fault != nullptr && fault->error != 0)
        return failed(fault->error);
    if (result == 0) {
        std::lock_guard<std::mutex> lock(guard);
        ++clones;
        cloned += static_cast<const file_clone_range*>(argument)->src_length;
    }
    return result;
}

// Every build has 64-bit file offsets, where fstat is fstat64.
int __wrap_fstat64(int fd, struct stat* status)
{
    const SystemCallFault* fault = hit(fd, SystemCall::fstat);
    int result = __real_fstat64(fd, status);
    if (fault == nullptr || result != 0)
        return result;
    if (fault->error != 0)
        return failed(fault->error);
    struct stat other;
    if (stat(fault->inode_of.c_str(), &other) != 0)
        return failed(EIO);
    status->st_ino = other.st_ino;
    status->st_dev = other.st_dev + 1;
    return 0;
}
}

}  // namespace tavjoin
