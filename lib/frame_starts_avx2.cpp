// The AVX2 frame finder (x86-64 only; chosen at run time).
//
// The finder cuts the block into 32 segments of equal length, one per byte
// lane of a register, and runs the automaton of frame_starts.cpp in all of
// them at once: tiles of 32 bytes of every segment are transposed so that one
// register holds one byte of each segment, and one pshufb per such column
// takes every lane to its next state. What the block's end leaves over is
// run by the portable chain. A block longer than 32 segments of
// longest_exact_segment is found piece by piece.
//
// Only the first segment knows its entry state (the block's). The others are
// run speculatively, as if a frame began at their first byte, and then
// repaired join by join: from the true state where the previous segment
// ends, the true chain of frames is walked until it lands on a start the
// segment set itself. Two chains that share one frame start are the same
// from there on, so the rest of the segment, and its exit state, are right;
// only the bits before that point are fixed. On most data the chains meet
// within a few frames. On data where they never do (every byte that is not a
// control byte announces a length that misses the next start), a walk longer
// than repair_walk_limit gives up, and the block is run again exactly, in
// two runs. The first runs every segment from each of the four entry states
// at once, for the exit states alone: a short scalar chain of those maps
// from entry state to exit state gives each segment its true entry state.
// Chains merge for good, so after the first tile the four are at most two
// per segment on nearly all data, and the rest of the first run takes two,
// keeping for every column the indices each looked its next state up by.
// The second run, from the true entry states, runs the first tile again and
// then only picks, per lane, the indices of the way its entry state became:
// they tell the starts, with no chain of steps to wait for. Where some
// segment still has three or four chains, all four run on, the columns are
// kept instead, and the second run runs the true entry states over them.
// Either way nothing is transposed twice. The next block of the stream then
// runs exactly at once, until one shows that guessing would have done.
#include "buffer_sizes.h"
#include "frame.h"
#include "frame_starts.h"
#include "implementations.h"

// Nothing where the compiler's target is another processor (see
// implementations.h).
#ifdef TAVJOIN_AVX2

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace tavjoin {

namespace {

constexpr int lanes = 32;

// The longest segments the exact run takes: a block is found in pieces of
// at most 32 of them (one, the mixer's whole block, for a channel's buffer).
constexpr std::size_t longest_exact_segment = avx2_longest_exact_segment;
constexpr std::size_t piece_size = lanes * longest_exact_segment;

// By the state times four plus a byte's flags: the next state times four.
// (Times four, so that the flags are added to it by one or.)
constexpr auto transitions = [] {
    std::array<unsigned char, 16> table{};
    for (unsigned state = 0; state < 4; ++state)
        for (unsigned flags = 0; flags < 4; ++flags) {
            unsigned length = frame_length(static_cast<unsigned char>(flags << flags_shift));
            table[state * 4 + flags] = static_cast<unsigned char>(4 * (state == 0 ? length - 1 : state - 1));
        }
    return table;
}();

// By the same index: 1 where the byte is a control byte (state 0) with the
// noise flag, so that the lanes count their noise frames as they go, with no
// second pass over the block and its bitmap.
constexpr auto noise_starts = [] {
    std::array<unsigned char, 16> table{};
    for (unsigned flags = 0; flags < 4; ++flags)
        table[flags] = has_noise_field(static_cast<unsigned char>(flags << flags_shift)) ? 1 : 0;
    return table;
}();

// By the same index: 0xFF where the byte is a control byte (state 0).
constexpr auto control_bytes = [] {
    std::array<unsigned char, 16> table{};
    for (unsigned flags = 0; flags < 4; ++flags)
        table[flags] = 0xFF;
    return table;
}();

// Half a tile, 16 columns of the 32 segments, is transposed in 16
// registers: register r starts as 16 bytes of segment r in its low half and
// 16 bytes of segment r + 16 in its high half. Three rounds of unpacks here,
// and a fourth as the columns are used (see pair_register), turn them into
// columns, lane s holding segment s.
template <int round>
TAVJOIN_AVX2_TARGET inline __attribute__((always_inline)) void unpack_round(__m256i v[16])
{
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
        const int i = (j >> round << (round + 1)) | (j & ((1 << round) - 1));
        const int k = i + (1 << round);
        __m256i low, high;
        if constexpr (round == 0) {
            low = _mm256_unpacklo_epi8(v[i], v[k]);
            high = _mm256_unpackhi_epi8(v[i], v[k]);
        } else if constexpr (round == 1) {
            low = _mm256_unpacklo_epi16(v[i], v[k]);
            high = _mm256_unpackhi_epi16(v[i], v[k]);
        } else {
            low = _mm256_unpacklo_epi32(v[i], v[k]);
            high = _mm256_unpackhi_epi32(v[i], v[k]);
        }
        v[i] = low;
        v[k] = high;
    }
}

// After the three rounds, registers i and i + 8 hold columns 2m and 2m + 1,
// m being i with its three bits reversed.
constexpr int pair_register(int m)
{
    return (m & 1) << 2 | (m & 2) | (m >> 2 & 1);
}

// Puts each lane's 32 start bits of a tile (columns 8k to 8k + 7 in byte k
// of accumulated[k]) into the bitmap, where its segment is: stored when the
// segments are whole tiles long, else ored into a bitmap that was cleared.
TAVJOIN_AVX2_TARGET void store_tile_starts(const __m256i accumulated[4], unsigned char* starts,
                                           std::size_t length, std::size_t column)
{
    __m256i low01 = _mm256_unpacklo_epi8(accumulated[0], accumulated[1]);
    __m256i high01 = _mm256_unpackhi_epi8(accumulated[0], accumulated[1]);
    __m256i low23 = _mm256_unpacklo_epi8(accumulated[2], accumulated[3]);
    __m256i high23 = _mm256_unpackhi_epi8(accumulated[2], accumulated[3]);
    __m256i lanes0to3 = _mm256_unpacklo_epi16(low01, low23);  // and 16 to 19
    __m256i lanes4to7 = _mm256_unpackhi_epi16(low01, low23);
    __m256i lanes8to11 = _mm256_unpacklo_epi16(high01, high23);
    __m256i lanes12to15 = _mm256_unpackhi_epi16(high01, high23);
    // Lanes 8q to 8q + 7, one 32-bit word each, in order.
    const __m256i by_eight[4] = {
        _mm256_permute2x128_si256(lanes0to3, lanes4to7, 0x20),
        _mm256_permute2x128_si256(lanes8to11, lanes12to15, 0x20),
        _mm256_permute2x128_si256(lanes0to3, lanes4to7, 0x31),
        _mm256_permute2x128_si256(lanes8to11, lanes12to15, 0x31),
    };
    std::uint32_t words[lanes];
    for (int q = 0; q < 4; ++q)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(&words[8 * q]), by_eight[q]);
    if (length % lanes == 0) {
        // Every tile is whole and each lane's bits fill bytes of their own.
        for (int lane = 0; lane < lanes; ++lane)
            std::memcpy(starts + (lane * length + column) / 8, &words[lane], sizeof words[lane]);
        return;
    }
    for (int lane = 0; lane < lanes; ++lane) {
        std::size_t position = lane * length + column;
        std::uint64_t bits;
        std::memcpy(&bits, starts + position / 8, sizeof bits);
        bits |= std::uint64_t{words[lane]} << (position % 8);
        std::memcpy(starts + position / 8, &bits, sizeof bits);
    }
}

// Where run_tile takes its columns from: transposed from the block, or
// taken from the column store, where the first of the exact runs keeps them
// for the second: the columns themselves, or (two ways) the indices each way
// looked its next state up by, the second way's apart.
enum class Columns { transposed, transposed_and_stored, transposed_keeping_indices, stored };

constexpr std::size_t longest_exact_tiles = (longest_exact_segment + lanes - 1) / lanes;

struct ColumnStore {
    __m256i columns[longest_exact_tiles * lanes];  // or the first way's indices
    __m256i second_chain[longest_exact_tiles * lanes];
};
static_assert(sizeof(ColumnStore) <= sizeof(FinderScratch) && alignof(ColumnStore) <= alignof(FinderScratch),
              "the caller's scratch holds the column store");

// The column store in the room the caller lends: no bytes of it are kept
// from one exact run to the next.
ColumnStore& column_store_in(FinderScratch& scratch)
{
    return *new (scratch.room) ColumnStore;
}

// Runs the automaton over a tile, 32 columns from column tile of the 32
// segments of length bytes, the first width of them (all 32 when whole),
// ways times at once. With with_starts, puts the starts of the first way
// into the bitmap and adds how many of them carry noise to noise_frames
// (four sums of eight lanes' counts). Past a segment's end the
// transposition reads on (the next segment, or the block's slack): those
// columns are not used. Only the exact runs use the column store
// (column_store, else null).
template <int ways, bool with_starts, bool whole, Columns source>
TAVJOIN_AVX2_TARGET inline __attribute__((always_inline)) void run_tile(const unsigned char* block,
                                                                       std::size_t length, std::size_t tile,
                                                                       std::size_t width, __m256i state[ways],
                                                                       unsigned char* starts,
                                                                       __m256i& noise_frames, ColumnStore* column_store)
{
    static_assert(source != Columns::transposed_keeping_indices || ways == 2, "one store for each of two ways");
    const __m256i table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(transitions.data())));
    const __m256i noise_table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise_starts.data())));
    const __m256i flag_mask = _mm256_set1_epi8(3);
    const __m256i zero = _mm256_setzero_si256();
    __m256i* const stored = source == Columns::transposed ? nullptr : column_store->columns + tile;
    __m256i accumulated[4] = {zero, zero, zero, zero};
    // Per lane, at most one noise frame in two bytes of the tile: no byte
    // counter overflows before the tile's end.
    __m256i tile_noise_frames = zero;
#pragma GCC unroll 2
    for (int half = 0; half < 2; ++half) {
        __m256i v[16];
        if (source != Columns::stored) {
            const unsigned char* first = block + tile + 16 * half;
#pragma GCC unroll 16
            for (int r = 0; r < 16; ++r) {
                __m256i rows = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(first + (r + 16) * length),
                                                   reinterpret_cast<const __m128i*>(first + r * length));
                v[r] = _mm256_and_si256(_mm256_srli_epi16(rows, flags_shift), flag_mask);
            }
            unpack_round<0>(v);
            unpack_round<1>(v);
            unpack_round<2>(v);
        }
#pragma GCC unroll 8
        for (int m = 0; m < 8; ++m) {
            const int i = pair_register(m);
#pragma GCC unroll 2
            for (int k = 0; k < 2; ++k) {
                const int c = 16 * half + 2 * m + k;
                __m256i column;
                if (source == Columns::stored)
                    column = _mm256_load_si256(stored + c);
                else
                    column = k == 0 ? _mm256_unpacklo_epi64(v[i], v[i + 8]) : _mm256_unpackhi_epi64(v[i], v[i + 8]);
                if (source == Columns::transposed_and_stored)
                    _mm256_store_si256(stored + c, column);
                // Each column's start bits enter byte c / 8 from the top
                // and move down one bit per column: avg_epu8 with 0 or
                // 0xFF halves a byte whose low bit is clear and adds 0x80
                // or not. Past the tile's width, zeros fill in.
                const bool inside = whole || static_cast<std::size_t>(c) < width;
                if (with_starts) {
                    const __m256i is_start = inside ? _mm256_cmpeq_epi8(state[0], zero) : zero;
                    accumulated[c / 8] = _mm256_avg_epu8(accumulated[c / 8], is_start);
                }
                if (inside)
                    for (int way = 0; way < ways; ++way) {
                        const __m256i index = _mm256_or_si256(state[way], column);
                        if (source == Columns::transposed_keeping_indices)
                            _mm256_store_si256(
                                (way == 0 ? column_store->columns : column_store->second_chain) + tile + c, index);
                        if (with_starts && way == 0)
                            tile_noise_frames =
                                _mm256_add_epi8(tile_noise_frames, _mm256_shuffle_epi8(noise_table, index));
                        state[way] = _mm256_shuffle_epi8(table, index);
                    }
            }
        }
    }
    if (with_starts) {
        store_tile_starts(accumulated, starts, length, tile);
        noise_frames = _mm256_add_epi64(noise_frames, _mm256_sad_epu8(tile_noise_frames, zero));
    }
}

// Runs run_tile over the tiles of the segments from column first to
// column last (or the segments' end).
template <int ways, bool with_starts, Columns source>
TAVJOIN_AVX2_TARGET void run_tiles(const unsigned char* block, std::size_t length, std::size_t first,
                                   std::size_t last, __m256i state[ways], unsigned char* starts,
                                   __m256i& noise_frames, ColumnStore* column_store)
{
    for (std::size_t tile = first; tile < std::min(last, length); tile += lanes) {
        const std::size_t width = length - tile;
        if (width >= lanes)
            run_tile<ways, with_starts, true, source>(block, length, tile, width, state, starts, noise_frames,
                                                      column_store);
        else
            run_tile<ways, with_starts, false, source>(block, length, tile, width, state, starts, noise_frames,
                                                       column_store);
    }
}

// The second of the exact runs where the first kept two ways' indices: per
// lane, the indices of the way its true entry state became tell its starts,
// with nothing to run. on_second_chain is 0xFF in the lanes of the second
// way. Puts the starts into the bitmap and adds their noise frames to
// noise_frames as run_tile does.
template <bool whole>
TAVJOIN_AVX2_TARGET inline __attribute__((always_inline)) void select_tile(std::size_t length, std::size_t tile,
                                                                          std::size_t width,
                                                                          __m256i on_second_chain,
                                                                          unsigned char* starts,
                                                                          __m256i& noise_frames,
                                                                          const ColumnStore& column_store)
{
    const __m256i start_table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(control_bytes.data())));
    const __m256i noise_table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise_starts.data())));
    const __m256i zero = _mm256_setzero_si256();
    __m256i accumulated[4] = {zero, zero, zero, zero};
    __m256i tile_noise_frames = zero;
#pragma GCC unroll 32
    for (int c = 0; c < lanes; ++c) {
        const bool inside = whole || static_cast<std::size_t>(c) < width;
        __m256i is_start = zero;
        if (inside) {
            const __m256i index = _mm256_blendv_epi8(_mm256_load_si256(column_store.columns + tile + c),
                                                     _mm256_load_si256(column_store.second_chain + tile + c),
                                                     on_second_chain);
            is_start = _mm256_shuffle_epi8(start_table, index);
            tile_noise_frames = _mm256_add_epi8(tile_noise_frames, _mm256_shuffle_epi8(noise_table, index));
        }
        accumulated[c / 8] = _mm256_avg_epu8(accumulated[c / 8], is_start);
    }
    store_tile_starts(accumulated, starts, length, tile);
    noise_frames = _mm256_add_epi64(noise_frames, _mm256_sad_epu8(tile_noise_frames, zero));
}

// States in lanes: as the bytes of a register, times four (so that a
// column's flags are added by one or), and back.
TAVJOIN_AVX2_TARGET __m256i load_states(const unsigned char states[lanes])
{
    return _mm256_slli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(states)), 2);
}

TAVJOIN_AVX2_TARGET void store_states(__m256i state, unsigned char states[lanes])
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(states), _mm256_and_si256(_mm256_srli_epi16(state, 2),
                                                                             _mm256_set1_epi8(3)));
}

TAVJOIN_AVX2_TARGET std::uint64_t sum_of(__m256i noise_frames)
{
    alignas(32) std::uint64_t sums[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(sums), noise_frames);
    return sums[0] + sums[1] + sums[2] + sums[3];
}

// Where the segments are not whole tiles long, store_tile_starts ors the
// starts of each tile into the bitmap: a run that puts them there clears it
// first.
void clear_starts_before_ors(unsigned char* starts, std::size_t length)
{
    if (length % lanes != 0)
        std::memset(starts, 0, start_bitmap_size(lanes * length));
}

// The 32 segments of length bytes, with column source, from the entry
// states in entries: sets the exit states there, puts the starts into the
// bitmap and gives how many of them carry noise.
template <Columns source>
TAVJOIN_AVX2_TARGET std::uint64_t run_segments(const unsigned char* block, std::size_t length,
                                               unsigned char entries[lanes], unsigned char* starts,
                                               ColumnStore* column_store)
{
    clear_starts_before_ors(starts, length);
    __m256i noise_frames = _mm256_setzero_si256();
    __m256i state[1] = {load_states(entries)};
    run_tiles<1, true, source>(block, length, 0, length, state, starts, noise_frames, column_store);
    store_states(state[0], entries);
    return sum_of(noise_frames);
}

// The exit states of the 32 segments of length bytes from each of the four
// entry states (exits[state][lane]), keeping in column_store what the
// second run needs. Two chains that reach the same state at the same byte
// are one from there on, and after the first tile the four nearly always
// are at most two per segment (on data that never resynchronises, the true
// chain and one other): then the rest runs two ways, keeping their indices,
// and gives true, with 0xFF in on_second_chain[state][lane] where that
// entry state became the second way. Where some lane still has three or
// four, all four run on, keeping the columns, and it gives false.
TAVJOIN_AVX2_TARGET bool run_segments_from_every_state(const unsigned char* block, std::size_t length,
                                                       unsigned char exits[4][lanes],
                                                       unsigned char on_second_chain[4][lanes],
                                                       ColumnStore& column_store)
{
    __m256i unused;
    __m256i state[4];
    for (int way = 0; way < 4; ++way)
        state[way] = _mm256_set1_epi8(static_cast<char>(4 * way));
    run_tiles<4, false, Columns::transposed_and_stored>(block, length, 0, lanes, state, nullptr, unused,
                                                        &column_store);
    bool two_chains = false;
    if (length > lanes) {
        // Per lane: chain a is way 0's, chain b the first other one met.
        __m256i chains[2] = {state[0], state[0]};
        for (int way = 3; way > 0; --way)
            chains[1] = _mm256_blendv_epi8(chains[1], state[way], ~_mm256_cmpeq_epi8(state[way], state[0]));
        __m256i on_b[4], on_a_or_b = _mm256_set1_epi8(-1);
        for (int way = 0; way < 4; ++way) {
            on_b[way] = _mm256_andnot_si256(_mm256_cmpeq_epi8(state[way], chains[0]),
                                            _mm256_cmpeq_epi8(state[way], chains[1]));
            on_a_or_b = _mm256_and_si256(on_a_or_b, _mm256_or_si256(_mm256_cmpeq_epi8(state[way], chains[0]),
                                                                    on_b[way]));
        }
        two_chains = _mm256_movemask_epi8(on_a_or_b) == -1;
        if (two_chains) {
            run_tiles<2, false, Columns::transposed_keeping_indices>(block, length, lanes, length, chains,
                                                                     nullptr, unused, &column_store);
            for (int way = 0; way < 4; ++way) {
                state[way] = _mm256_blendv_epi8(chains[0], chains[1], on_b[way]);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(on_second_chain[way]), on_b[way]);
            }
        } else {
            run_tiles<4, false, Columns::transposed_and_stored>(block, length, lanes, length, state, nullptr,
                                                                unused, &column_store);
        }
    }
    for (int way = 0; way < 4; ++way)
        store_states(state[way], exits[way]);
    return two_chains;
}

// The second exact run where the first kept two ways: the first tile from
// the true entry states in entries, the rest by select_tile, each lane from
// the way in on_second_chain. Puts the starts into the bitmap and gives how
// many of them carry noise.
TAVJOIN_AVX2_TARGET std::uint64_t select_segments(const unsigned char* block, std::size_t length,
                                                  const unsigned char entries[lanes],
                                                  const unsigned char on_second_chain[lanes], unsigned char* starts,
                                                  ColumnStore& column_store)
{
    clear_starts_before_ors(starts, length);
    __m256i noise_frames = _mm256_setzero_si256();
    __m256i state[1] = {load_states(entries)};
    run_tiles<1, true, Columns::stored>(block, length, 0, lanes, state, starts, noise_frames, &column_store);
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(on_second_chain));
    for (std::size_t tile = lanes; tile < length; tile += lanes) {
        const std::size_t width = length - tile;
        if (width >= lanes)
            select_tile<true>(length, tile, width, second, starts, noise_frames, column_store);
        else
            select_tile<false>(length, tile, width, second, starts, noise_frames, column_store);
    }
    return sum_of(noise_frames);
}

// The segments' length: as long as they can be, but not a multiple of 1024
// bytes, which would put the rows of a tile in so few sets of the L1 cache
// that they evict each other.
std::size_t segment_length(std::size_t size)
{
    std::size_t length = size / lanes;
    return length % 1024 == 0 && length > 0 ? length - 32 : length;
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
    alignas(32) unsigned char exits[4][lanes];
    alignas(32) unsigned char on_second_chain[4][lanes];
    const bool two_chains = run_segments_from_every_state(block, length, exits, on_second_chain, column_store);
    alignas(32) unsigned char entries[lanes];
    alignas(32) unsigned char lanes_on_second_chain[lanes];
    unsigned state = entry_state;
    bool guess_would_do = true;
    for (int lane = 0; lane < lanes; ++lane) {
        entries[lane] = static_cast<unsigned char>(state);
        lanes_on_second_chain[lane] = on_second_chain[state][lane];
        guess_would_do = guess_would_do && (lane == 0 || exits[0][lane] == exits[state][lane]);
        state = exits[state][lane];
    }
    noise_frames = two_chains ? select_segments(block, length, entries, lanes_on_second_chain, starts, column_store)
                              : run_segments<Columns::stored>(block, length, entries, starts, &column_store);
    exit_state = state;
    return guess_would_do;
}

// The guess: the segments as if a frame began at each one's first byte.
TAVJOIN_AVX2_TARGET std::uint64_t run_segments_speculatively(const unsigned char* piece, std::size_t length,
                                                             unsigned char* states, unsigned char* starts)
{
    return run_segments<Columns::transposed>(piece, length, states, starts, nullptr);
}

constexpr SegmentedFinder avx2_finder = {lanes, piece_size, segment_length, run_segments_speculatively,
                                         run_segments_exactly};

}  // namespace

BlockFrames find_frame_starts_avx2(const unsigned char* block, std::size_t size, unsigned entry_state,
                                   unsigned char* starts, bool& speculate, FinderScratch& scratch)
{
    return find_frame_starts_in_segments<avx2_finder>(block, size, entry_state, starts, speculate, scratch);
}

}  // namespace tavjoin

#endif  // TAVJOIN_AVX2
