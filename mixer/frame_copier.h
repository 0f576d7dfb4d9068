// Copying frames from channel files to the destination file.
//
// Bytes move through fixed buffers in large blocks, but every result is the
// one a copy of one byte per read and per write would give: a frame cut by
// the end of its channel is copied as far as it goes, and the noise warning
// of a frame is due as soon as its noise byte is asked for.
#pragma once

#include "buffer_sizes.h"
#include "file_io.h"
#include "file_queue.h"
#include "frame.h"
#include "frame_starts.h"

#include <cstddef>
#include <cstdint>

constexpr int max_channels = 3;

// Two and three channels: the table worked out for a block lies this far
// from it, so that a byte's entry is a fixed distance from the byte. Past
// the block and the table lies room that working it out reads and writes
// (more than the finders' block_slack).
constexpr std::size_t table_slack = 128;  // a multiple of 64: the table is aligned as the bytes are
constexpr std::size_t table_offset = channel_buffer_size + table_slack;
static_assert(table_slack >= block_slack);

// The buffers go round in rings of slots, so that on the file threads a
// channel's next block is read, and the destination's last one written,
// while the mixer works on another. Where no thread serves a ring (see
// choose_file_threads in frame_copier.cpp) it is one slot. Two and three
// channels, whose mixing is the longest stage, need two. One channel writes
// each block from the slot it was read into, which is read into again only
// once that write is done: there the write is the longest stage, and a ring
// of four keeps it from waiting while the reader and the finder, which wait
// for it, sleep and wake (tens of microseconds on a virtual machine).
constexpr int channel_slots = 4;
constexpr int mixed_channel_slots = 2;
constexpr int destination_slots = 2;

struct Destination;

struct WriteJob;

// A read of a channel's next block, performed on the queue of reads once the
// last write from its slot (one channel) is done.
struct ReadJob : FileJob {
    FileHandle file;
    unsigned char* buffer;
    ReadResult result;
    FileQueue* writes_queue;
    WriteJob* slot_write;
};

// The noise warnings of written bytes, printed on the console's queue.
struct PrintJob : FileJob {
    Destination* destination;
    std::uint64_t noise_frames;
};

// A write of mixed bytes, performed on the queue of writes, which then hands
// their noise warnings to the console's queue: printed once they are written.
struct WriteJob : FileJob {
    Destination* destination;
    const unsigned char* bytes;
    std::size_t size;
    std::uint64_t noise_frames;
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
    // Each slot holds the bytes read, then (two and three channels) a table
    // of what a frame begun at each byte would be, table_offset further on:
    // the fast path finds it with one load at a fixed distance from the
    // frame. The portable one keeps the frame's length there, the AVX2 one
    // the flags of the four frames from there on (frame_passes_avx2.cpp).
    // Aligned, so that the AVX2 table is worked out with whole cache lines.
    alignas(64) unsigned char slots[channel_slots][2 * table_offset];
    // One channel: where the frames of the block start.
    unsigned char starts[start_bitmap_size(channel_buffer_size)];
};

// The destination file being written.
struct Destination {
    FileHandle file;
    unsigned char* buffer;  // the slot being filled
    std::size_t used;  // bytes buffered, not yet written
    std::uint64_t pending_warnings;  // noise warnings of the buffered frames
    // Set on the queues of writes and of the console: read them once these
    // have none in flight.
    int write_error;   // the error of the write that failed, else 0; nothing is written after it
    int console_error;  // the error of the first warning that could not be printed, else 0;
                        // no warning is printed after it, but the mixing goes on
    int slot;        // the slot being filled
    int slots_used;  // how many slots the ring goes round
    WriteJob writes[destination_slots];
    // The file queues of the run: the writes of the destination (and, with
    // one channel, of the channel's slots), the channels' reads ahead, and
    // the noise warnings.
    FileQueue writes_queue;
    FileQueue reads_queue;
    FileQueue console_queue;
    FileQueue* read_queue;  // where the reads ahead go: reads_queue, or writes_queue when one thread does both
    unsigned char slots[destination_slots][destination_buffer_size];
};

// A queue holds every job it may have at once.
static_assert(max_channels * channel_slots + destination_slots <= file_queue_capacity);

void start_channel(Channel& channel, FileHandle file);
void start_destination(Destination& destination, FileHandle file);

// Results of copy_frame.
constexpr int frame_copied = 0;
constexpr int stream_ended = 1;

// Copies the source's next frame into the destination, which must have room
// for max_frame_length bytes: this is the careful path, which goes one byte
// at a time, reads the next block when the buffer is used up, and handles a
// frame cut by the end of the channel. Gives stream_ended
// when the frame could not be finished: the source ran out or failed to
// read (its read_error tells which), or the destination failed to write
// (its write_error). What was copied of the frame stays.
int copy_frame(Destination& destination, Channel& source);

// Mixing passes: one frame of each channel in turn, until the first
// channel that runs out (a copy_frame that would give stream_ended). Gives
// back once all it mixed is written and its warnings are printed, and its
// file threads have ended.
void mix_channels(Destination& destination, Channel* const channels[], int count);

// Writes the buffered bytes, then prints their frames' noise warnings, and
// waits until every write submitted before is done and its warnings
// printed. Gives false once a write has failed.
bool flush_destination(Destination& destination);
