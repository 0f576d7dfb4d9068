// Faults planted in the real system calls of the POSIX file layer. The
// test executable is linked with -Wl,--wrap for each call below, so every
// call on its way to the system passes through here: untouched unless a
// planted fault names the file it works on.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavjoin {

// wait: a call about to wait for bytes of the file that has none yet (a
// read, or a poll or pselect that may wait): the signal numbered
// error comes to the calling thread just before it, as a stop may land after
// the run last looked for one and before it waits.
// poll: poll answers POLLNVAL for the file, at once, as macOS's poll
// does for a device it cannot watch (a terminal); pselect still watches it.
// read_at: a read at an offset (pread), the scanners' of one channel.
// clone: the request that shares blocks (ioctl FICLONERANGE); error 0 lets
// the call through, and after_the_call makes it first and then fails it,
// as a clone that failed part-way may have shared some of its range.
enum class SystemCall { open, read, read_at, write, flock, ftruncate, close, fstat, wait, poll, clone };

struct SystemCallFault {
    std::string file;  // the name the file was opened by; empty for every file
    SystemCall call;
    int error;          // the errno the call fails with; 0 to come back short instead; for wait the signal
    int times;          // how many calls it hits; -1 for every one
    // fstat with error 0: the file reports the inode number of the file of
    // this name, on another device, as a file on another file system may.
    std::string inode_of = "";
    bool after_the_call = false;
};

// How many clones of blocks succeeded since plant_faults, and how many
// bytes they shared.
int clones_made();
std::size_t bytes_cloned();

// A short read or write moves at most this many bytes.
constexpr std::size_t short_count = 1000;

// Forgets every fault and every file opened so far, then plants these.
void plant_faults(const std::vector<SystemCallFault>& faults);

// The names of the files opened since plant_faults that are still open.
std::vector<std::string> files_left_open();

}  // namespace tavjoin
