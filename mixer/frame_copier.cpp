#include "frame_copier.h"

#include "frame.h"
#include "implementations.h"

#include <algorithm>
#include <cstring>

namespace {

// Every warning is the same line, so many are printed with one write from
// a block that holds the line over and over: a large block, since noisy
// channels have millions of warnings and each write costs a system call.
#ifdef TAVJOIN_SMALL_BUFFERS
constexpr std::size_t warnings_per_block = 3;
#else
constexpr std::size_t warnings_per_block = 8192;
#endif

// Filled when the run starts: too large for the compiler to work out.
struct WarningBlock {
    char text[noise_warning_length * warnings_per_block];
    WarningBlock()
    {
        for (std::size_t i = 0; i < warnings_per_block; ++i)
            std::memcpy(text + i * noise_warning_length, noise_warning, noise_warning_length);
    }
};
const WarningBlock warning_block;

// Prints the warnings unless the console has failed: then the mix goes on
// without them.
void print_warnings(Destination& destination, std::uint64_t count)
{
    while (count > 0 && destination.console_error == 0) {
        std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(count, warnings_per_block));
        destination.console_error = write_console(warning_block.text, now * noise_warning_length);
        count -= now;
    }
}

// The one place where a channel reads its next block, once its buffer is
// used up. Before a read that would wait on a live channel (a pipe, a
// terminal), what has been mixed goes out with its warnings: the mix flows
// with its channels, and a run stopped while it waits keeps all it mixed. A
// read that fails ends the channel like the end of its file, but is kept as
// an error. Once ended, a channel is not read again: a terminal would wait
// for more. A stop request ends the mix here, as if the channel ended: what
// is mixed up to this byte is a prefix of the whole mix, with the warnings
// of its frames, which the caller writes. It is asked last, right before the
// read: a stop that comes while the mix is written before a wait must not
// be left to wait with it.
bool refill(Channel& channel, Destination& destination)
{
    if (channel.ended)
        return false;
    if (read_would_wait(channel.file) && !flush_destination(destination))
        return false;
    if (stop_requested())
        return false;
    ReadResult read = read_file(channel.file, channel.buffer, channel_buffer_size);
    if (read.error != 0 || read.count == 0) {
        channel.ended = true;
        channel.read_error = read.error;
        return false;
    }
    channel.next = 0;
    channel.end = read.count;
    channel.table_end = 0;
    return true;
}

bool take_byte(Channel& channel, Destination& destination, unsigned char& byte)
{
    if (channel.next == channel.end && !refill(channel, destination))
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
    if (!take_byte(source, destination, byte))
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
    print_warnings(destination, noise_frames);
    return destination.write_error == 0;
}

bool has_room_for_a_pass(const Destination& destination, int count)
{
    return destination_buffer_size - destination.used >= max_frame_length * count;
}

template <int count>
void mix_passes(Destination& destination, Channel* const channels[], const Implementations& chosen)
{
    for (;;) {
        if (!has_room_for_a_pass(destination, count) && !flush_destination(destination))
            return;
        if (chosen.run_fast_passes(destination, channels, count))
            continue;
        // Some channel is near the end of its buffer: one careful pass,
        // which reads the next block where one is needed.
        for (int i = 0; i < count; ++i)
            if (copy_frame(destination, *channels[i]) != frame_copied)
                return;
    }
}

// One channel: the destination is the channel byte for byte, so each block
// is written as it was read, a frame it cuts included, and only the finder's
// state goes on to the next block. A noise warning is due once its frame's
// noise byte is asked for; that of a frame the block cuts before it may
// wait for the next block, and never comes if the channel ends first.
void mix_one_channel(Destination& destination, Channel& channel, const Implementations& chosen)
{
    unsigned state = 0;
    bool noise_warning_waits = false;
    while (refill(channel, destination)) {
        const unsigned char* block = channel.buffer + channel.next;
        const std::size_t size = channel.end - channel.next;
        const BlockFrames found = chosen.find_frame_starts(block, size, state, channel.starts, channel.speculate);
        const std::uint64_t warnings = found.noise_frames + noise_warning_waits - found.noise_warning_waits;
        if (!write_frames(destination, block, size, warnings))
            return;
        channel.next = channel.end;
        state = found.exit_state;
        noise_warning_waits = found.noise_warning_waits;
    }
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
    channel.table_end = 0;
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
    if (!take_byte(source, destination, control))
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
    const Implementations& chosen = chosen_implementations();
    switch (count) {
    case 1:
        return mix_one_channel(destination, *channels[0], chosen);
    case 2:
        return mix_passes<2>(destination, channels, chosen);
    default:
        return mix_passes<max_channels>(destination, channels, chosen);
    }
}

bool flush_destination(Destination& destination)
{
    bool written = write_frames(destination, destination.buffer, destination.used, destination.pending_warnings);
    destination.used = 0;
    destination.pending_warnings = 0;
    return written;
}
