#include "frame_copier.h"

#include "frame.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Every warning is the same line, so many are printed with one write from
// a block that holds the line over and over.
#ifdef TAVJOIN_SMALL_BUFFERS
constexpr std::size_t warnings_per_block = 3;
#else
constexpr std::size_t warnings_per_block = 2048;
#endif

constexpr auto warning_block = [] {
    std::array<char, noise_warning_length * warnings_per_block> block{};
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = noise_warning[i % noise_warning_length];
    return block;
}();

void print_warnings(Destination& destination)
{
    std::uint64_t count = destination.pending_warnings;
    destination.pending_warnings = 0;
    while (count > 0 && destination.console_error == 0) {
        std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(count, warnings_per_block));
        destination.console_error = write_console(warning_block.data(), now * noise_warning_length);
        count -= now;
    }
}

// Reads the channel's next block once its buffer is used up. Before a read
// that would wait on a live channel (a pipe, a terminal), what has been
// mixed goes out with its warnings: the mix flows with its channels, and a
// run stopped while it waits keeps all it mixed. A read that fails ends the
// channel like the end of its file, but is kept as an error.
bool refill(Channel& channel, Destination& destination)
{
    if (read_would_wait(channel.file) && !flush_destination(destination))
        return false;
    ReadResult read = read_file(channel.file, channel.buffer, channel_buffer_size);
    if (read.error != 0 || read.count == 0) {
        channel.read_error = read.error;
        return false;
    }
    channel.next = 0;
    channel.end = read.count;
    unsigned char* lengths = channel.buffer + channel_buffer_size;
    for (std::size_t i = 0; i < read.count; ++i)
        lengths[i] = static_cast<unsigned char>(frame_length(channel.buffer[i]));
    return true;
}

bool take_byte(Channel& channel, Destination& destination, unsigned char& byte)
{
    if (channel.next == channel.end && !refill(channel, destination))
        return false;
    byte = channel.buffer[channel.next++];
    return true;
}

bool put_byte(Destination& destination, unsigned char byte)
{
    if (destination.used == destination_buffer_size && !flush_destination(destination))
        return false;
    destination.buffer[destination.used++] = byte;
    return true;
}

bool copy_byte(Destination& destination, Channel& source)
{
    unsigned char byte;
    return take_byte(source, destination, byte) && put_byte(destination, byte);
}

// How many passes can run with no check at all: every channel has a
// longest frame buffered for each of them, and the destination has room
// for all of them.
std::size_t passes_without_checks(const Destination& destination, Channel* const channels[], int count)
{
    std::size_t passes = (destination_buffer_size - destination.used) / (max_frame_length * count);
    for (int i = 0; i < count; ++i)
        passes = std::min(passes, (channels[i]->end - channels[i]->next) / max_frame_length);
    return passes;
}

// The fast path. Each frame is copied as max_frame_length bytes, which is
// safe because passes_without_checks left room for that, and then only its
// own length counts: the surplus is overwritten by the next frame or lies
// beyond destination.used.
template <int count>
void run_passes(Destination& destination, Channel* const channels[], std::size_t passes)
{
    const unsigned char* in[count];
    for (int i = 0; i < count; ++i)
        in[i] = channels[i]->buffer + channels[i]->next;
    unsigned char* out = destination.buffer + destination.used;
    std::uint64_t noise_frames = 0;

    for (; passes > 0; --passes) {
        for (int i = 0; i < count; ++i) {
            std::size_t length = in[i][channel_buffer_size];
            std::memcpy(out, in[i], max_frame_length);
            noise_frames += has_noise_field(*in[i]);
            in[i] += length;
            out += length;
        }
    }

    for (int i = 0; i < count; ++i)
        channels[i]->next = static_cast<std::size_t>(in[i] - channels[i]->buffer);
    destination.used = static_cast<std::size_t>(out - destination.buffer);
    destination.pending_warnings += noise_frames;
}

void run_passes(Destination& destination, Channel* const channels[], int count, std::size_t passes)
{
    switch (count) {
    case 1:
        return run_passes<1>(destination, channels, passes);
    case 2:
        return run_passes<2>(destination, channels, passes);
    default:
        return run_passes<max_channels>(destination, channels, passes);
    }
}

}  // namespace

void start_channel(Channel& channel, FileHandle file)
{
    channel.file = file;
    channel.next = 0;
    channel.end = 0;
    channel.read_error = 0;
}

void start_destination(Destination& destination, FileHandle file)
{
    destination.file = file;
    destination.used = 0;
    destination.write_error = 0;
    destination.pending_warnings = 0;
    destination.console_error = 0;
}

int copy_frame(Destination& destination, Channel& source)
{
    unsigned char control;
    if (!take_byte(source, destination, control) || !put_byte(destination, control))
        return stream_ended;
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
    for (;;) {
        if (destination_buffer_size - destination.used < max_frame_length * count &&
            !flush_destination(destination))
            return;
        std::size_t passes = passes_without_checks(destination, channels, count);
        if (passes > 0) {
            run_passes(destination, channels, count, passes);
            continue;
        }
        // Some channel is near the end of its buffer: one careful pass,
        // which reads the next block where one is needed.
        for (int i = 0; i < count; ++i)
            if (copy_frame(destination, *channels[i]) != frame_copied)
                return;
    }
}

bool flush_destination(Destination& destination)
{
    if (destination.write_error == 0)
        destination.write_error = write_file(destination.file, destination.buffer, destination.used);
    destination.used = 0;
    print_warnings(destination);
    return destination.write_error == 0;
}
