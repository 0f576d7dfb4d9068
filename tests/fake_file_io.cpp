/*
 * Serves the mixer's file calls from memory: a handle is the address of a FakeFile, whose fields
 * set how much a read gives, where calls fail and how long they take. Sequential reads advance the
 * file's position, while writes and clones append to the destination's content. Atomic counters
 * shared by the mixer's threads record reads and clones that overlap, and the bytes offered to one
 * watched destination. watch_destination names that file and resets the counts, so it has to run
 * before the mix whose counts are wanted; write_console then pairs each console write with the
 * count at that moment.
 */
#include "fake_file_io.h"

#include "tool_files.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tavjoin {

FakeFile fake_console;
// Raised by whichever side finds the other under way. Each side counts itself in before it looks,
// so no overlap is missed, but one overlap may count twice: only zero or not zero is exact.
std::atomic<std::size_t> fake_reads_beside_clones;
std::vector<ConsoleWrite> fake_console_writes;

namespace {

// Written by the queue of writes, read by the console's.
const FakeFile* watched_destination;
std::atomic<std::size_t> destination_offered;
std::atomic<int> reads_at_under_way;
std::atomic<int> clones_under_way;

// Counts the call in for as long as it runs.
struct UnderWay {
    explicit UnderWay(std::atomic<int>& count) : count(count) { ++count; }
    ~UnderWay() { --count; }
    std::atomic<int>& count;
};

FakeFile& file_of(FileHandle handle)
{
    return *reinterpret_cast<FakeFile*>(handle);
}

}  // namespace

// A fake file says itself whether it is live.
ReadResult read_file(FileHandle handle, unsigned char* buffer, std::size_t size, StopToken*)
{
    FakeFile& file = file_of(handle);
    if (file.position >= file.fails_at)
        return {0, file.error};
    // Stops short of the failure, which the next call reports. With 20 bytes, longest_read 5 and
    // fails_at 12, the reads give 5, 5 and 2 bytes, then the error. The check above keeps the last
    // subtraction from wrapping.
    std::size_t count = std::min({size, file.longest_read, file.content.size() - file.position,
                                  file.fails_at - file.position});
    std::copy_n(file.content.data() + file.position, count, buffer);
    file.position += count;
    return {count, 0};
}

// Several scanners may read at once: nothing of the file changes.
ReadResult read_file_at(FileHandle handle, unsigned char* buffer, std::size_t size, std::uint64_t offset)
{
    FakeFile& file = file_of(handle);
    const UnderWay reading(reads_at_under_way);
    fake_reads_beside_clones += clones_under_way > 0;
    std::this_thread::sleep_for(file.read_at_time);
    if (offset >= file.fails_at)
        return {0, file.error};
    // Tested before the subtraction below, which would wrap for an offset past the end.
    if (offset >= file.content.size())
        return {0, 0};
    const std::size_t from = static_cast<std::size_t>(offset);
    std::size_t count = std::min({size, file.longest_read, file.content.size() - from, file.fails_at - from});
    std::copy_n(file.content.data() + from, count, buffer);
    return {count, 0};
}

bool read_would_wait_now(FileHandle handle)
{
    return file_of(handle).waits;
}

bool reads_can_ever_wait(FileHandle handle)
{
    return file_of(handle).live;
}

void hold_stop_signals() {}

// The library's mixes of files stop at a flag; the fake files never wait.
int open_stop_flag(StopFlag& flag)
{
    flag.requested = stop_flag_set;
    flag.set.store(false, std::memory_order_relaxed);
    return 0;
}

void close_stop_flag(StopFlag&) {}

void request_stop(StopFlag& flag)
{
    flag.set.store(true, std::memory_order_relaxed);
}

void clear_stop_flag(StopFlag& flag)
{
    flag.set.store(false, std::memory_order_relaxed);
}

void release_stop_signals() {}

int fake_processors = 1;

int usable_processors()
{
    return fake_processors;
}

LoadLook look_at_load()
{
    return {0, 0};
}

// The machine's load is unknown here: the threads are chosen from
// fake_processors alone, after the first blocks as on a real run.
int processors_free_since(const LoadLook&)
{
    return 0;
}

void watch_destination(const FakeFile& destination)
{
    // A plain pointer, unlike the counters, so it must be set while no thread of a mix is running.
    watched_destination = &destination;
    destination_offered = 0;
    fake_reads_beside_clones = 0;
    fake_console_writes.clear();
}

WriteResult write_file(FileHandle handle, const unsigned char* bytes, std::size_t size)
{
    FakeFile& file = file_of(handle);
    std::this_thread::sleep_for(file.write_time);
    file.offered += size;
    // The inner min keeps the difference from wrapping once the content has reached fails_at. With
    // 10 bytes held, fails_at 12 and 5 offered, 2 are kept and the error is returned.
    std::size_t count = std::min(size, file.fails_at - std::min(file.fails_at, file.content.size()));
    file.content.append(reinterpret_cast<const char*>(bytes), count);
    file.written_by_writes += count;
    if (&file == watched_destination)
        destination_offered += size;
    return {count, count == size ? 0 : file.error};
}

bool discards_writes(FileHandle handle)
{
    return file_of(handle).discards;
}

CloneResult clone_range(FileHandle source, FileHandle destination, std::uint64_t offset, std::size_t length)
{
    FakeFile& from = file_of(source);
    FakeFile& to = file_of(destination);
    if (!to.clones)
        return {CloneAnswer::refused, EXDEV};
    // The mixer clones the channel's bytes where the destination ends.
    if (offset + length > from.content.size() || offset != to.content.size())
        return {CloneAnswer::refused, EINVAL};
    const UnderWay cloning(clones_under_way);
    fake_reads_beside_clones += reads_at_under_way > 0;
    std::this_thread::sleep_for(to.clone_time);
    // All or nothing, unlike a write: a clone that would cross either limit appends no byte, so
    // after a refusal the content still ends at offset and the same range can be written there.
    if (offset + length > std::min(to.clone_fails_at, to.fails_at))
        return {to.undo_fails ? CloneAnswer::failed : CloneAnswer::refused, to.error};
    to.offered += length;
    to.content.append(from.content, offset, length);
    ++to.clones_made;
    if (&to == watched_destination)
        destination_offered += length;
    return {CloneAnswer::cloned, 0};
}

bool clones_exclude_reads(FileHandle destination)
{
    return file_of(destination).clones_exclude_reads;
}

bool regular_file_at_most(FileHandle handle, std::uint64_t size)
{
    FakeFile& file = file_of(handle);
    return !file.live && file.content.size() - file.position <= size;
}

bool console_is_device()
{
    return false;
}

int write_console(const char* text, std::size_t length)
{
    // Read before the write, which may sleep while other threads go on offering bytes: the pair
    // must tell what had been offered when the warnings were handed over.
    const std::size_t offered = destination_offered;
    int error = write_file(handle_of(fake_console), reinterpret_cast<const unsigned char*>(text), length).error;
    fake_console_writes.push_back({fake_console.content.size(), offered});
    return error;
}

}  // namespace tavjoin
