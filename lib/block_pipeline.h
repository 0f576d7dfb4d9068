// The block pipeline: how the blocks of a mix move between its files and its
// slots (see mix_state.h). A channel's next block is read ahead on the queue
// of reads, the destination's blocks are written behind on the queue of
// writes and their noise warnings handed to the mix's sink on the console's
// queue, each served by a thread of its own where choose_file_threads starts
// one, and performed at once where it does not. The mixer sees the same
// calls and the same results either way.
#pragma once

#include "mix_state.h"

#include <cstddef>
#include <cstdint>

namespace tavjoin {

// Starts a mix, before its destination and channels: the noise frames of
// what it writes go to the sink, it stops once the token says so, and its
// file queues are empty, performing each job at once until
// start_file_threads starts their threads.
void start_mix(Mix& mix, NoiseSink& noise_sink, StopToken& stop);

// Starts a mix's destination and one of its channels (before its file
// threads start).
void start_destination(Destination& destination, FileHandle file);
void start_channel(Channel& channel, FileHandle file);

// Chooses and starts the file threads of the mix of these channels, at most
// thread_cap of them (-1: no cap; see thread_cap_setting), and sizes the
// rings of slots for them; stop_file_threads ends them once everything is
// flushed.
void start_file_threads(Mix& mix, Channel* const channels[], int count, int thread_cap);
void stop_file_threads(Mix& mix);

// The one place where a channel takes its next block, once its buffer is
// used up: false when the channel has ended (its file, a failed read, a
// failed write, or a stop of the mix).
bool refill_channel(Channel& channel, Mix& mix);

// Writes the buffered bytes, then hands their frames' noise warnings to the
// sink, and waits until every write submitted before is done and its
// warnings handed over. Gives false once a write has failed.
bool flush_destination(Mix& mix);

// Performs a WriteJob on the queue of writes.
bool perform_write(FileJob& job);

// Performs a WriteJob of a chunk of the mix's one channel, all scanned, on
// the queue of writes: clones its size bytes into the destination at the
// offset of those written so far. A refusal leaves the destination as it
// was and clone_source no_file; a clone that failed and could not be undone
// stops the queue. Once it is cloned, perform_warnings hands its noise
// warnings to the sink (on the queue of writes too).
bool perform_clone(FileJob& job);
bool perform_warnings(FileJob& job);

// Performs a PrintJob: hands its noise frames to its sink. On the console's
// queue, and on the tool's own (console_warnings.h).
bool perform_print(FileJob& job);

// Inline: the mixing loops call these once a block, and a call into
// another file would cost more there than the few stores each one makes.
// A job of the queue of writes: a write (perform_write), or a clone of a
// chunk of the channel (perform_clone), which is handed no bytes.
inline void submit_destination_job(Mix& mix, WriteJob& job, bool (*perform)(FileJob&), const unsigned char* bytes,
                                   std::size_t size, std::uint64_t noise_frames, BlockStart start)
{
    job.perform = perform;
    job.mix = &mix;
    job.bytes = bytes;
    job.size = size;
    job.noise_frames = noise_frames;
    job.start = start;
    submit_file_job(mix.writes_queue, job);
}

inline void submit_write(Mix& mix, WriteJob& job, const unsigned char* bytes, std::size_t size,
                         std::uint64_t noise_frames, BlockStart start)
{
    submit_destination_job(mix, job, perform_write, bytes, size, noise_frames, start);
}

// Hands the buffered bytes to the queue of writes and goes on in the next slot
// once its last write is done. Gives false once a write has failed.
inline bool submit_destination_block(Mix& mix)
{
    Destination& destination = mix.destination;
    if (destination.used == 0)
        return !file_queue_stopped(mix.writes_queue);
    submit_write(mix, destination.writes[destination.slot], destination.buffer, destination.used,
                 destination.pending_warnings, destination.start);
    destination.start = destination.next_start;
    destination.slot = (destination.slot + 1) % destination.slots_used;
    destination.buffer = destination.slots[destination.slot];
    destination.used = 0;
    destination.pending_warnings = 0;
    const bool written = wait_for_file_job(mix.writes_queue, destination.writes[destination.slot]);
    collect_warnings(*mix.noise_sink);
    return written;
}

}  // namespace tavjoin
