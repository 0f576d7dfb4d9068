// The state of a mix: the destination, the channels, the file queues that
// serve them, the sink of its noise warnings and its stop token, in one plain
// struct that whoever runs the mix holds (the tool's run, in static storage)
// and mix_files in frame_copier.h wires and runs. A mix shares nothing with
// another: several may run at once, each on a thread of its own. The jobs
// that move its blocks are performed by block_pipeline.cpp.
#pragma once

#include "buffer_sizes.h"
#include "file_io.h"
#include "file_queue.h"
#include "frame_starts.h"
#include "stop_token.h"
#include "thread_choice.h"

#include <cstddef>
#include <cstdint>

namespace tavjoin {

constexpr int max_channels = 3;

// Where a channel's table lies in its slot: see Channel::slots.
constexpr std::size_t table_slack = 128;
constexpr std::size_t table_offset = channel_buffer_size + table_slack;
static_assert(table_slack >= block_slack);

// The buffers go round in rings of slots, so that on the file threads a
// channel's next block is read, and the destination's last one written,
// while the mixer works on another. Where no thread serves a ring (see
// start_file_threads in block_pipeline.cpp) it is one slot. Two and three
// channels, whose mixing is the longest stage, need two. One channel writes
// each block from the slot it was read into, which is read into again only
// once that write is done: there the write is the longest stage, and a ring
// of four keeps it from waiting while the reader, the mixer or both, which
// wait for it, sleep and wake (tens of microseconds on a virtual machine).
constexpr int channel_slots = 4;
constexpr int mixed_channel_slots = 2;
constexpr int destination_slots = 2;

struct Mix;

struct WriteJob;

// Where a mix hands the noise frames of the bytes it has written, in the
// order written, one call at a time, on the console's queue: the tool's
// prints a warning for each (console_warnings.h). A sink that hands them
// over on the mixer's thread instead (the library's API, mix_files.cpp)
// only counts them in take, and does so in collect, which the mixer calls
// each time it takes a block or waits for a write, and as the mix ends.
// Such a sink's warnings get no thread of the console queue: where the
// choice gives the warnings one, whoever runs the mix starts it
// (Mix::warnings_thread_chosen). Whether the sink takes its warnings at
// once, as a print to a device such as the null device or a terminal does,
// is asked as the mix chooses its file threads (there the console's thread
// cost more than the writes it took over); a sink without
// prints_to_device does not.
struct NoiseSink {
    void (*take)(NoiseSink& sink, std::uint64_t noise_frames);
    void (*collect)(NoiseSink& sink) = nullptr;
    bool (*prints_to_device)(NoiseSink& sink) = nullptr;
};

// The mixer's thread hands the warnings of what is written over, where the
// sink does so there.
inline void collect_warnings(NoiseSink& sink)
{
    if (sink.collect != nullptr)
        sink.collect(sink);
}

// Where a block of the destination begins among the frames: after
// frame_rest bytes of a frame begun in a block before it (0: with a frame
// of its own), whose noise warning is due in this block when warning_due
// is set (the frame has noise, and the byte before its noise byte lies
// here). A frame's warning is due in the block that holds that byte, since
// the copier gives it once the noise byte is asked for. A write that fails
// part-way counts the warnings of what it wrote from here.
struct BlockStart {
    unsigned frame_rest;
    bool warning_due;
};

// One channel, whose blocks are written as they were read: the warnings due
// in a block that begins at start, as the finder found it; start becomes
// where the next block begins.
inline std::uint64_t take_block_warnings(BlockStart& start, const BlockFrames& found)
{
    const std::uint64_t warnings = found.noise_frames + start.warning_due - found.noise_warning_waits;
    start = {found.exit_state, found.noise_warning_waits};
    return warnings;
}

// A read of a channel's next block ahead, performed on the queue of reads
// once the last write from its slot (one channel) is done.
struct ReadJob : FileJob {
    FileHandle file;
    unsigned char* buffer;
    ReadResult result;
    FileQueue* writes_queue;
    WriteJob* slot_write;
};

// The noise warnings of written bytes, handed to the sink on the console's
// queue.
struct PrintJob : FileJob {
    NoiseSink* sink;
    std::uint64_t noise_frames;
};

// A write of mixed bytes, performed on the queue of writes, which then hands
// their noise warnings to the console's queue: printed once they are written.
struct WriteJob : FileJob {
    Mix* mix;
    const unsigned char* bytes;
    std::size_t size;
    std::uint64_t noise_frames;  // the warnings due in the bytes
    BlockStart start;
    PrintJob print;
};

// A channel file being read.
struct Channel {
    FileHandle file;
    unsigned char* buffer;  // the slot being mixed
    std::size_t next;  // first buffered byte not yet copied
    std::size_t end;   // one past the last buffered byte
    bool ended;        // the file has given its last byte, or a read failed
    int read_error;    // the error of the read that failed, else 0
    bool speculate;      // the frame finder's hint for the next block
    std::size_t table_end;  // the table is worked out for the buffered bytes before it
    bool live;  // a read of the file may wait for bytes not there yet (a pipe, a terminal): never read ahead
    int slot;          // the slot being mixed, -1 before the first block
    int slots_used;    // how many slots the ring goes round
    ReadJob reads[channel_slots];
    WriteJob writes[channel_slots];  // one channel: the write of each slot's block
    // The slot layout, the one place it is told. Each slot holds the bytes
    // read (channel_buffer_size at most), then table_slack bytes, then (two
    // and three channels) a table of what a frame begun at each byte would
    // be, at table_offset: the fast path finds a byte's entry with one load
    // at a fixed distance from the byte. The portable one keeps the frame's
    // length there, the AVX2 one the flags of the four frames from there on
    // (frame_passes_avx2.cpp). The slack past the block is room that the
    // finders read (more than their block_slack) and that working the table
    // out reads and writes; past the table lies as much again. table_slack
    // is a multiple of 64, so the table is aligned as the bytes are: whole
    // cache lines, for the AVX2 table.
    alignas(64) unsigned char slots[channel_slots][2 * table_offset];
    // One channel: where the frames of the block start, and the room the
    // finder works in.
    unsigned char starts[start_bitmap_size(channel_buffer_size)];
    FinderScratch finder_scratch;
};

// The destination file being written.
struct Destination {
    FileHandle file;
    unsigned char* buffer;  // the slot being filled
    std::size_t capacity;  // bytes the buffer holds: a slot's, or the room a stream's caller gives
    std::size_t used;  // bytes buffered, not yet written
    std::uint64_t pending_warnings;  // noise warnings due in the buffered bytes
    BlockStart start;  // where the buffered bytes begin
    // Where the next block would begin were the buffered bytes written now:
    // inside a frame only while the careful path takes a byte of one, since
    // only a read it asks for may write them (before a wait on a live
    // channel).
    BlockStart next_start;
    // Set on the queue of writes: read it once that has none in flight.
    int write_error;   // the error of the write that failed, else 0; nothing is written after it
    // The null device (discards_writes): it is handed no bytes, and each
    // block counts as written at once.
    bool discards;
    // One channel that is a file: the destination is the channel's bytes,
    // whole, so each block is cloned from it (clone_range) at the offset of
    // the bytes written so far, until the file system refuses; no_file once
    // it has, and for every other mix.
    FileHandle clone_source;
    std::uint64_t written;  // bytes written or cloned so far
    int slot;        // the slot being filled
    int slots_used;  // how many slots the ring goes round
    WriteJob writes[destination_slots];
    unsigned char slots[destination_slots][destination_buffer_size];
};

// A single channel scanned on several threads (channel_scan.h): each range
// of the channel is read at its offset by a scanner, which finds its frames
// from each entry state; the mixer takes the ranges in order. A range is
// 1 MiB, four blocks: in ranges of one block the hand-overs between the
// threads, a sleep and a wake for nearly every range, took more time than
// the scan itself, and the run was no faster than on one thread; in ranges
// of 1 MiB it took a quarter of the floor's time (doc/speed.md). Each is
// cloned whole, four blocks at once (on XFS a chunk of them at once), and
// two of them are in flight a scanner: 8 MiB, touched only by a scan.
constexpr std::size_t longest_scan_range = 4 * channel_buffer_size;
constexpr int range_buffers = 2 * max_scanners;

struct Scanner;

// A range read and scanned on a scanner's queue.
struct ScanJob : FileJob {
    Scanner* scanner;
    FileHandle file;
    std::uint64_t offset;
    unsigned char* buffer;  // one of the scan's buffers
    std::size_t size;       // bytes asked: the range
    ReadResult read;        // the bytes read before the file's end or a failure, and its error
    BlockFrames frames[entry_states];  // by the bytes of a frame left before the range
};

// A scanning thread's queue and the room its finder works in.
struct Scanner {
    FileQueue queue;
    BlockFinder find;
    bool speculate;
    // By entry state: the starts of the finder's runs from it.
    unsigned char starts[entry_states][start_bitmap_size(longest_scan_range)];
    FinderScratch scratch;
};

struct ChannelScan {
    int scanners;       // chosen after the first blocks; 0: the channel is not scanned
    std::size_t range;  // bytes a range, at most longest_scan_range
    Scanner threads[max_scanners];
    ScanJob jobs[range_buffers];
    WriteJob writes[range_buffers];
    // The bytes of each range, with the slack past them that the finders read.
    alignas(64) unsigned char buffers[range_buffers][longest_scan_range + table_slack];
};

// What became of a mix's file threads, for the tests that hold their wiring
// (the tool's run never reads it): which threads served the mix, from which
// block on, and how many blocks were read ahead.
struct FileThreadsRecord {
    int blocks_taken;  // by all the channels, each refill that took or tried a block
    int started_at_block;  // the first block taken with a file thread running; 0: none ran
    FileThreads started;   // which ran then, as the queues that serve the mix say
    int blocks_read_ahead;  // of the blocks taken, those read ahead
};

struct Mix {
    Destination destination;
    Channel channels[max_channels];
    // The file queues of the mix: the writes of the destination (and, with
    // one channel, of the channel's slots), the channels' reads ahead, and
    // the noise warnings.
    FileQueue writes_queue;
    FileQueue reads_queue;
    FileQueue console_queue;
    // One thread does the reads ahead and the writes: the reads ahead go to
    // writes_queue instead of reads_queue (see reads_ahead_queue).
    bool reads_ahead_with_writes;
    // The file threads wait for the first blocks (see start_file_threads):
    // then they are chosen again from these inputs, with the processors
    // free since load_look.
    int blocks_before_threads;  // 0 once they are chosen for good
    ThreadChoiceInputs thread_inputs;
    LoadLook load_look;
    FileThreadsRecord threads_record;
    ChannelScan scan;
    NoiseSink* noise_sink;
    // The choice gave the warnings a thread, which whoever runs a mix whose
    // sink collects its warnings starts itself (see NoiseSink).
    bool warnings_thread_chosen;
    StopToken* stop;
    // The mix ended at a stop of its token, not at the end of a channel or
    // a failure: what it wrote is a prefix of the whole mix.
    bool stopped;
    // The channel that ended the mix ran out inside a frame, whose first
    // part ends the mix; else between two frames.
    bool ended_inside_frame;
};

// The queue that the channels' reads ahead go to.
inline FileQueue& reads_ahead_queue(Mix& mix)
{
    return mix.reads_ahead_with_writes ? mix.writes_queue : mix.reads_queue;
}

// A queue holds every job it may have at once.
static_assert(max_channels * channel_slots + destination_slots <= file_queue_capacity);
static_assert(range_buffers <= file_queue_capacity);

}  // namespace tavjoin
