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

#include "buffer_sizes.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tavjoin {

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

// The room where a vector finder's exact run keeps what its first run finds
// for its second: the caller lends it, as it lends the start bitmap, so
// that finders on several threads at once never share it. Its contents
// mean nothing between calls. The AVX2 finder keeps two registers of 32
// bytes for each byte of a segment rounded up to whole tiles of 32 bytes
// (each column, or the indices of each of two ways), the 16-byte one a
// register of 16 bytes for each byte of a segment.
constexpr std::size_t finder_scratch_size =
    std::max(2 * 32 * ((avx2_longest_exact_segment + 31) / 32 * 32), 16 * vectors_longest_exact_segment);

struct FinderScratch {
    alignas(32) unsigned char room[finder_scratch_size];
};

struct BlockFrames {
    unsigned exit_state;         // bytes left of the frame the block's end cuts, else 0
    std::uint64_t noise_frames;  // frames begun in the block that carry a noise field
    // The frame the block's end cuts carries noise, and its noise byte lies
    // past the byte right after the block: a warning is due once its noise
    // byte is asked for, which writing the block does not do yet.
    bool noise_warning_waits;
};

// The states a block may be entered in: 0 to 3 bytes of a frame left.
constexpr unsigned entry_states = 4;

// What every finder is: see find_frame_starts_portable.
using BlockFinder = BlockFrames (*)(const unsigned char* block, std::size_t size, unsigned entry_state,
                                    unsigned char* starts, bool& speculate, FinderScratch& scratch);

// Sets the start bitmap of the size bytes of block (at least one), entered
// in entry_state; starts needs start_bitmap_size(size) bytes. speculate is a
// hint carried from one block of a stream to the next, true to begin with:
// whether the vector finders should guess and repair, or run exactly at once
// (it turns false on data that never resynchronises, and back); the portable
// finder ignores it, and the scratch. The results are the same either way.
BlockFrames find_frame_starts_portable(const unsigned char* block, std::size_t size, unsigned entry_state,
                                       unsigned char* starts, bool& speculate, FinderScratch& scratch);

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

// A range of a channel scanned before the state it is entered in is known
// (the scanners of one channel, channel_scan.cpp): its frames from each of
// the entry_states, so that whoever knows the true one picks its frames, and
// nothing is scanned again. The finder runs as if a frame began at the first
// byte, into starts[0]; from each other entry state the true chain is walked
// until it lands on a start of a run before, since two chains that share a
// start are one from there on: only the frames before it differ. Where no
// such start comes within repair_walk_limit frames (data that never
// resynchronises), the finder runs from that state too, into its own
// starts, on which the later states' walks may land.
void find_frames_from_every_entry_state(BlockFinder find, const unsigned char* block, std::size_t size,
                                        unsigned char* const starts[entry_states], bool& speculate,
                                        FinderScratch& scratch, BlockFrames frames[entry_states]);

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

// Shared by the vector finders: what find_frame_starts_in_segments needs
// of a finder that runs lanes segments at once.
struct SegmentedFinder {
    int lanes;
    // A block is found in pieces of at most this many bytes.
    std::size_t piece_size;
    // The segments' length for a piece of that many bytes; the piece's end
    // past lanes segments is left to the portable chain.
    std::size_t (*segment_length)(std::size_t piece_size);
    // The guess: runs the segments from the entry states in states (the
    // first segment's true one, 0 for the others), sets their starts and
    // their exit states there, and gives their noise frames.
    std::uint64_t (*run_speculatively)(const unsigned char* piece, std::size_t length, unsigned char* states,
                                       unsigned char* starts);
    // The exact run from the piece's entry state: sets the starts, the
    // state after the segments and their noise frames, and gives whether
    // guessing would have done.
    bool (*run_exactly)(const unsigned char* piece, std::size_t length, unsigned entry_state, unsigned char* starts,
                        unsigned& exit_state, std::uint64_t& noise_frames, FinderScratch& scratch);
};

// Shared by the vector finders: a block piece by piece, the segments of
// each guessed and repaired while speculate holds, else (and where a repair
// gives up) run exactly, and what they leave over run by the portable chain.
template <const SegmentedFinder& finder>
BlockFrames find_frame_starts_in_segments(const unsigned char* block, std::size_t size, unsigned entry_state,
                                          unsigned char* starts, bool& speculate, FinderScratch& scratch)
{
    unsigned state = entry_state;
    std::uint64_t noise_frames = 0;
    for (std::size_t first = 0; first < size; first += finder.piece_size) {
        const unsigned char* piece = block + first;
        unsigned char* piece_starts = starts + first / 8;
        const std::size_t piece_size = std::min(finder.piece_size, size - first);
        const std::size_t length = finder.segment_length(piece_size);
        const std::size_t covered = finder.lanes * length;
        const unsigned piece_entry_state = state;
        if (length > 0) {
            std::uint64_t segments_noise_frames = 0;
            if (speculate) {
                alignas(32) unsigned char exits[finder.lanes] = {};
                exits[0] = static_cast<unsigned char>(piece_entry_state);
                segments_noise_frames = finder.run_speculatively(piece, length, exits, piece_starts);
                speculate = repair_joins(piece, finder.lanes, length, exits, piece_starts, state,
                                         segments_noise_frames);
            }
            if (!speculate)
                speculate = finder.run_exactly(piece, length, piece_entry_state, piece_starts, state,
                                               segments_noise_frames, scratch);
            noise_frames += segments_noise_frames;
        }
        state = chain_frame_starts(piece + covered, piece_size - covered, state, piece_starts + covered / 8,
                                   noise_frames);
    }
    return block_frames(size, starts, state, noise_frames);
}

}  // namespace tavjoin
