// The choice of the file threads: see thread_choice.h. The reasons are
// short here; doc/speed.md ("Why each thread runs where it runs") has the
// measurements.
#include "thread_choice.h"

#include <algorithm>
#include <climits>

namespace tavjoin {

namespace {

constexpr FileThreads no_threads{false, false, false, false};

// Threads beyond the cap go in the order they bring least: the console's,
// then a reads thread of its own (two and three channels hand the reads to
// the writes thread, one channel's mixer reads), then the rest. Scanners
// go down to two, then the writes thread (the mixer clones itself), then
// the scan.
FileThreads capped(FileThreads threads, int cap, int channel_count)
{
    if (cap < 0 || thread_count(threads) <= cap)
        return threads;
    threads.console = false;
    if (threads.scanners > 0) {
        threads.scanners = std::min(threads.scanners, cap - threads.writes);
        if (threads.scanners < 2) {
            threads.writes = false;
            threads.scanners = std::min(max_scanners, cap);
        }
        if (threads.scanners >= 2)
            return threads;
        threads = {false, true, false, false};
    }
    if (thread_count(threads) > cap && threads.reads && threads.writes) {
        if (channel_count == 1)
            threads.reads = false;
        else
            threads.reads_with_writes = true;
    }
    return thread_count(threads) <= cap ? threads : no_threads;
}

FileThreads uncapped_choice(const ThreadChoiceInputs& in)
{
    // A run of one block each: starting threads took a quarter of it.
    if (in.every_channel_fits_one_read)
        return no_threads;
    // The processors this run may use now: the other work's are not free.
    const int processors =
        in.free_processors > 0 ? std::min(in.usable_processors, in.free_processors) : in.usable_processors;
    // On one processor the threads could only take turns with the mixer.
    if (processors < 2)
        return no_threads;
    // Before each read that would wait all that was mixed must be out: the
    // mixer writes and prints itself, the files among the channels are read
    // ahead.
    if (in.some_channel_live)
        return {in.channel_count > 1, false, false, false};
    // To a device the console's thread cost more than the writes it took over.
    const bool console = !in.console_is_device;
    // One channel: a thread writes the blocks from where they were read; a
    // reads thread too only beside a finder slower than the reads, from
    // three processors up (each block then crosses caches twice).
    // A single channel whose bytes are only scanned for their warnings: a
    // scanner on each free processor, and the writes thread clones beside.
    if (in.channel_count == 1 && in.channel_scannable)
        return {false, true, false, console, std::min(processors, max_scanners)};
    if (in.channel_count == 1)
        return {processors >= 3 && !in.finder_outruns_reads, true, false, console};
    // Two processors: one thread reads and writes, or the scheduler stacks
    // the mixer and the writes thread on one processor.
    if (processors == 2)
        return {true, true, true, console};
    return {true, true, false, console};
}

}  // namespace

int thread_count(const FileThreads& threads)
{
    return (threads.reads && !threads.reads_with_writes) + threads.writes + threads.console + threads.scanners;
}

FileThreads choose_file_threads(const ThreadChoiceInputs& inputs)
{
    return capped(uncapped_choice(inputs), inputs.thread_cap, inputs.channel_count);
}

int thread_cap_setting(const char* text)
{
    if (text == nullptr || *text == '\0')
        return -1;
    long long cap = 0;
    for (const char* at = text; *at != '\0'; ++at) {
        if (*at < '0' || *at > '9')
            return -1;
        cap = std::min<long long>(cap * 10 + (*at - '0'), INT_MAX);
    }
    return static_cast<int>(cap);
}

}  // namespace tavjoin
