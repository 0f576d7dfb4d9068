#include "frame_copier.h"

#include "channel_scan.h"
#include "frame.h"
#include "implementations.h"

namespace tavjoin {

namespace {

// Takes the channel's next byte, which begins the destination's next block
// as after tells, should the refill write the buffered bytes first (before
// a wait on a live channel).
bool take_byte(Channel& channel, Mix& mix, unsigned char& byte, BlockStart after)
{
    if (channel.next == channel.end) {
        mix.destination.next_start = after;
        const bool refilled = refill_channel(channel, mix);
        mix.destination.next_start = {0, false};
        if (!refilled)
            return false;
    }
    byte = channel.buffer[channel.next++];
    return true;
}

void put_byte(Destination& destination, unsigned char byte)
{
    destination.buffer[destination.used++] = byte;
}

bool copy_byte(Mix& mix, Channel& source, BlockStart after)
{
    unsigned char byte;
    if (!take_byte(source, mix, byte, after))
        return false;
    put_byte(mix.destination, byte);
    return true;
}

bool has_room_for_a_pass(const Destination& destination, int count)
{
    return destination.capacity - destination.used >= max_frame_length * count;
}

// The mix has loops for one, two and three channels: a higher limit needs
// its own, here and in every fast path.
static_assert(max_channels == 3, "the mix runs one, two or three channels");

template <int count>
void mix_passes(Mix& mix, Channel* const channels[], const Implementations& chosen)
{
    Destination& destination = mix.destination;
    for (;;) {
        if (!has_room_for_a_pass(destination, count) && !submit_destination_block(mix))
            return;
        if (chosen.run_fast_passes(destination, channels, count))
            continue;
        // Some channel is near the end of its buffer: one careful pass,
        // which reads the next block where one is needed.
        for (int i = 0; i < count; ++i)
            if (copy_frame(mix, *channels[i]) != frame_copied)
                return;
    }
}

// One channel: the destination is the channel byte for byte, so each block
// is written (or cloned, see Destination::clone_source) as it was read, a
// frame it cuts included, and only the finder's state goes on to the next
// block. A noise warning is due once its frame's noise byte is asked for;
// that of a frame the block cuts before it may wait for the next block, and
// never comes if the channel ends first.
void mix_one_channel(Mix& mix, Channel& channel, const Implementations& chosen)
{
    BlockStart start{0, false};
    while (refill_channel(channel, mix)) {
        const unsigned char* block = channel.buffer + channel.next;
        const std::size_t size = channel.end - channel.next;
        const BlockFrames found =
            chosen.find_frame_starts(block, size, start.frame_rest, channel.starts, channel.speculate,
                                     channel.finder_scratch);
        const BlockStart block_start = start;
        const std::uint64_t warnings = take_block_warnings(start, found);
        submit_write(mix, channel.writes[channel.slot], block, size, warnings, block_start);
        channel.next = channel.end;
        // Chosen after the first blocks: the rest is scanned on threads.
        if (mix.scan.scanners > 0) {
            scan_one_channel(mix, channel, start);
            return;
        }
    }
    mix.ended_inside_frame = start.frame_rest != 0;
}

}  // namespace

CopyFrameResult copy_frame(Mix& mix, Channel& source)
{
    Destination& destination = mix.destination;
    unsigned char control;
    mix.ended_inside_frame = false;
    if (!take_byte(source, mix, control, {0, false}))
        return stream_ended;
    // Where it ends from here on, it ends inside this frame.
    mix.ended_inside_frame = true;
    put_byte(destination, control);
    const bool noise = has_noise_field(control);
    // The bytes of the frame from the one taken next on, which begin the
    // next block should the buffered bytes be written before it; its
    // warning is due there until the noise byte is asked for.
    unsigned rest = static_cast<unsigned>(frame_length(control)) - 1;
    if (has_pair_field(control))
        for (std::size_t i = 0; i < pair_field_length; ++i, --rest)
            if (!copy_byte(mix, source, {rest, noise}))
                return stream_ended;
    if (noise) {
        // The warning belongs to the frame's announcement, so it stands even
        // when the noise byte turns out to be missing.
        ++destination.pending_warnings;
        if (!copy_byte(mix, source, {rest, false}))
            return stream_ended;
    }
    return frame_copied;
}

void mix_files(Mix& mix, const MixSetup& setup, FileHandle destination, const FileHandle channels[], int count)
{
    start_mix(mix, *setup.noise_sink, *setup.stop);
    start_destination(mix.destination, destination);
    Channel* mixed[max_channels];
    for (int i = 0; i < count; ++i) {
        start_channel(mix.channels[i], channels[i]);
        mixed[i] = &mix.channels[i];
    }
    // One channel that is a file: the destination is its bytes, whole, which
    // a file system that shares blocks clones instead of writing them.
    if (count == 1 && !mixed[0]->live) {
        mix.destination.clone_source = mixed[0]->file;
        mix.destination.discards = discards_writes(destination);
    }
    mix.scan.range = setup.scan_range;
    start_file_threads(mix, mixed, count, setup.thread_cap);
    const Implementations& chosen = chosen_implementations();
    switch (count) {
    case 1:
        mix_one_channel(mix, *mixed[0], chosen);
        break;
    case 2:
        mix_passes<2>(mix, mixed, chosen);
        break;
    default:
        mix_passes<3>(mix, mixed, chosen);
    }
    flush_destination(mix);
    stop_file_threads(mix);
}

}  // namespace tavjoin
