// The fast path of two and three channels with AVX2 (x86-64 only; chosen at
// run time).
//
// The portable fast path steps from frame to frame, and each step waits for
// a load: a frame's length tells where the next frame is. Here a step takes
// a group of four frames of each channel. When a block is read, two tables
// are worked out for every byte of it, as if a frame began there: the flags
// of the four frames from there on (two bits each, the group's codes), and
// how far the four reach, with how many of them carry noise (the group's
// extent). Each chain is then a quarter as long, and the frames of a group
// are moved with shuffles instead of one by one: each channel's four frames
// are spread into the four words of a register, the words of the channels
// are interleaved in pass order, and each register of four words is packed
// back to its frames' bytes by a shuffle from a table, then stored whole;
// the next store overwrites what lies past the frames.
//
// The tables are worked out 32 bytes at a time, in two rounds: the codes of
// the frame at each byte and of the one after it, then of the two pairs.
// Each round fetches, for every byte, the entry a frame length further on,
// with two shuffles of the 32 bytes that follow.
#include "frame_copier.h"

#include "frame.h"

#include <immintrin.h>

#include <algorithm>
#include <array>

#define TAVJOIN_AVX2_TARGET __attribute__((target("avx2")))

namespace {

constexpr std::size_t group_frames = 4;
constexpr std::size_t max_group_length = group_frames * max_frame_length;

// The tables are worked out for this many bytes at a time, so that they are
// still in the nearest caches when the groups are run from them.
#ifdef TAVJOIN_SMALL_BUFFERS
constexpr std::size_t table_span = 32;  // for the fuzzer: short inputs cross spans too
#else
constexpr std::size_t table_span = 8 * 1024;
#endif

// A group's extent: its length in the low bits, its noise frames above.
constexpr unsigned extent_noise_shift = 5;
constexpr unsigned extent_length_mask = (1u << extent_noise_shift) - 1;
static_assert(max_group_length < 1u << extent_noise_shift);
static_assert(group_frames << extent_noise_shift < 256);

// A frame's code is its flags (frame_flags); codes of consecutive frames are
// two bits apart, the first lowest.
constexpr unsigned code_bits = 2;

constexpr unsigned code_length(unsigned code)
{
    return static_cast<unsigned>(frame_length(static_cast<unsigned char>(code << flags_shift)));
}

constexpr unsigned code_noise(unsigned code)
{
    return has_noise_field(static_cast<unsigned char>(code << flags_shift)) ? 1 : 0;
}

// The length of the frames that codes give, and their extent.
constexpr unsigned codes_length(unsigned codes, unsigned frames)
{
    unsigned length = 0;
    for (unsigned i = 0; i < frames; ++i)
        length += code_length(codes >> code_bits * i & 3);
    return length;
}

constexpr unsigned codes_extent(unsigned codes, unsigned frames)
{
    unsigned extent = codes_length(codes, frames);
    for (unsigned i = 0; i < frames; ++i)
        extent += code_noise(codes >> code_bits * i & 3) << extent_noise_shift;
    return extent;
}

// Lookup tables of 16 entries, as pshufb takes them (in both halves).
template <typename Entry>
constexpr std::array<unsigned char, 32> lookup(Entry entry)
{
    std::array<unsigned char, 32> table{};
    for (unsigned i = 0; i < 32; ++i)
        table[i] = static_cast<unsigned char>(entry(i % 16));
    return table;
}

alignas(32) constexpr auto frame_lengths = lookup([](unsigned code) { return code < 4 ? code_length(code) : 0; });
alignas(32) constexpr auto pair_lengths = lookup([](unsigned codes) { return codes_length(codes, 2); });
alignas(32) constexpr auto pair_extents = lookup([](unsigned codes) { return codes_extent(codes, 2); });

// By a group's codes: the shuffle that spreads its four frames into the four
// words of a register, frame j from byte 4 j on.
struct Spread {
    alignas(16) unsigned char shuffle[16];
};

constexpr auto spreads = [] {
    std::array<Spread, 256> table{};
    for (unsigned codes = 0; codes < 256; ++codes) {
        unsigned first = 0;
        for (unsigned frame = 0; frame < group_frames; ++frame) {
            for (unsigned byte = 0; byte < 4; ++byte)
                table[codes].shuffle[4 * frame + byte] = static_cast<unsigned char>(first + byte);
            first += code_length(codes >> code_bits * frame & 3);
        }
    }
    return table;
}();

// By the codes of four words in pass order: the shuffle that packs their
// frames' bytes together, and how many bytes that makes. The codes come in
// the order that is cheapest to gather them in (see interleave): the code
// of word w at bit 2 code_place[w].
struct Pack {
    alignas(16) unsigned char shuffle[16];
    unsigned char length;
};

constexpr auto packs(std::array<unsigned, 4> code_place)
{
    std::array<Pack, 256> table{};
    for (unsigned codes = 0; codes < 256; ++codes) {
        unsigned char* out = table[codes].shuffle;
        for (unsigned word = 0; word < 4; ++word)
            for (unsigned byte = 0; byte < code_length(codes >> code_bits * code_place[word] & 3); ++byte)
                *out++ = static_cast<unsigned char>(4 * word + byte);
        table[codes].length = static_cast<unsigned char>(out - table[codes].shuffle);
        while (out < table[codes].shuffle + 16)
            *out++ = 0x80;
    }
    return table;
}

// Two channels: words A0 B0 A1 B1, codes A0 A1 B0 B1 (see interleave).
constexpr auto two_channel_packs = packs({0, 2, 1, 3});
// Three channels: words A0 B0 C0 A1, codes A0 A1 B0 C0, and alike for the
// next two registers.
constexpr auto three_channel_packs = packs({0, 2, 3, 1});

TAVJOIN_AVX2_TARGET inline __m256i load(const unsigned char* bytes)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

TAVJOIN_AVX2_TARGET inline void store(unsigned char* bytes, __m256i value)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes), value);
}

// For the 32 bytes at entries: the entry offsets[i] further on from each,
// where offsets are at most 16. Each half of a register takes its entries
// from the 32 bytes after the half's first.
TAVJOIN_AVX2_TARGET inline __m256i entries_further_on(const unsigned char* entries, __m256i offsets)
{
    const __m256i places = _mm256_add_epi8(offsets, _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                                      14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                                      12, 13, 14, 15));
    // pshufb gives 0 for a place with its top bit set: places 16 and over
    // are set so for the first 16 bytes, places under 16 for the next.
    const __m256i near = _mm256_shuffle_epi8(load(entries), _mm256_adds_epu8(places, _mm256_set1_epi8(0x70)));
    const __m256i far = _mm256_shuffle_epi8(load(entries + 16), _mm256_sub_epi8(places, _mm256_set1_epi8(16)));
    return _mm256_or_si256(near, far);
}

TAVJOIN_AVX2_TARGET inline __m256i lookup_table(const std::array<unsigned char, 32>& table)
{
    return load(table.data());
}

TAVJOIN_AVX2_TARGET inline __m256i codes_of(__m256i bytes)
{
    return _mm256_and_si256(_mm256_srli_epi16(bytes, flags_shift), _mm256_set1_epi8(3));
}

// The tables of the channel's next table_span buffered bytes from first,
// and a little more. The second table holds the pairs' codes until the
// second round replaces them with the extents; each round reads no further
// than 48 bytes past what it writes, so a round of 32 bytes reads nothing
// that it or an earlier one replaced.
TAVJOIN_AVX2_TARGET void work_out_tables(Channel& channel, std::size_t first)
{
    const unsigned char* bytes = channel.buffer;
    unsigned char* group_codes = channel.buffer + table_offset;
    unsigned char* extents = channel.buffer + 2 * table_offset;
    const std::size_t size = std::min(table_span, channel.end - first);
    // Rounded up to whole registers; the pairs also for the 8 bytes a
    // second round reaches past its last.
    const std::size_t groups_end = first + (size + 31) / 32 * 32;
    const std::size_t pairs_end = groups_end + 32;
    // Past the block: the rounding, the pairs' further register, and the 48
    // bytes from the first of a register that its round reads.
    static_assert(table_slack >= 31 + 32 + 47);

    const __m256i lengths = lookup_table(frame_lengths);
    for (std::size_t i = first; i < pairs_end; i += 32) {
        const __m256i codes = codes_of(load(bytes + i));
        const __m256i next_codes = codes_of(entries_further_on(bytes + i, _mm256_shuffle_epi8(lengths, codes)));
        store(extents + i, _mm256_or_si256(codes, _mm256_slli_epi16(next_codes, code_bits)));
    }
    const __m256i pair_length = lookup_table(pair_lengths);
    const __m256i pair_extent = lookup_table(pair_extents);
    for (std::size_t i = first; i < groups_end; i += 32) {
        const __m256i pair = load(extents + i);
        const __m256i next_pair = entries_further_on(extents + i, _mm256_shuffle_epi8(pair_length, pair));
        store(group_codes + i, _mm256_or_si256(pair, _mm256_slli_epi16(next_pair, 2 * code_bits)));
        store(extents + i, _mm256_add_epi8(_mm256_shuffle_epi8(pair_extent, pair),
                                           _mm256_shuffle_epi8(pair_extent, next_pair)));
    }
    channel.tables_end = first + size;
}

TAVJOIN_AVX2_TARGET inline __m128i spread(const unsigned char* group, unsigned codes)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group)),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(spreads[codes].shuffle)));
}

// Stores the frames of four words, packed, and moves out past them.
TAVJOIN_AVX2_TARGET inline void pack(unsigned char*& out, __m128i words, const Pack& pack)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(words, _mm_load_si128(reinterpret_cast<const __m128i*>(pack.shuffle))));
    out += pack.length;
}

// Four words from three registers of words: x gives words 0 and 3, y word
// 1, z word 2, each as its shuffle picks them.
template <int x_picks, int y_picks, int z_picks>
TAVJOIN_AVX2_TARGET inline __m128i pick_words(__m128i x, __m128i y, __m128i z)
{
    return _mm_blend_epi32(_mm_blend_epi32(_mm_shuffle_epi32(x, x_picks), _mm_shuffle_epi32(y, y_picks), 0b0010),
                           _mm_shuffle_epi32(z, z_picks), 0b0100);
}

// Runs groups of passes: groups_without_checks has left every channel a
// longest group and the destination room for every pass of them and for
// the whole register of its last store.
template <int count>
TAVJOIN_AVX2_TARGET void interleave(Destination& destination, Channel* const channels[], std::size_t groups)
{
    const unsigned char* in[count];
    for (int i = 0; i < count; ++i)
        in[i] = channels[i]->buffer + channels[i]->next;
    unsigned char* out = destination.buffer + destination.used;
    std::uint64_t extents = 0;

    for (; groups > 0; --groups) {
        unsigned codes[count];
        __m128i words[count];
        for (int i = 0; i < count; ++i) {
            codes[i] = in[i][table_offset];
            words[i] = spread(in[i], codes[i]);
        }
        if constexpr (count == 2) {
            const __m128i a = words[0], b = words[1];
            pack(out, _mm_unpacklo_epi32(a, b), two_channel_packs[(codes[0] & 0x0f) | (codes[1] & 0x0f) << 4]);
            pack(out, _mm_unpackhi_epi32(a, b), two_channel_packs[codes[0] >> 4 | (codes[1] & 0xf0)]);
        } else {
            const __m128i a = words[0], b = words[1], c = words[2];
            const unsigned ca = codes[0], cb = codes[1], cc = codes[2];
            // A0 B0 C0 A1, B1 C1 A2 B2, C2 A3 B3 C3.
            pack(out, pick_words<_MM_SHUFFLE(1, 0, 0, 0), _MM_SHUFFLE(0, 0, 0, 0), _MM_SHUFFLE(0, 0, 0, 0)>(a, b, c),
                 three_channel_packs[(ca & 0x0f) | (cb & 3) << 4 | (cc & 3) << 6]);
            pack(out, pick_words<_MM_SHUFFLE(2, 0, 0, 1), _MM_SHUFFLE(0, 0, 1, 0), _MM_SHUFFLE(0, 2, 0, 0)>(b, c, a),
                 three_channel_packs[(cb >> 2 & 0x0f) | (cc >> 2 & 3) << 4 | (ca >> 4 & 3) << 6]);
            pack(out, pick_words<_MM_SHUFFLE(3, 0, 0, 2), _MM_SHUFFLE(0, 0, 3, 0), _MM_SHUFFLE(0, 3, 0, 0)>(c, a, b),
                 three_channel_packs[cc >> 4 | (ca >> 6) << 4 | (cb >> 6) << 6]);
        }
        for (int i = 0; i < count; ++i) {
            const unsigned extent = in[i][2 * table_offset];
            extents += extent;
            in[i] += extent & extent_length_mask;
        }
    }

    std::uint64_t lengths = 0;
    for (int i = 0; i < count; ++i) {
        const std::size_t next = static_cast<std::size_t>(in[i] - channels[i]->buffer);
        lengths += next - channels[i]->next;
        channels[i]->next = next;
    }
    destination.used = static_cast<std::size_t>(out - destination.buffer);
    destination.pending_warnings += (extents - lengths) >> extent_noise_shift;
}

// How many groups of passes can run with no check at all.
std::size_t groups_without_checks(const Destination& destination, Channel* const channels[], int count)
{
    std::size_t groups = (destination_buffer_size - destination.used) / (max_group_length * count);
    for (int i = 0; i < count; ++i)
        groups = std::min(groups, (channels[i]->tables_end - channels[i]->next) / max_group_length);
    return groups;
}

}  // namespace

bool run_frame_groups_avx2(Destination& destination, Channel* const channels[], int count)
{
    for (int i = 0; i < count; ++i) {
        Channel& channel = *channels[i];
        if (channel.tables_end < std::min(channel.next + table_span / 2, channel.end))
            work_out_tables(channel, std::max(channel.tables_end, channel.next));
    }
    const std::size_t groups = groups_without_checks(destination, channels, count);
    if (groups == 0)
        return false;
    if (count == 2)
        interleave<2>(destination, channels, groups);
    else
        interleave<max_channels>(destination, channels, groups);
    return true;
}
