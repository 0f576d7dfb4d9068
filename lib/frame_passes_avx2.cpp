// The fast path of two and three channels with AVX2 (x86-64 only; chosen at
// run time).
//
// The portable fast path steps from frame to frame, and each step waits for
// a load: a frame's length tells where the next frame is. Here a step takes
// a group of four frames of each channel. As a block is mixed, a table is
// worked out for its bytes a span at a time: for each byte, the flags of
// the four frames from there on, as if a frame began at it (two bits each:
// the group's codes). A group's codes tell how far it reaches and how many
// of its frames carry noise, so each chain is a quarter as long, and they
// tell how to move its frames with shuffles instead of one by one: each
// channel's four frames are spread into the four words of a register, the
// channels' words are picked in pass order, and each register of four words
// is packed back to its frames' bytes by a shuffle from a table, then stored
// whole; the next store overwrites what lies past the frames.
//
// The table is worked out 32 bytes at a time: the codes of the frame at each
// byte and of the one after it (a pair), then of two pairs. Each step fetches,
// for every byte, the entry a frame or a pair further on, with two shuffles
// of the 32 entries from the first of the byte's half of the register.
#include "frame.h"
#include "frame_passes.h"
#include "implementations.h"

// Nothing where the compiler's target is another processor (see
// implementations.h).
#ifdef TAVJOIN_AVX2

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>

namespace tavjoin {

namespace {

constexpr std::size_t group_frames = 4;
constexpr std::size_t max_group_length = group_frames * max_frame_length;

// The table is worked out for this many bytes at a time (see buffer_sizes.h).
constexpr std::size_t table_span = groups_table_span;

// A frame's code is its flags (frame_flags); the codes of consecutive
// frames are two bits apart, the first lowest.
constexpr unsigned code_bits = 2;

constexpr unsigned code_of_frame(unsigned codes, unsigned frame)
{
    return codes >> code_bits * frame & 3;
}

constexpr unsigned code_length(unsigned code)
{
    return static_cast<unsigned>(frame_length(static_cast<unsigned char>(code << flags_shift)));
}

constexpr unsigned codes_length(unsigned codes, unsigned frames)
{
    unsigned length = 0;
    for (unsigned frame = 0; frame < frames; ++frame)
        length += code_length(code_of_frame(codes, frame));
    return length;
}

// By a group's codes: its length.
constexpr std::array<unsigned char, 256> length_table()
{
    std::array<unsigned char, 256> table{};
    for (unsigned codes = 0; codes < 256; ++codes)
        table[codes] = static_cast<unsigned char>(codes_length(codes, group_frames));
    return table;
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

alignas(32) constexpr auto frame_lengths = lookup([](unsigned code) { return codes_length(code, 1); });
alignas(32) constexpr auto pair_lengths = lookup([](unsigned codes) { return codes_length(codes, 2); });

// By a group's codes: the shuffle that spreads its four frames into the four
// words of a register, frame j from byte 4 j on.
static_assert(max_frame_length <= 4, "a frame fits in a word");
struct Spread {
    alignas(16) unsigned char shuffle[16];
};

constexpr std::array<Spread, 256> spread_table()
{
    std::array<Spread, 256> table{};
    for (unsigned codes = 0; codes < 256; ++codes) {
        unsigned first = 0;
        for (unsigned frame = 0; frame < group_frames; ++frame) {
            for (unsigned byte = 0; byte < 4; ++byte)
                table[codes].shuffle[4 * frame + byte] = static_cast<unsigned char>(first + byte);
            first += code_length(code_of_frame(codes, frame));
        }
    }
    return table;
}

// By the codes of four words, the first lowest: the shuffle that packs their
// frames' bytes together, and how many bytes that makes.
struct Pack {
    alignas(16) unsigned char shuffle[16];
    unsigned char length;
};

constexpr std::array<Pack, 256> pack_table()
{
    std::array<Pack, 256> table{};
    for (unsigned codes = 0; codes < 256; ++codes) {
        unsigned char* out = table[codes].shuffle;
        for (unsigned word = 0; word < 4; ++word)
            for (unsigned byte = 0; byte < code_length(code_of_frame(codes, word)); ++byte)
                *out++ = static_cast<unsigned char>(4 * word + byte);
        table[codes].length = static_cast<unsigned char>(out - table[codes].shuffle);
        while (out < table[codes].shuffle + 16)
            *out++ = 0x80;
    }
    return table;
}

// In pass order, the words of a group of count channels are count times four:
// frame j of channel c is word count j + c, and packed in register
// (count j + c) / 4. By a channel's group codes: its share of where each
// register finds its pack, as a byte offset into the packs, 16 bits a
// register. The channels' shares have no bit in common, so they add up to
// the offsets.
static_assert(256 * sizeof(Pack) <= 1u << 16, "an offset into the packs fits in 16 bits");
template <int count>
constexpr std::array<std::uint64_t, 256> place_table(int channel)
{
    std::array<std::uint64_t, 256> table{};
    for (unsigned codes = 0; codes < 256; ++codes)
        for (unsigned frame = 0; frame < group_frames; ++frame) {
            const unsigned word = count * frame + channel;
            const std::uint64_t pack_codes = code_of_frame(codes, frame) << code_bits * (word % 4);
            table[codes] += pack_codes * sizeof(Pack) << 16 * (word / 4);
        }
    return table;
}

// The bits of the pack offsets of a group that are its frames' noise flags,
// one for each frame: a group's noise frames are counted from its offsets.
template <int count>
constexpr std::uint64_t noise_bits_of_offsets = [] {
    std::uint64_t bits = 0;
    for (unsigned word = 0; word < 4 * count; ++word)
        bits |= std::uint64_t{frame_flags(noise_flag)} << code_bits * (word % 4) << 16 * (word / 4);
    return bits * sizeof(Pack);
}();
static_assert(std::has_single_bit(sizeof(Pack)), "an offset's bits are the codes' bits, moved");

// All that moving a group of count channels looks up, in one place, so that
// one register finds every table.
template <int count>
struct GroupTables {
    std::array<Spread, 256> spreads;
    std::array<Pack, 256> packs;
    std::array<std::array<std::uint64_t, 256>, count> places;
    std::array<unsigned char, 256> lengths;
};

template <int count>
constexpr GroupTables<count> group_tables = [] {
    GroupTables<count> tables{spread_table(), pack_table(), {}, length_table()};
    for (int channel = 0; channel < count; ++channel)
        tables.places[channel] = place_table<count>(channel);
    return tables;
}();

TAVJOIN_AVX2_TARGET inline __m256i load(const unsigned char* bytes)
{
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

TAVJOIN_AVX2_TARGET inline __m256i lookup_table(const std::array<unsigned char, 32>& table)
{
    return load(table.data());
}

TAVJOIN_AVX2_TARGET inline __m256i codes_of(__m256i bytes)
{
    return _mm256_and_si256(_mm256_srli_epi16(bytes, flags_shift), _mm256_set1_epi8(3));
}

// For 32 entries, given with the 16 after each half (further): the entry
// offsets[i] further on from each, where offsets are at most 16.
TAVJOIN_AVX2_TARGET inline __m256i entries_further_on(__m256i entries, __m256i further, __m256i offsets)
{
    const __m256i places = _mm256_add_epi8(offsets, _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13,
                                                                      14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                                      12, 13, 14, 15));
    // pshufb gives 0 for a place with its top bit set: places 16 and over
    // are set so for the entries, places under 16 for the further ones.
    const __m256i near = _mm256_shuffle_epi8(entries, _mm256_adds_epu8(places, _mm256_set1_epi8(0x70)));
    const __m256i far = _mm256_shuffle_epi8(further, _mm256_sub_epi8(places, _mm256_set1_epi8(16)));
    return _mm256_or_si256(near, far);
}

// The 32 bytes from the 16th of these, and the 32 after: each half of the
// first with the 16 bytes that follow it.
TAVJOIN_AVX2_TARGET inline __m256i halves_further_on(__m256i these, __m256i next)
{
    return _mm256_permute2x128_si256(these, next, 0x21);
}

// The codes of the pairs of frames begun at 32 bytes, given with the 32
// bytes after them.
TAVJOIN_AVX2_TARGET inline __m256i pairs_of(__m256i bytes, __m256i next_bytes, __m256i lengths)
{
    const __m256i codes = codes_of(bytes);
    const __m256i next = entries_further_on(bytes, halves_further_on(bytes, next_bytes),
                                            _mm256_shuffle_epi8(lengths, codes));
    return _mm256_or_si256(codes, _mm256_slli_epi16(codes_of(next), code_bits));
}

// The table for the channel's next table_span buffered bytes from first,
// and for the bytes from the aligned register that holds first to the end
// of the aligned register that holds the last: an entry that is worked out
// again is worked out the same.
TAVJOIN_AVX2_TARGET void work_out_table(Channel& channel, std::size_t first)
{
    const unsigned char* bytes = channel.buffer;
    unsigned char* group_codes = channel.buffer + table_offset;
    const std::size_t size = std::min(table_span, channel.end - first);
    const std::size_t start = first / 32 * 32;
    const std::size_t last = (first + size + 31) / 32 * 32;
    // Past the block: the rounding, and the 96 bytes from a register's first
    // that the pairs of the next register read.
    static_assert(table_slack >= 31 + 96);
    static_assert(table_offset % 32 == 0 && alignof(Channel) >= 32);

    const __m256i lengths = lookup_table(frame_lengths);
    const __m256i pair_length = lookup_table(pair_lengths);
    __m256i next_bytes = load(bytes + start + 32);
    __m256i pairs = pairs_of(load(bytes + start), next_bytes, lengths);
    for (std::size_t i = start; i < last; i += 32) {
        const __m256i bytes_after = load(bytes + i + 64);
        // The block was read on another processor (the reads thread), and
        // the hardware's own prefetching waits on each line that it fetches
        // from there: the next span's lines are asked for while this one is
        // worked out.
        _mm_prefetch(reinterpret_cast<const char*>(bytes + i + table_span), _MM_HINT_T0);
        const __m256i next_pairs = pairs_of(next_bytes, bytes_after, lengths);
        const __m256i second = entries_further_on(pairs, halves_further_on(pairs, next_pairs),
                                                  _mm256_shuffle_epi8(pair_length, pairs));
        _mm256_store_si256(reinterpret_cast<__m256i*>(group_codes + i),
                           _mm256_or_si256(pairs, _mm256_slli_epi16(second, 2 * code_bits)));
        next_bytes = bytes_after;
        pairs = next_pairs;
    }
    channel.table_end = first + size;
}

TAVJOIN_AVX2_TARGET inline __m128i spread(const unsigned char* group, const Spread& spread)
{
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(group)),
                            _mm_load_si128(reinterpret_cast<const __m128i*>(spread.shuffle)));
}

TAVJOIN_AVX2_TARGET inline __m256i words(int a, int b, int c, int d, int e, int f, int g, int h)
{
    return _mm256_setr_epi32(a, b, c, d, e, f, g, h);
}

// The passes of a group of count channels, packed: count registers, and
// how many of the bytes of each are the frames'.
template <int count>
struct PackedGroup {
    __m128i bytes[count];
    unsigned length[count];
};

// Packs four words by the pack at offset in packs (see place_table).
TAVJOIN_AVX2_TARGET inline void pack(__m128i words, const std::array<Pack, 256>& packs, std::uint64_t offset,
                                     __m128i& bytes, unsigned& length)
{
    const Pack& pack = *reinterpret_cast<const Pack*>(reinterpret_cast<const unsigned char*>(packs.data()) + offset);
    bytes = _mm_shuffle_epi8(words, _mm_load_si128(reinterpret_cast<const __m128i*>(pack.shuffle)));
    length = pack.length;
}

// Packs the next group of every channel and moves the channels past it;
// adds the group's noise frames to noise_frames.
template <int count>
TAVJOIN_AVX2_TARGET inline PackedGroup<count> take_group(const unsigned char* in[], std::uint64_t& noise_frames)
{
    const GroupTables<count>& tables = group_tables<count>;
    unsigned codes[count];
    __m128i spread_words[count];
    std::uint64_t pack_offsets = 0;
    for (int i = 0; i < count; ++i) {
        codes[i] = in[i][table_offset];
        spread_words[i] = spread(in[i], tables.spreads[codes[i]]);
        pack_offsets += tables.places[i][codes[i]];
    }
    PackedGroup<count> group;
    if constexpr (count == 2) {
        const __m128i a = spread_words[0], b = spread_words[1];
        pack(_mm_unpacklo_epi32(a, b), tables.packs, pack_offsets & 0xffff, group.bytes[0], group.length[0]);
        pack(_mm_unpackhi_epi32(a, b), tables.packs, pack_offsets >> 16, group.bytes[1], group.length[1]);
    } else {
        constexpr int x = 0;  // a word that is not used
        // In words: A0..3 and B0..3 in one register, C0..3 in another.
        const __m256i ab = _mm256_inserti128_si256(_mm256_castsi128_si256(spread_words[0]), spread_words[1], 1);
        const __m256i c = _mm256_castsi128_si256(spread_words[2]);
        // A0 B0 C0 A1, B1 C1 A2 B2; then C2 A3 B3 C3.
        const __m256i first = _mm256_blend_epi32(_mm256_permutevar8x32_epi32(ab, words(0, 4, x, 1, 5, x, 2, 6)),
                                                 _mm256_permutevar8x32_epi32(c, words(x, x, 0, x, x, 1, x, x)),
                                                 0b00100100);
        const __m128i last =
            _mm_blend_epi32(_mm256_castsi256_si128(_mm256_permutevar8x32_epi32(ab, words(x, 3, 7, x, x, x, x, x))),
                            _mm_shuffle_epi32(spread_words[2], _MM_SHUFFLE(3, 0, 0, 2)), 0b1001);
        pack(_mm256_castsi256_si128(first), tables.packs, pack_offsets & 0xffff, group.bytes[0], group.length[0]);
        pack(_mm256_extracti128_si256(first, 1), tables.packs, pack_offsets >> 16 & 0xffff, group.bytes[1],
             group.length[1]);
        pack(last, tables.packs, pack_offsets >> 32, group.bytes[2], group.length[2]);
    }
    noise_frames += static_cast<unsigned>(std::popcount(pack_offsets & noise_bits_of_offsets<count>));
    for (int i = 0; i < count; ++i)
        in[i] += tables.lengths[codes[i]];
    return group;
}

// Stores a packed group whole and moves out past its frames: the next
// store overwrites what lies past them.
template <int count>
TAVJOIN_AVX2_TARGET inline void store_group(unsigned char*& out, const PackedGroup<count>& group)
{
    for (int k = 0; k < count; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), group.bytes[k]);
        out += group.length[k];
    }
}

// The destination's lines, like the channels', come from another processor:
// the writes thread read them last. Each is asked for this far ahead of its
// stores, or the stores wait for it in turn.
constexpr std::size_t destination_prefetch_distance = 1024;

TAVJOIN_AVX2_TARGET inline void prefetch_destination(const unsigned char* out)
{
    _mm_prefetch(reinterpret_cast<const char*>(out + destination_prefetch_distance), _MM_HINT_T0);
}

// Runs groups of passes: run_steps_without_checks has left every channel a
// longest group and the destination room for every pass of them and for
// the whole register of its last store. With two channels each group is
// stored only once the next one is packed: where a store goes depends on
// lengths loaded for its group, and loads wait on stores before them whose
// place is not known yet, so stored right away each group would wait for
// the loads of the one before. Three channels have no registers to spare
// for holding a group: held, it goes through memory, which costs more than
// the wait.
template <int count>
TAVJOIN_AVX2_TARGET void interleave(Destination& destination, Channel* const channels[], std::size_t groups)
{
    PassCursors<count> cursors = begin_passes<count>(destination, channels);
    if constexpr (count == 2) {
        PackedGroup<count> packed = take_group<count>(cursors.in, cursors.noise_frames);
        for (; groups > 1; --groups) {
            prefetch_destination(cursors.out);
            const PackedGroup<count> next = take_group<count>(cursors.in, cursors.noise_frames);
            store_group(cursors.out, packed);
            packed = next;
        }
        store_group(cursors.out, packed);
    } else {
        for (; groups > 0; --groups) {
            prefetch_destination(cursors.out);
            store_group(cursors.out, take_group<count>(cursors.in, cursors.noise_frames));
        }
    }
    end_passes(cursors, destination, channels);
}

}  // namespace

static_assert(max_channels == 3, "the AVX2 groups move two or three channels");

bool run_frame_passes_avx2(Destination& destination, Channel* const channels[], int count)
{
    // The table is kept at least half a span ahead of the mix.
    for (int i = 0; i < count; ++i) {
        Channel& channel = *channels[i];
        if (channel.table_end < std::min(channel.next + table_span / 2, channel.end))
            work_out_table(channel, std::max(channel.table_end, channel.next));
    }
    return run_steps_without_checks(destination, channels, count, max_group_length, interleave<2>, interleave<3>);
}

}  // namespace tavjoin

#endif  // TAVJOIN_AVX2
