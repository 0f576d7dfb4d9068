// Which file threads a mix starts (see block_pipeline.h): a plain function of
// what the run knows of its files, its console and its processors, so that
// every choice can be tested. doc/speed.md has the measurements behind each
// rule.
#pragma once

namespace tavjoin {

// The most threads that scan one channel: four took a cloned channel's run
// to a third of the floor's time, where its processors were free.
constexpr int max_scanners = 4;

// What the choice is made from.
struct ThreadChoiceInputs {
    int usable_processors;  // the affinity mask, capped by a CPU quota
    int free_processors;    // free now, this run's own counted; 0 when the system does not say
    bool some_channel_live;  // a pipe or a terminal, read only when its bytes are needed
    bool console_is_device;  // the warnings go to a device such as /dev/null
    bool finder_outruns_reads;  // the chosen finder takes less time than a block's read
    int channel_count;
    bool every_channel_fits_one_read;  // regular files that one read takes whole
    int thread_cap;  // TAVJOIN_THREADS: at most this many threads; -1 for no cap
    // One channel that is a file, into a destination that clones its blocks
    // or is the null device: the channel's bytes are read only for their
    // warnings, which several threads may find, each in ranges of its own.
    bool channel_scannable = false;
};

// Which file threads a mix starts.
struct FileThreads {
    bool reads;              // the channels that are files are read ahead
    bool writes;             // the destination is written behind
    bool reads_with_writes;  // by one thread: the reads ahead wait in the queue of writes
    bool console;            // the noise warnings are printed beside
    int scanners = 0;        // threads that scan ranges of the one channel: 0, or 2 to max_scanners
};

FileThreads choose_file_threads(const ThreadChoiceInputs& inputs);

// How many threads the choice starts.
int thread_count(const FileThreads& threads);

// The cap that TAVJOIN_THREADS sets: its decimal digits as a number (a
// number too large to hold caps nothing), or -1, no cap, for a variable that
// is unset or is not such a number.
int thread_cap_setting(const char* text);

}  // namespace tavjoin
