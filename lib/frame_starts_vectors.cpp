// The frame finder in 16-byte vectors, which every x86-64 processor (SSE2)
// and every arm64 one (NEON) has: written with the compiler's vector
// extensions alone, so that the same source compiles to either, with nothing
// of one processor in it.
//
// The finder cuts the block into 16 segments of equal length, one per byte
// lane of a register, and runs the automaton of frame_starts.cpp in all of
// them at once: tiles of 16 bytes of every segment are transposed (four
// rounds of interleaving) so that one register holds one byte of each
// segment, its column. Neither of the two processors' common instructions
// looks a byte up in a table, so each lane steps by arithmetic instead:
//
//     at_start = (state & 15) == 0
//     state    = state - 1 + (at_start & step)
//
// where a column byte's step is the length of a frame begun at it, plus 16
// when that frame carries noise. The low four bits of a lane are the bytes
// left of the current frame (after a control byte, its length minus one;
// after any other byte, one less), and nothing ever borrows from the high
// four: the 16s of the noise frames begun pile up there, so that the lanes
// count their noise frames as they go. They are taken and cleared after
// every tile, which holds at most 8 of them. Segments are whole tiles long,
// so each lane's start bits of a tile fill two bytes of the bitmap of their
// own; what the block's end leaves over is run by the portable chain.
//
// Only the first segment knows its entry state (the block's). The others are
// run speculatively, as if a frame began at their first byte, and repaired
// join by join from the true state where the segment before ends
// (repair_joins, shared with the AVX2 finder): on most data the two chains
// meet within a few frames. On data where they never do, the block is run
// again exactly, in two runs. The first runs every segment from each of the
// four entry states at once, for the exit states alone; chains merge for
// good, so after the first tile the four are at most two per segment on
// nearly all data, and the rest of the first run takes two (else all four).
// A short scalar chain of those maps from entry state to exit state gives
// each segment its true entry state, and the second run finds the starts
// from those, over the columns that the first one kept: nothing is
// transposed twice. The next block of the stream then runs exactly at once,
// until one shows that guessing would have done. A block longer than 16
// segments of longest_exact_segment, the room kept for the columns, is found
// piece by piece.
#include "buffer_sizes.h"
#include "frame.h"
#include "frame_starts.h"
#include "implementations.h"

// Nothing where the compiler's target is a processor without the 16-byte
// vectors (see implementations.h).
#ifdef TAVJOIN_VECTORS

#include <cstdint>
#include <cstring>
#include <new>

namespace tavjoin {

namespace {

constexpr int lanes = 16;
typedef unsigned char Bytes __attribute__((vector_size(lanes)));

// A lane's bytes left of its frame, below the count of its noise frames.
constexpr unsigned char bytes_left_mask = 15;
constexpr unsigned char noise_frame_unit = 16;
static_assert(max_frame_length - 1 <= bytes_left_mask && lanes / 2 * noise_frame_unit <= 255,
              "the bytes left and a tile's noise frames fit in a lane");

// The longest segments the exact run takes: a block is found in pieces of
// at most 16 of them (one, the mixer's whole block, for a channel's buffer).
constexpr std::size_t longest_exact_segment = vectors_longest_exact_segment;
constexpr std::size_t piece_size = lanes * longest_exact_segment;

Bytes load(const unsigned char* bytes)
{
    Bytes vector;
    std::memcpy(&vector, bytes, sizeof vector);
    return vector;
}

void store(unsigned char* bytes, Bytes vector)
{
    std::memcpy(bytes, &vector, sizeof vector);
}

Bytes every_lane(unsigned char byte)
{
    return Bytes{} + byte;
}

// A comparison gives 0xFF where it holds, else 0.
template <typename Comparison>
Bytes lanes_where(Comparison comparison)
{
    return reinterpret_cast<Bytes>(comparison);
}

bool holds_in_every_lane(Bytes where)
{
    std::uint64_t halves[2];
    std::memcpy(halves, &where, sizeof halves);
    return (halves[0] & halves[1]) == ~std::uint64_t{0};
}

// The sum of the lanes, each at most lanes / 2: neither a byte of the sum of
// the two halves nor the total carries.
std::uint64_t sum_of_lanes(Bytes vector)
{
    std::uint64_t halves[2];
    std::memcpy(halves, &vector, sizeof halves);
    return (halves[0] + halves[1]) * 0x0101010101010101u >> 56;
}

// The step of each byte as a control byte (see the top of the file). One
// shift takes the pair flag to the length of the pair field.
static_assert(pair_flag >> 4 == pair_field_length);
Bytes steps_of(Bytes bytes)
{
    const Bytes pair = (bytes >> 4) & pair_field_length;
    const Bytes noise = lanes_where((bytes & noise_flag) == noise_flag) & (1 + noise_frame_unit);
    return 1 + pair + noise;
}

Bytes interleave_low(Bytes a, Bytes b)
{
    return __builtin_shufflevector(a, b, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
}

Bytes interleave_high(Bytes a, Bytes b)
{
    return __builtin_shufflevector(a, b, 8, 24, 9, 25, 10, 26, 11, 27, 12, 28, 13, 29, 14, 30, 15, 31);
}

// Transposes 16 rows of 16 bytes. A round takes byte c of row r to row
// 2 (r % 8) + c / 8, byte 2 (c % 8) + r / 8: the eight bits of (r, c)
// rotated by one. Four rounds swap r and c.
inline __attribute__((always_inline)) void transpose(Bytes rows[lanes])
{
#pragma GCC unroll 4
    for (int round = 0; round < 4; ++round) {
        Bytes next[lanes];
#pragma GCC unroll 8
        for (int r = 0; r < lanes / 2; ++r) {
            next[2 * r] = interleave_low(rows[r], rows[r + lanes / 2]);
            next[2 * r + 1] = interleave_high(rows[r], rows[r + lanes / 2]);
        }
#pragma GCC unroll 16
        for (int r = 0; r < lanes; ++r)
            rows[r] = next[r];
    }
}

// Where run_tile takes its columns from: transposed from the block, or
// taken from the column store, where the first of the exact runs keeps them
// for the second (the steps of column c of the segments in its column c).
enum class Columns { transposed, transposed_and_stored, stored };

struct ColumnStore {
    Bytes columns[longest_exact_segment];
};
static_assert(sizeof(ColumnStore) <= sizeof(FinderScratch) && alignof(ColumnStore) <= alignof(FinderScratch),
              "the caller's scratch holds the column store");

// The column store in the room the caller lends: no bytes of it are kept
// from one exact run to the next.
ColumnStore& column_store_in(FinderScratch& scratch)
{
    return *new (scratch.room) ColumnStore;
}

// Runs the automaton over the tile at column tile of the 16 segments of
// length bytes, ways times at once, from the states in state. With
// with_starts (one way), puts the starts into the bitmap and adds how many
// of them carry noise to noise_frames. Only the exact runs use the column
// store (column_store, else null).
template <int ways, bool with_starts, Columns source>
inline __attribute__((always_inline)) void run_tile(const unsigned char* block, std::size_t length,
                                                    std::size_t tile, Bytes state[ways], unsigned char* starts,
                                                    std::uint64_t& noise_frames, ColumnStore* column_store)
{
    static_assert(ways == 1 || !with_starts, "the starts of one way");
    Bytes columns[lanes];
    if (source == Columns::stored) {
#pragma GCC unroll 16
        for (int c = 0; c < lanes; ++c)
            columns[c] = column_store->columns[tile + c];
    } else {
#pragma GCC unroll 16
        for (int r = 0; r < lanes; ++r)
            columns[r] = steps_of(load(block + r * length + tile));
        transpose(columns);
        if (source == Columns::transposed_and_stored)
#pragma GCC unroll 16
            for (int c = 0; c < lanes; ++c)
                column_store->columns[tile + c] = columns[c];
    }
    // Column c's start bits go to bit c % 8 of byte c / 8 of each lane.
    Bytes bits[2] = {};
#pragma GCC unroll 16
    for (int c = 0; c < lanes; ++c)
        for (int way = 0; way < ways; ++way) {
            const Bytes at_start = lanes_where((state[way] & bytes_left_mask) == 0);
            if (with_starts)
                bits[c / 8] |= at_start & every_lane(static_cast<unsigned char>(1u << (c % 8)));
            state[way] = state[way] - 1 + (at_start & columns[c]);
        }
    if (with_starts) {
        unsigned char words[2 * lanes];
        store(words, interleave_low(bits[0], bits[1]));
        store(words + lanes, interleave_high(bits[0], bits[1]));
        for (int lane = 0; lane < lanes; ++lane)
            std::memcpy(starts + (lane * length + tile) / 8, words + 2 * lane, 2);
        noise_frames += sum_of_lanes(state[0] >> 4);
    }
    for (int way = 0; way < ways; ++way)
        state[way] &= bytes_left_mask;
}

// run_tile over the tiles from column first to column last. Inlined, so
// that the states stay in registers: out of line, every store to the
// bitmap could change them.
template <int ways, bool with_starts, Columns source>
inline __attribute__((always_inline)) void run_tiles(const unsigned char* block, std::size_t length,
                                                     std::size_t first, std::size_t last, Bytes state[ways],
                                                     unsigned char* starts, std::uint64_t& noise_frames,
                                                     ColumnStore* column_store)
{
    for (std::size_t tile = first; tile < last; tile += lanes)
        run_tile<ways, with_starts, source>(block, length, tile, state, starts, noise_frames, column_store);
}

// The 16 segments of length bytes, with column source, from the entry
// states in states: sets the exit states there, puts the starts into the
// bitmap and gives how many of them carry noise.
template <Columns source>
inline __attribute__((always_inline)) std::uint64_t run_segments(const unsigned char* block, std::size_t length,
                                                                 unsigned char states[lanes], unsigned char* starts,
                                                                 ColumnStore* column_store)
{
    std::uint64_t noise_frames = 0;
    Bytes state[1] = {load(states)};
    run_tiles<1, true, source>(block, length, 0, length, state, starts, noise_frames, column_store);
    store(states, state[0]);
    return noise_frames;
}

// The exit states of the 16 segments of length bytes from each of the four
// entry states (exits[state][lane]). Two chains that reach the same state
// at the same byte are one from there on; where after the first tile every
// lane has at most two, the rest runs two ways: the chain of entry state 0,
// and in each lane the other one. Keeps the columns in column_store.
void run_segments_from_every_state(const unsigned char* block, std::size_t length, unsigned char exits[4][lanes],
                                   ColumnStore& column_store)
{
    std::uint64_t unused = 0;
    Bytes state[4];
    for (int way = 0; way < 4; ++way)
        state[way] = every_lane(static_cast<unsigned char>(way));
    run_tiles<4, false, Columns::transposed_and_stored>(block, length, 0, lanes, state, nullptr, unused, &column_store);
    Bytes chains[2] = {state[0], state[0]};
    for (int way = 1; way < 4; ++way) {
        const Bytes other = lanes_where(state[way] != state[0]);
        chains[1] = (other & state[way]) | (~other & chains[1]);
    }
    Bytes on_second[4], on_either = every_lane(0xFF);
    for (int way = 0; way < 4; ++way) {
        on_second[way] = lanes_where(state[way] != chains[0]);
        on_either &= lanes_where(state[way] == chains[0]) | lanes_where(state[way] == chains[1]);
    }
    if (holds_in_every_lane(on_either)) {
        run_tiles<2, false, Columns::transposed_and_stored>(block, length, lanes, length, chains, nullptr,
                                                            unused, &column_store);
        for (int way = 0; way < 4; ++way)
            state[way] = (on_second[way] & chains[1]) | (~on_second[way] & chains[0]);
    } else {
        run_tiles<4, false, Columns::transposed_and_stored>(block, length, lanes, length, state, nullptr,
                                                            unused, &column_store);
    }
    for (int way = 0; way < 4; ++way)
        store(exits[way], state[way]);
}

// The exact run: every segment's true entry state from its exit states for
// each of the four, then the starts from those. Gives whether guessing would
// have done: every segment ends in the same state from the guess as from the
// truth. Sets the noise frames of the starts.
bool run_segments_exactly(const unsigned char* block, std::size_t length, unsigned entry_state,
                          unsigned char* starts, unsigned& exit_state, std::uint64_t& noise_frames,
                          FinderScratch& scratch)
{
    ColumnStore& column_store = column_store_in(scratch);
    unsigned char exits[4][lanes];
    run_segments_from_every_state(block, length, exits, column_store);
    unsigned char states[lanes];
    unsigned state = entry_state;
    bool guess_would_do = true;
    for (int lane = 0; lane < lanes; ++lane) {
        states[lane] = static_cast<unsigned char>(state);
        guess_would_do = guess_would_do && (lane == 0 || exits[0][lane] == exits[state][lane]);
        state = exits[state][lane];
    }
    noise_frames = run_segments<Columns::stored>(block, length, states, starts, &column_store);
    exit_state = state;
    return guess_would_do;
}

// The segments' length: as long as they can be in whole tiles, but not a
// multiple of 1024 bytes, which would put the rows of a tile in so few sets
// of the L1 cache that they evict each other.
std::size_t segment_length(std::size_t size)
{
    const std::size_t length = size / lanes / lanes * lanes;
    return length % 1024 == 0 && length > 0 ? length - lanes : length;
}

// The guess: the segments as if a frame began at each one's first byte.
// It runs on nearly every block, inlined into the finder as a whole: out
// of line, its loop came out a few per cent slower.
inline __attribute__((always_inline)) std::uint64_t run_segments_speculatively(const unsigned char* piece,
                                                                               std::size_t length,
                                                                               unsigned char* states,
                                                                               unsigned char* starts)
{
    return run_segments<Columns::transposed>(piece, length, states, starts, nullptr);
}

constexpr SegmentedFinder vectors_finder = {lanes, piece_size, segment_length, run_segments_speculatively,
                                            run_segments_exactly};

}  // namespace

BlockFrames find_frame_starts_vectors(const unsigned char* block, std::size_t size, unsigned entry_state,
                                      unsigned char* starts, bool& speculate, FinderScratch& scratch)
{
    return find_frame_starts_in_segments<vectors_finder>(block, size, entry_state, starts, speculate, scratch);
}

}  // namespace tavjoin

#endif  // TAVJOIN_VECTORS
