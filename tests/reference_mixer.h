// A model of the mixer that moves one byte at a time and knows nothing of
// buffers: the results the real mixer must match, byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace tavjoin {

struct ModelChannel {
    std::string bytes;
    bool fails_at_end = false;  // the read after the last byte fails instead of finding the end
};

struct ModelRun {
    std::string destination;
    std::uint64_t warnings = 0;
    int failed_channel = -1;  // index of the channel whose read failed, or -1
    // The channel that ran out (found no byte where the mix needed one), or
    // -1 where the destination stopped the mix first; and whether it ran
    // out inside a frame, of which the destination then ends with a part.
    int ended_channel = -1;
    bool ended_inside_frame = false;
};

// The mix of the channels, into a destination that takes at most
// destination_limit bytes: a tool whose write fails stops there, having
// warned of every frame whose noise byte would have come within it.
ModelRun model_mix(const std::vector<ModelChannel>& channels,
                   std::size_t destination_limit = std::numeric_limits<std::size_t>::max());

// Which bytes of a stream that begins with a frame are control bytes, found
// one frame after another.
std::vector<bool> model_frame_starts(const std::string& bytes);

// What a frame finder must give for the size bytes of a stream from first,
// found one frame after another.
struct ModelBlock {
    // Bit i % 8 of byte i / 8 (of size / 8 + 1): byte i of the block is a
    // control byte.
    std::vector<unsigned char> starts;
    unsigned entry_state;      // bytes left of the frame under way before the block
    unsigned exit_state;       // and after it
    std::uint64_t noise_frames;  // frames begun in the block that carry noise
    bool noise_warning_waits;    // the frame the block's end cuts has noise, its noise byte past the next byte
};
ModelBlock model_block(const std::string& stream, std::size_t first, std::size_t size);

// The console text of that many noise warnings.
std::string warnings(std::uint64_t count);

// Deterministic random bytes from a seed, which read as a stream of frames
// (its last frame may be cut); without noise, no frame has a noise field.
std::string random_stream(std::size_t length, std::uint32_t seed, bool with_noise = true);

// Deterministic frames from a seed on which a walk begun at any byte that is
// not a control byte never reaches one: frames of 2 and 4 bytes, whose bytes
// at odd offsets announce even lengths and whose third bytes odd ones.
std::string never_resynchronising_stream(std::size_t length, std::uint32_t seed);

// The pattern over and over, cut to length bytes.
std::string repeated(const std::string& pattern, std::size_t length);

}  // namespace tavjoin
