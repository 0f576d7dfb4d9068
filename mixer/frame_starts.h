// Finding where the frames of a block start.
//
// The mixer hands over a block of a channel and the state the previous block
// ended in (how many bytes of a frame begun before it are left). The finder
// tells the state after the block and how many noise warnings writing it
// makes due: all that the mixer needs to write a block of a single channel as
// it was read, without stepping from frame to frame. On the way it sets bit i
// of a start bitmap (bit i % 8 of byte i / 8) when byte i of the block is a
// control byte; the mixer only lends it the room, and of its bits only
// block_frames reads one (whether the block's last byte starts a frame).
//
// There are three implementations with the same results: the portable one
// here, in plain C++ (frame_starts.cpp), one in the 16-byte vectors of
// x86-64 and arm64 (frame_starts_vectors.cpp) and on x86-64 one with AVX2
// (frame_starts_avx2.cpp); implementations.cpp chooses one for the run.
#pragma once

#include <cstddef>
#include <cstdint>

// Bytes past the end of a block that the finders may read (never write) and
// ignore: the block's buffer must have them (see Channel::slots in
// mix_state.h).
constexpr std::size_t block_slack = 32;

// The size of a start bitmap for a block of that many bytes, with the room
// the finders need to write whole words at its end.
constexpr std::size_t start_bitmap_size(std::size_t block_size)
{
    return block_size / 8 + 16;
}

struct BlockFrames {
    unsigned exit_state;         // bytes left of the frame the block's end cuts, else 0
    std::uint64_t noise_frames;  // frames begun in the block that carry a noise field
    // The frame the block's end cuts carries noise, and its noise byte lies
    // past the byte right after the block: a warning is due once its noise
    // byte is asked for, which writing the block does not do yet.
    bool noise_warning_waits;
};

// Sets the start bitmap of the size bytes of block (at least one), entered
// in entry_state; starts needs start_bitmap_size(size) bytes. speculate is a
// hint carried from one block of a stream to the next, true to begin with:
// whether the vector finders should guess and repair, or run exactly at once
// (it turns false on data that never resynchronises, and back); the portable
// finder ignores it. The results are the same either way.
BlockFrames find_frame_starts_portable(const unsigned char* block, std::size_t size, unsigned entry_state,
                                       unsigned char* starts, bool& speculate);

// Shared by the finders: whether bit position of starts is set.
inline bool is_start(const unsigned char* starts, std::size_t position)
{
    return (starts[position / 8] >> (position % 8) & 1) != 0;
}

// Shared by the finders: the portable chain over size bytes from the given
// entry state (the bytes left of a frame begun before them), writing whole
// bytes of starts from its first; gives the exit state and adds the noise
// frames begun to noise_frames.
unsigned chain_frame_starts(const unsigned char* bytes, std::size_t size, unsigned state, unsigned char* starts,
                            std::uint64_t& noise_frames);

// Shared by the finders: the block's frames once its bitmap is right,
// given the state after its last byte and the noise frames begun in it.
BlockFrames block_frames(std::size_t size, const unsigned char* starts, unsigned exit_state,
                         std::uint64_t noise_frames);

// Shared by the vector finders, which cut a block into segments of length
// bytes and run them all at once, every one but the first as if a frame
// began at its first byte. From the true state where each segment before
// ends (exits[segment] is each one's exit state so run), the true chain of
// frames is walked until it lands on a start the segment set itself: two
// chains that share one frame start are the same from there on, so only the
// bits before that point are fixed, and the noise frames counted with them.
// Gives false when a walk grew too long (data that never resynchronises),
// else sets the true state after the last segment.
bool repair_joins(const unsigned char* block, int segments, std::size_t length, const unsigned char* exits,
                  unsigned char* starts, unsigned& exit_state, std::uint64_t& noise_frames);
