#include "frame_copier.h"

#include "frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Every warning is the same line, so many are printed with one write from
// a block that holds the line over and over.
constexpr std::size_t warnings_per_block = 2048;

constexpr auto warning_block = [] {
    std::array<char, noise_warning_length * warnings_per_block> block{};
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = noise_warning[i % noise_warning_length];
    return block;
}();

void print_warnings(std::uint64_t count)
{
    while (count > 0) {
        std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(count, warnings_per_block));
        write_console(warning_block.data(), now * noise_warning_length);
        count -= now;
    }
}

// The one place where a channel reads its next block. What is left of the
// buffer (nothing, or the start of a frame the block cut) moves to the
// front, so that the new block continues it. A read that fails ends the
// channel like the end of its file, but is kept as an error; what was left
// stays buffered.
bool refill(Channel& channel)
{
    if (channel.ended)
        return false;
    const std::size_t kept = channel.end - channel.next;
    std::memmove(channel.buffer + carry_room - kept, channel.buffer + channel.next, kept);
    channel.next = carry_room - kept;
    channel.end = carry_room;
    ReadResult read = read_file(channel.file, channel.buffer + carry_room, channel_buffer_size);
    if (read.error != 0 || read.count == 0) {
        channel.ended = true;
        channel.read_error = read.error;
        return false;
    }
    channel.end += read.count;
    return true;
}

bool take_byte(Channel& channel, unsigned char& byte)
{
    if (channel.next == channel.end && !refill(channel))
        return false;
    byte = channel.buffer[channel.next++];
    return true;
}

void put_byte(Destination& destination, unsigned char byte)
{
    destination.buffer[destination.used++] = byte;
}

bool copy_byte(Destination& destination, Channel& source)
{
    unsigned char byte;
    if (!take_byte(source, byte))
        return false;
    put_byte(destination, byte);
    return true;
}

// Writes bytes that follow all those written before, then prints the noise
// warnings of their frames. Gives false once a write has failed.
bool write_frames(Destination& destination, const unsigned char* bytes, std::size_t size,
                  std::uint64_t noise_frames)
{
    if (destination.write_error == 0)
        destination.write_error = write_file(destination.file, bytes, size);
    print_warnings(noise_frames);
    return destination.write_error == 0;
}

bool has_room_for_a_pass(const Destination& destination, int count)
{
    return destination_buffer_size - destination.used >= max_frame_length * count;
}

// Queues the lengths of the channel's next frames when none are left: those
// that start in the next queue_span bytes, reading the next block when the
// buffer holds no complete frame. Gives false when no complete frame is to
// come. Spans, not whole blocks, so that their bytes are still in the
// nearest cache when they are copied.
bool queue_frames(Channel& channel)
{
    if (channel.queued < channel.queue_end)
        return true;
    for (;;) {
        const std::size_t span = std::min(queue_span, channel.end - channel.next);
        const unsigned char* first = channel.buffer + channel.next;
        const BlockFrames found = find_frame_starts(first, span, channel.starts, channel.speculate);
        if (found.frames_end > 0) {
            channel.queued = 0;
            channel.queue_end = queue_frame_lengths(first, channel.starts, 0, found.frames_end, channel.lengths);
            return true;
        }
        if (!refill(channel))
            return false;
    }
}

// Noise frames are the frames of even length. Counted apart from the copy,
// eight lengths at a time: the multiplication sums their low bits, whatever
// the byte order, into the top byte.
std::uint64_t count_noise_frames(const unsigned char* lengths, std::size_t count)
{
    static_assert(is_noise_frame_length(2) && !is_noise_frame_length(1));
    constexpr std::uint64_t low_bits = 0x0101010101010101;
    std::uint64_t odd = 0;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, lengths + i, sizeof eight);
        odd += (eight & low_bits) * low_bits >> 56;
    }
    for (; i < count; ++i)
        odd += lengths[i] & 1u;
    return count - odd;
}

// The fast path for two and three channels. Every frame is copied as
// max_frame_length bytes, which the destination has room for, and then only
// its queued length counts: the surplus is overwritten by the next frame or
// lies beyond destination.used. Nothing on the loop's chains of dependent
// steps (the pointers) waits for a load: the lengths were queued beforehand.
template <int count>
void interleave_frames(Destination& destination, Channel* const channels[], std::size_t passes)
{
    const unsigned char* in[count];
    const unsigned char* length[count];
    for (int i = 0; i < count; ++i) {
        in[i] = channels[i]->buffer + channels[i]->next;
        length[i] = channels[i]->lengths + channels[i]->queued;
    }
    unsigned char* out = destination.buffer + destination.used;
    for (std::size_t pass = 0; pass < passes; ++pass) {
        for (int i = 0; i < count; ++i) {
            std::size_t frame = length[i][pass];
            std::memcpy(out, in[i], max_frame_length);
            in[i] += frame;
            out += frame;
        }
    }

    for (int i = 0; i < count; ++i) {
        channels[i]->next = static_cast<std::size_t>(in[i] - channels[i]->buffer);
        destination.pending_warnings += count_noise_frames(length[i], passes);
        channels[i]->queued += passes;
    }
    destination.used = static_cast<std::size_t>(out - destination.buffer);
}

// The channel ending has no complete frame to come: the careful path copies
// the pass as far as it goes, which is into that channel's last bytes.
void copy_last_pass(Destination& destination, Channel* const channels[], int count, int ending)
{
    if (!has_room_for_a_pass(destination, count) && !flush_destination(destination))
        return;
    for (int i = 0; i <= ending; ++i)
        if (copy_frame(destination, *channels[i]) != frame_copied)
            return;
}

template <int count>
void mix_queued_frames(Destination& destination, Channel* const channels[])
{
    for (;;) {
        // In pass order, so that a channel's next block is read only once
        // the channels before it are sure to give their frames of the pass,
        // as a copy one frame after another would read it.
        for (int i = 0; i < count; ++i) {
            if (!queue_frames(*channels[i])) {
                copy_last_pass(destination, channels, count, i);
                return;
            }
        }
        if (!has_room_for_a_pass(destination, count) && !flush_destination(destination))
            return;
        std::size_t passes = (destination_buffer_size - destination.used) / (max_frame_length * count);
        for (int i = 0; i < count; ++i)
            passes = std::min(passes, channels[i]->queue_end - channels[i]->queued);
        interleave_frames<count>(destination, channels, passes);
    }
}

// One channel: the destination is the channel, so the complete frames of
// each block are written as they were read, and a frame the block cuts is
// carried to the front of the next one.
void mix_one_channel(Destination& destination, Channel& channel)
{
    while (refill(channel)) {
        const unsigned char* first = channel.buffer + channel.next;
        const BlockFrames found = find_frame_starts(first, channel.end - channel.next, channel.starts, channel.speculate);
        if (found.frames_end > 0) {
            if (!write_frames(destination, first, found.frames_end, found.noise_frames))
                return;
            channel.next += found.frames_end;
        }
    }
    // What is left of a frame cut by the end of the channel.
    copy_frame(destination, channel);
}

}  // namespace

void start_channel(Channel& channel, FileHandle file)
{
    channel.file = file;
    channel.next = 0;
    channel.end = 0;
    channel.ended = false;
    channel.read_error = 0;
    channel.speculate = true;
    channel.queued = 0;
    channel.queue_end = 0;
}

void start_destination(Destination& destination, FileHandle file)
{
    destination.file = file;
    destination.used = 0;
    destination.write_error = 0;
    destination.pending_warnings = 0;
}

int copy_frame(Destination& destination, Channel& source)
{
    unsigned char control;
    if (!take_byte(source, control))
        return stream_ended;
    put_byte(destination, control);
    if (has_pair_field(control))
        for (std::size_t i = 0; i < pair_field_length; ++i)
            if (!copy_byte(destination, source))
                return stream_ended;
    if (has_noise_field(control)) {
        // The warning belongs to the frame's announcement, so it stands even
        // when the noise byte turns out to be missing.
        ++destination.pending_warnings;
        if (!copy_byte(destination, source))
            return stream_ended;
    }
    return frame_copied;
}

void mix_channels(Destination& destination, Channel* const channels[], int count)
{
    switch (count) {
    case 1:
        return mix_one_channel(destination, *channels[0]);
    case 2:
        return mix_queued_frames<2>(destination, channels);
    default:
        return mix_queued_frames<max_channels>(destination, channels);
    }
}

bool flush_destination(Destination& destination)
{
    bool written = write_frames(destination, destination.buffer, destination.used, destination.pending_warnings);
    destination.used = 0;
    destination.pending_warnings = 0;
    return written;
}
