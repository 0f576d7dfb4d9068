// The AVX2 frame finder and queue builder (x86-64 only; chosen at run time).
//
// The finder cuts the block into 32 segments of equal length, one per byte
// lane of a register, and runs the automaton of frame_starts.cpp in all of
// them at once: tiles of 32 bytes of every segment are transposed so that one
// register holds one byte of each segment, and one pshufb per such column
// takes every lane to its next state. What the block's end leaves over is
// run by the portable chain.
//
// Only the first segment knows its entry state (the block begins with a
// control byte). The others are run speculatively, as if a frame began at
// their first byte, and then repaired join by join: from the true state where
// the previous segment ends, the true chain of frames is walked until it lands
// on a start the segment set itself. Two chains that share one frame start
// are the same from there on, so the rest of the segment, and its exit state,
// are right; only the bits before that point are fixed. On most data the
// chains meet within a few frames. On data where they never do (every byte
// that is not a control byte announces a length that misses the next start),
// a walk longer than repair_walk_limit gives up, and the block is run again
// exactly: once from each of the four entry states in every lane, for the
// exit states alone, which tell each segment its true entry state, and once
// more from those.
#include "frame_starts.h"

#include "frame.h"

#include <immintrin.h>

#include <array>
#include <cstring>

#define TAVJOIN_AVX2_TARGET __attribute__((target("avx2,popcnt")))

namespace {

constexpr int lanes = 32;

// Frames a repair walk may cross before the block is run exactly instead.
constexpr int repair_walk_limit = 16;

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

// A frame's length by its flags.
constexpr auto lengths_by_flags = [] {
    std::array<unsigned char, 16> table{};
    for (unsigned flags = 0; flags < 4; ++flags)
        table[flags] = static_cast<unsigned char>(frame_length(static_cast<unsigned char>(flags << flags_shift)));
    return table;
}();

// By a byte of a start bitmap: the offsets of its set bits, in order.
constexpr auto start_offsets = [] {
    std::array<std::array<unsigned char, 8>, 256> table{};
    for (unsigned bits = 0; bits < 256; ++bits) {
        unsigned count = 0;
        for (unsigned k = 0; k < 8; ++k)
            if (bits >> k & 1)
                table[bits][count++] = static_cast<unsigned char>(k);
    }
    return table;
}();

// The count of noise frames reads the noise flag as a byte's top bit after a
// shift by one.
static_assert(noise_flag == 0x40);

// The register that holds column c of a tile once transpose_tile is done.
constexpr int column_register(int c)
{
    return (c >> 3 & 1) | (c >> 2 & 1) << 1 | (c >> 1 & 1) << 2 | (c & 1) << 3 | (c & 16);
}

// A 32 x 32 byte transpose in five rounds of unpacks: rows (one register
// per segment) become columns (one register per byte offset, in the order
// column_register gives), lane r holding segment r.
TAVJOIN_AVX2_TARGET void transpose_tile(__m256i v[lanes])
{
    for (int i = 0; i < lanes; ++i) {
        if (i & 1)
            continue;
        __m256i low = _mm256_unpacklo_epi8(v[i], v[i + 1]);
        v[i + 1] = _mm256_unpackhi_epi8(v[i], v[i + 1]);
        v[i] = low;
    }
    for (int i = 0; i < lanes; ++i) {
        if (i & 2)
            continue;
        __m256i low = _mm256_unpacklo_epi16(v[i], v[i + 2]);
        v[i + 2] = _mm256_unpackhi_epi16(v[i], v[i + 2]);
        v[i] = low;
    }
    for (int i = 0; i < lanes; ++i) {
        if (i & 4)
            continue;
        __m256i low = _mm256_unpacklo_epi32(v[i], v[i + 4]);
        v[i + 4] = _mm256_unpackhi_epi32(v[i], v[i + 4]);
        v[i] = low;
    }
    for (int i = 0; i < lanes; ++i) {
        if (i & 8)
            continue;
        __m256i low = _mm256_unpacklo_epi64(v[i], v[i + 8]);
        v[i + 8] = _mm256_unpackhi_epi64(v[i], v[i + 8]);
        v[i] = low;
    }
    for (int i = 0; i < 16; ++i) {
        __m256i low = _mm256_permute2x128_si256(v[i], v[i + 16], 0x20);
        v[i + 16] = _mm256_permute2x128_si256(v[i], v[i + 16], 0x31);
        v[i] = low;
    }
}

// Ors each lane's 32 start bits of a tile (columns 8k to 8k + 7 in byte k
// of accumulated[k]) into the bitmap, where its segment is.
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
    alignas(32) std::uint32_t words[lanes];
    auto* out = reinterpret_cast<__m256i*>(words);
    _mm256_store_si256(out, _mm256_permute2x128_si256(lanes0to3, lanes4to7, 0x20));
    _mm256_store_si256(out + 1, _mm256_permute2x128_si256(lanes8to11, lanes12to15, 0x20));
    _mm256_store_si256(out + 2, _mm256_permute2x128_si256(lanes0to3, lanes4to7, 0x31));
    _mm256_store_si256(out + 3, _mm256_permute2x128_si256(lanes8to11, lanes12to15, 0x31));
    for (int lane = 0; lane < lanes; ++lane) {
        std::size_t position = lane * length + column;
        std::uint64_t bits;
        std::memcpy(&bits, starts + position / 8, sizeof bits);
        bits |= std::uint64_t{words[lane]} << (position % 8);
        std::memcpy(starts + position / 8, &bits, sizeof bits);
    }
}

// Runs the automaton in the 32 segments of length bytes, ways times at
// once, from the entry states in states[way][lane] (0 to 3), and leaves the
// exit states there. With with_starts, ors the starts of the first way into
// the bitmap.
template <int ways, bool with_starts>
TAVJOIN_AVX2_TARGET void run_segments(const unsigned char* block, std::size_t length,
                                      unsigned char (*states)[lanes], unsigned char* starts)
{
    const __m256i table = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(transitions.data())));
    const __m256i flag_mask = _mm256_set1_epi8(3);
    const __m256i zero = _mm256_setzero_si256();
    __m256i state[ways];
    for (int way = 0; way < ways; ++way)
        state[way] = _mm256_slli_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(states[way])), 2);

    __m256i v[lanes];
    for (std::size_t column = 0; column < length; column += lanes) {
        for (int lane = 0; lane < lanes; ++lane) {
            __m256i row = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + lane * length + column));
            v[lane] = _mm256_and_si256(_mm256_srli_epi16(row, flags_shift), flag_mask);
        }
        transpose_tile(v);
        const int width = length - column < lanes ? static_cast<int>(length - column) : lanes;
        __m256i accumulated[4] = {zero, zero, zero, zero};
        for (int c = 0; c < width; ++c) {
            __m256i flags = v[column_register(c)];
            if (with_starts) {
                __m256i bit = _mm256_set1_epi8(static_cast<char>(1 << (c % 8)));
                __m256i is_start = _mm256_cmpeq_epi8(state[0], zero);
                accumulated[c / 8] = _mm256_or_si256(accumulated[c / 8], _mm256_and_si256(is_start, bit));
            }
            for (int way = 0; way < ways; ++way)
                state[way] = _mm256_shuffle_epi8(table, _mm256_or_si256(state[way], flags));
        }
        if (with_starts)
            store_tile_starts(accumulated, starts, length, column);
    }
    for (int way = 0; way < ways; ++way)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(states[way]), _mm256_and_si256(_mm256_srli_epi16(state[way], 2), flag_mask));
}

bool is_start(const unsigned char* starts, std::size_t position)
{
    return (starts[position / 8] >> (position % 8) & 1) != 0;
}

void set_start(unsigned char* starts, std::size_t position)
{
    starts[position / 8] = static_cast<unsigned char>(starts[position / 8] | 1u << (position % 8));
}

void clear_starts(unsigned char* starts, std::size_t from, std::size_t to)
{
    for (; from < to; ++from)
        starts[from / 8] = static_cast<unsigned char>(starts[from / 8] & ~(1u << (from % 8)));
}

// Repairs the speculative segments from their exit states; gives false when
// a walk grew longer than repair_walk_limit, else sets the true state after
// the last segment.
bool repair_joins(const unsigned char* block, std::size_t length, const unsigned char exits[lanes],
                  unsigned char* starts, unsigned& exit_state)
{
    std::size_t position = length + exits[0];  // the true chain, past the first segment
    int walked = 0;
    for (int lane = 1; lane < lanes; ++lane) {
        const std::size_t end = (lane + 1) * length;
        std::size_t unchecked = lane * length;  // bits from here on are still speculative
        for (;;) {
            if (position >= end) {  // no true start is speculative in this segment
                clear_starts(starts, unchecked, end);
                break;
            }
            if (is_start(starts, position)) {  // the chains meet: the rest is right
                clear_starts(starts, unchecked, position);
                position = end + exits[lane];
                walked = 0;
                break;
            }
            if (++walked > repair_walk_limit)
                return false;
            clear_starts(starts, unchecked, position);
            set_start(starts, position);
            unchecked = position + 1;
            position += frame_length(block[position]);
        }
    }
    exit_state = static_cast<unsigned>(position - lanes * length);
    return true;
}

// The exact run: every segment's true entry state from its exit states for
// each of the four, then the starts from those.
void run_segments_exactly(const unsigned char* block, std::size_t length, unsigned char* starts,
                          unsigned& exit_state)
{
    alignas(32) unsigned char exits[4][lanes];
    for (int way = 0; way < 4; ++way)
        std::memset(exits[way], way, lanes);
    run_segments<4, false>(block, length, exits, nullptr);
    alignas(32) unsigned char entries[1][lanes];
    unsigned state = 0;
    for (int lane = 0; lane < lanes; ++lane) {
        entries[0][lane] = static_cast<unsigned char>(state);
        state = exits[state][lane];
    }
    std::memset(starts, 0, start_bitmap_size(lanes * length));
    run_segments<1, true>(block, length, entries, starts);
    exit_state = state;
}

// The noise frames begun in the first size bytes, a multiple of 32.
TAVJOIN_AVX2_TARGET std::uint64_t count_noise_frames(const unsigned char* block, std::size_t size,
                                                     const unsigned char* starts)
{
    std::uint64_t count = 0;
    for (std::size_t i = 0; i < size; i += 32) {
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + i));
        auto noise = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_slli_epi16(bytes, 1)));
        std::uint32_t begun;
        std::memcpy(&begun, starts + i / 8, sizeof begun);
        count += static_cast<unsigned>(__builtin_popcount(noise & begun));
    }
    return count;
}

}  // namespace

TAVJOIN_AVX2_TARGET BlockFrames find_frame_starts_avx2(const unsigned char* block, std::size_t size,
                                                       unsigned char* starts)
{
    const std::size_t length = size / lanes;
    const std::size_t covered = lanes * length;
    std::memset(starts, 0, start_bitmap_size(size));
    unsigned state = 0;
    std::uint64_t noise_frames = 0;
    if (length > 0) {
        alignas(32) unsigned char exits[1][lanes] = {};
        run_segments<1, true>(block, length, exits, starts);
        if (!repair_joins(block, length, exits[0], starts, state))
            run_segments_exactly(block, length, starts, state);
        noise_frames = count_noise_frames(block, covered, starts);
    }
    state = chain_frame_starts(block + covered, size - covered, state, starts + covered / 8, noise_frames);
    return complete_frames(block, size, starts, state, noise_frames);
}

TAVJOIN_AVX2_TARGET std::size_t queue_frame_lengths_avx2(const unsigned char* block, const unsigned char* starts,
                                                         std::size_t from, std::size_t to, unsigned char* lengths)
{
    const __m128i length_table = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lengths_by_flags.data()));
    const __m128i flag_mask = _mm_set1_epi8(3);
    unsigned char* queued = lengths;
    for (std::size_t byte = from / 8; byte * 8 < to; ++byte) {
        std::size_t base = byte * 8;
        unsigned bits = starts[byte];
        if (base < from)
            bits &= 0xFFu << (from - base);
        if (to - base < 8)
            bits &= (1u << (to - base)) - 1;
        __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(block + base));
        __m128i frame_lengths = _mm_shuffle_epi8(length_table, _mm_and_si128(_mm_srli_epi16(bytes, flags_shift), flag_mask));
        __m128i offsets = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(start_offsets[bits].data()));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(queued), _mm_shuffle_epi8(frame_lengths, offsets));
        queued += __builtin_popcount(bits);
    }
    return static_cast<std::size_t>(queued - lengths);
}
