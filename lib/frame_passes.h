// The portable fast path of two and three channels, and what both fast
// paths of them share.
#pragma once

#include "mix_state.h"

#include <cstddef>
#include <cstdint>

namespace tavjoin {

// Shared by the fast paths: as many steps as can run with no check at all,
// each taking at most step_length bytes of every channel and count times
// that of the destination (every channel has that much of its table worked
// out for each of them, and the destination has room for all of them), by
// run_two or run_three for two or three channels. Gives false when none can.
bool run_steps_without_checks(Destination& destination, Channel* const channels[], int count,
                              std::size_t step_length,
                              void (*run_two)(Destination&, Channel* const[], std::size_t steps),
                              void (*run_three)(Destination&, Channel* const[], std::size_t steps));

// Shared by the fast paths: where a run of steps reads every channel and
// writes the destination, and the noise frames it has copied. The run
// takes them from the channels and the destination as it begins and hands
// them back as it ends, so that its loop keeps them in registers: through
// the structs, every store of a frame could change them.
template <int count>
struct PassCursors {
    const unsigned char* in[count];
    unsigned char* out;
    std::uint64_t noise_frames;
};

template <int count>
inline __attribute__((always_inline)) PassCursors<count> begin_passes(const Destination& destination,
                                                                      Channel* const channels[])
{
    PassCursors<count> cursors;
    for (int i = 0; i < count; ++i)
        cursors.in[i] = channels[i]->buffer + channels[i]->next;
    cursors.out = destination.buffer + destination.used;
    cursors.noise_frames = 0;
    return cursors;
}

template <int count>
inline __attribute__((always_inline)) void end_passes(const PassCursors<count>& cursors, Destination& destination,
                                                      Channel* const channels[])
{
    for (int i = 0; i < count; ++i)
        channels[i]->next = static_cast<std::size_t>(cursors.in[i] - channels[i]->buffer);
    destination.used = static_cast<std::size_t>(cursors.out - destination.buffer);
    destination.pending_warnings += cursors.noise_frames;
}

// As many passes of the count channels (two or three) as can run with no
// check, frame by frame from a table of lengths. Gives false when none can:
// some channel is within a frame of the end of its buffer, or the
// destination within a pass of its room.
bool run_frame_passes_portable(Destination& destination, Channel* const channels[], int count);

}  // namespace tavjoin
