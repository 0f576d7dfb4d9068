// Channels that never resynchronise, for the benchmark and the tests: frames
// of 2 and 4 bytes only, laid out so that a walk from frame to frame begun at
// any byte that is not a frame start never lands on one; every frame warns.
#pragma once

#include "frame.h"

#include <cstddef>

namespace tavjoin {

// The byte at `offset` in a never-resynchronising frame, from a random byte.
// Every frame is 2 or 4 bytes long, so every frame starts at an even
// position. Every byte at an odd position announces 2 or 4 bytes, so a walk
// that reaches an odd position stays on odd ones; the only bytes at even
// positions that are not frame starts are the third bytes of 4-byte frames,
// and they announce 1 or 3 bytes, which leads to an odd position.
inline unsigned char never_resync_byte(unsigned char random, std::size_t offset)
{
    return static_cast<unsigned char>(offset == 2 ? random & ~noise_flag : random | noise_flag);
}

}  // namespace tavjoin
