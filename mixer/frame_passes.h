// The portable fast path of two and three channels, and the count of steps
// that both fast paths of them share.
#pragma once

#include "mix_state.h"

#include <cstddef>

// How many steps of a fast path can run with no check at all, each taking
// at most step_length bytes of every channel and count times that of the
// destination: every channel has that much of its table worked out for each
// of them, and the destination has room for all of them.
std::size_t steps_without_checks(const Destination& destination, Channel* const channels[], int count,
                                 std::size_t step_length);

// As many passes of the count channels (two or three) as can run with no
// check, frame by frame from a table of lengths. Gives false when none can:
// some channel is within a frame of the end of its buffer, or the
// destination within a pass of its room.
bool run_frame_passes_portable(Destination& destination, Channel* const channels[], int count);
