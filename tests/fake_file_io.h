// A file layer in memory for the frame copier's tests: reads that come back
// short, reads and writes that fail at a chosen offset and writes that take
// their time. It is called from the file queues' threads, one job at a time.
#pragma once

#include "file_io.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace tavjoin {

struct FakeFile {
    std::string content;  // what a channel gives, or what was written to a destination
    std::size_t position = 0;
    std::size_t longest_read = std::numeric_limits<std::size_t>::max();
    std::size_t fails_at = std::numeric_limits<std::size_t>::max();  // offset of the first byte that fails
    std::size_t offered = 0;  // bytes asked to be written, those of a failed write included
    std::size_t written_by_writes = 0;  // of the content, the bytes written (not cloned)
    int error = EIO;
    bool live = false;  // its reads may wait, as a pipe's: it is read only when its bytes are needed
    bool waits = false;  // live, and each read would wait: the mixer writes what it mixed before each
    std::chrono::milliseconds write_time{0};  // how long each write takes, as on a slow disk
    std::chrono::microseconds read_at_time{0};  // how long each read at an offset (a scanner's) takes
    std::chrono::microseconds clone_time{0};    // how long each clone into it takes
    // A destination on a file system that shares blocks: clones from a
    // channel come in as writes of its bytes would, but for one that
    // reaches clone_fails_at (or fails_at), which fails and is undone, or,
    // with undo_fails, is not.
    bool clones = false;
    std::size_t clone_fails_at = std::numeric_limits<std::size_t>::max();
    bool undo_fails = false;
    std::size_t clones_made = 0;
    bool clones_exclude_reads = false;  // as on XFS: the channel is cloned in chunks, once their reads are done
    bool discards = false;  // the null device: written to, it keeps nothing
};

inline FileHandle handle_of(FakeFile& file)
{
    return reinterpret_cast<FileHandle>(&file);
}

// What usable_processors gives: 1 by default, so that the file queue performs
// each job at once, in the order and with the results its thread would give;
// more to mix with the queue's thread.
extern int fake_processors;

// How many times since watch_destination a read at an offset began while a
// clone was under way, or a clone while such a read was: on XFS each waits
// for the other. Each side counts itself in before it looks at the other,
// so that no overlap goes unseen.
extern std::atomic<std::size_t> fake_reads_beside_clones;

// The console: everything written to it since the last reset, and where it
// fails, if it does.
extern FakeFile fake_console;

// One write to the console: the console text there is by its end, and the
// bytes offered to the watched destination in writes finished when it began.
struct ConsoleWrite {
    std::size_t console_size;
    std::size_t destination_offered;
};

// Forgets the console's writes so far, and notes from now on each one with
// how much of the destination is written: a warning may only come once its
// frame is.
void watch_destination(const FakeFile& destination);
extern std::vector<ConsoleWrite> fake_console_writes;

}  // namespace tavjoin
