// The portable frame finder.
//
// Where frames start is a four-state automaton: the state before a byte is
// how many bytes of the current frame are left, so the byte is a control byte
// when it is 0; after a control byte the state is the frame's length minus
// one, after any other byte the state minus one. The portable finder runs it
// over groups of four bytes: a table gives, for the group's flags and its
// entry state, its exit state, its starts and its noise frames, so the chain
// of dependent steps is one table load per four bytes.
#include "frame_starts.h"

#include "buffer_sizes.h"
#include "frame.h"

#include <array>

namespace tavjoin {

namespace {

constexpr unsigned next_state(unsigned state, unsigned flags)
{
    return state == 0 ? static_cast<unsigned>(frame_length(static_cast<unsigned char>(flags << flags_shift))) - 1
                      : state - 1;
}

// By the flags of four bytes (byte k's at bits 2k and 2k + 1) and the state
// before them: the state after them (bits 0-1), which of them start a frame
// (bits 2-5) and how many of those frames carry noise (bits 6-8).
constexpr auto group_table = [] {
    std::array<std::array<std::uint16_t, 4>, 256> table{};
    for (unsigned group = 0; group < 256; ++group) {
        for (unsigned entry = 0; entry < 4; ++entry) {
            unsigned state = entry, starts = 0, noise = 0;
            for (unsigned k = 0; k < 4; ++k) {
                unsigned flags = group >> (2 * k) & 3;
                if (state == 0) {
                    starts |= 1u << k;
                    noise += has_noise_field(static_cast<unsigned char>(flags << flags_shift));
                }
                state = next_state(state, flags);
            }
            table[group][entry] = static_cast<std::uint16_t>(state | starts << 2 | noise << 6);
        }
    }
    return table;
}();

unsigned group_flags(const unsigned char* bytes)
{
    return frame_flags(bytes[0]) | frame_flags(bytes[1]) << 2 | frame_flags(bytes[2]) << 4 |
           frame_flags(bytes[3]) << 6;
}

// Sets a start that was clear, and counts its noise frame.
void set_start(const unsigned char* block, std::size_t position, unsigned char* starts, std::uint64_t& noise_frames)
{
    starts[position / 8] = static_cast<unsigned char>(starts[position / 8] | 1u << (position % 8));
    noise_frames += has_noise_field(block[position]);
}

// Clears the starts from one position to another, and uncounts their noise
// frames.
void clear_starts(const unsigned char* block, std::size_t from, std::size_t to, unsigned char* starts,
                  std::uint64_t& noise_frames)
{
    for (; from < to; ++from)
        if (is_start(starts, from)) {
            starts[from / 8] = static_cast<unsigned char>(starts[from / 8] & ~(1u << (from % 8)));
            noise_frames -= has_noise_field(block[from]);
        }
}

// Three bytes left: the last byte began a frame of four, which has noise.
// Two: the last byte began a frame of three (a pair field, no noise), or the
// byte before it a frame of four.
bool noise_warning_waits(unsigned exit_state, bool last_byte_starts)
{
    return exit_state == 3 || (exit_state == 2 && !last_byte_starts);
}

// The frames of the block entered in entry_state, from those found in it as
// if a frame began at its first byte (found, with its starts): false when
// the true chain does not join that one within repair_walk_limit frames.
bool join_frames(const unsigned char* block, std::size_t size, unsigned entry_state, const unsigned char* starts,
                 const BlockFrames& found, BlockFrames& frames)
{
    std::uint64_t walked_noise_frames = 0;
    std::size_t position = entry_state;
    bool last_byte_starts = false;
    for (int walked = 0;; ++walked) {
        if (position >= size) {  // the walk left the block without joining
            const unsigned exit_state = static_cast<unsigned>(position - size);
            frames = {exit_state, walked_noise_frames, noise_warning_waits(exit_state, last_byte_starts)};
            return true;
        }
        if (is_start(starts, position)) {
            std::uint64_t noise_frames_before = 0;
            for (std::size_t at = 0; at < position; ++at)
                noise_frames_before += is_start(starts, at) && has_noise_field(block[at]);
            frames = {found.exit_state, found.noise_frames - noise_frames_before + walked_noise_frames,
                      found.noise_warning_waits};
            return true;
        }
        if (walked == repair_walk_limit)
            return false;
        walked_noise_frames += has_noise_field(block[position]);
        last_byte_starts = position == size - 1;
        position += frame_length(block[position]);
    }
}

}  // namespace

static_assert(entry_states == max_frame_length);

unsigned chain_frame_starts(const unsigned char* bytes, std::size_t size, unsigned state, unsigned char* starts,
                            std::uint64_t& noise_frames)
{
    std::uint64_t noise = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        unsigned low = group_table[group_flags(bytes + i)][state];
        unsigned high = group_table[group_flags(bytes + i + 4)][low & 3];
        starts[i / 8] = static_cast<unsigned char>((low >> 2 & 15) | (high >> 2 & 15) << 4);
        noise += (low >> 6) + (high >> 6);
        state = high & 3;
    }
    if (i < size) {
        unsigned bits = 0;
        for (unsigned k = 0; i + k < size; ++k) {
            unsigned char byte = bytes[i + k];
            if (state == 0) {
                bits |= 1u << k;
                noise += has_noise_field(byte);
            }
            state = next_state(state, frame_flags(byte));
        }
        starts[i / 8] = static_cast<unsigned char>(bits);
    }
    noise_frames += noise;
    return state;
}

BlockFrames block_frames(std::size_t size, const unsigned char* starts, unsigned exit_state,
                         std::uint64_t noise_frames)
{
    return {exit_state, noise_frames, noise_warning_waits(exit_state, is_start(starts, size - 1))};
}

void find_frames_from_every_entry_state(BlockFinder find, const unsigned char* block, std::size_t size,
                                        unsigned char* const starts[entry_states], bool& speculate,
                                        FinderScratch& scratch, BlockFrames frames[entry_states])
{
    unsigned runs[entry_states];  // the entry states the finder ran from
    unsigned run_count = 0;
    for (unsigned entry_state = 0; entry_state < entry_states; ++entry_state) {
        bool joined = false;
        for (unsigned run = 0; run < run_count && !joined; ++run)
            joined = join_frames(block, size, entry_state, starts[runs[run]], frames[runs[run]], frames[entry_state]);
        if (!joined) {
            frames[entry_state] = find(block, size, entry_state, starts[entry_state], speculate, scratch);
            runs[run_count++] = entry_state;
        }
    }
}

BlockFrames find_frame_starts_portable(const unsigned char* block, std::size_t size, unsigned entry_state,
                                       unsigned char* starts, bool&, FinderScratch&)
{
    std::uint64_t noise_frames = 0;
    unsigned exit_state = chain_frame_starts(block, size, entry_state, starts, noise_frames);
    return block_frames(size, starts, exit_state, noise_frames);
}

bool repair_joins(const unsigned char* block, int segments, std::size_t length, const unsigned char* exits,
                  unsigned char* starts, unsigned& exit_state, std::uint64_t& noise_frames)
{
    std::size_t position = length + exits[0];  // the true chain, past the first segment
    int walked = 0;
    for (int segment = 1; segment < segments; ++segment) {
        const std::size_t end = (segment + 1) * length;
        std::size_t unchecked = segment * length;  // bits from here on are still speculative
        for (;;) {
            if (position >= end) {  // no true start is speculative in this segment
                clear_starts(block, unchecked, end, starts, noise_frames);
                break;
            }
            if (is_start(starts, position)) {  // the chains meet: the rest is right
                clear_starts(block, unchecked, position, starts, noise_frames);
                position = end + exits[segment];
                walked = 0;
                break;
            }
            if (++walked > repair_walk_limit)
                return false;
            clear_starts(block, unchecked, position, starts, noise_frames);
            set_start(block, position, starts, noise_frames);
            unchecked = position + 1;
            position += frame_length(block[position]);
        }
    }
    exit_state = static_cast<unsigned>(position - segments * length);
    return true;
}

}  // namespace tavjoin
