// The channel frame format: the one place that knows how long a frame is.
//
// A frame is a control byte followed by the optional fields it announces:
// a two-byte pair field when pair_flag is set, then a one-byte noise field
// when noise_flag is set. No other bit of the control byte means anything
// here; every byte is copied unchanged.
#pragma once

#include <cstddef>

namespace tavjoin {

constexpr unsigned char pair_flag = 0x20;
constexpr unsigned char noise_flag = 0x40;

constexpr std::size_t pair_field_length = 2;
constexpr std::size_t max_frame_length = 1 + pair_field_length + 1;

constexpr bool has_pair_field(unsigned char control)
{
    return (control & pair_flag) != 0;
}

constexpr bool has_noise_field(unsigned char control)
{
    return (control & noise_flag) != 0;
}

// Written without branches: the copier's fast path asks it for every frame.
constexpr std::size_t frame_length(unsigned char control)
{
    return 1 + (control & pair_flag) / pair_flag * pair_field_length + (control & noise_flag) / noise_flag;
}

// The two flags as a number from 0 to 3 (pair_flag is its bit 0, noise_flag
// its bit 1): the frame finders look a frame's length up by it, with one
// shift of the control byte.
constexpr unsigned flags_shift = 5;
static_assert(pair_flag == 1u << flags_shift && noise_flag == 2u << flags_shift);

constexpr unsigned frame_flags(unsigned char control)
{
    return (control >> flags_shift) & 3u;
}

// Noise frames are exactly the frames of even length, so a frame's length
// alone tells whether it warns.
constexpr bool is_noise_frame_length(std::size_t length)
{
    return length % 2 == 0;
}

static_assert([] {
    for (unsigned control = 0; control < 256; ++control) {
        auto byte = static_cast<unsigned char>(control);
        if (is_noise_frame_length(frame_length(byte)) != has_noise_field(byte))
            return false;
    }
    return true;
}());

constexpr char noise_warning[] = "Warning : noise data found\n";
constexpr std::size_t noise_warning_length = sizeof noise_warning - 1;

}  // namespace tavjoin
