// The portable fast path of two and three channels.
#include "frame_passes.h"

#include "frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

// The lengths of the frames that could start at each buffered byte, worked
// out once per block: the fast path finds each next frame with one load at
// a fixed distance from the frame itself.
void work_out_lengths(Channel& channel)
{
    const unsigned char* bytes = channel.buffer;
    unsigned char* lengths = channel.buffer + table_offset;
    for (std::size_t i = channel.next, end = channel.end; i < end; ++i)
        lengths[i] = static_cast<unsigned char>(frame_length(bytes[i]));
    channel.table_end = channel.end;
}

// Each frame is copied as max_frame_length bytes, which is safe because
// steps_without_checks left room for that, and then only its own length
// counts: the surplus is overwritten by the next frame or lies beyond
// destination.used. Each channel is a chain of dependent loads (a frame's
// length tells where the next one is), but the channels' chains run side by
// side. Noise frames are told by their length, which is at hand, rather than
// by a load of the control byte.
static_assert(max_channels == 3, "the portable passes run two or three channels");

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
            std::size_t length = in[i][table_offset];
            std::memcpy(out, in[i], max_frame_length);
            noise_frames += is_noise_frame_length(length);
            in[i] += length;
            out += length;
        }
    }

    for (int i = 0; i < count; ++i)
        channels[i]->next = static_cast<std::size_t>(in[i] - channels[i]->buffer);
    destination.used = static_cast<std::size_t>(out - destination.buffer);
    destination.pending_warnings += noise_frames;
}

}  // namespace

std::size_t steps_without_checks(const Destination& destination, Channel* const channels[], int count,
                                 std::size_t step_length)
{
    std::size_t steps = (destination_buffer_size - destination.used) / (step_length * count);
    for (int i = 0; i < count; ++i)
        steps = std::min(steps, (channels[i]->table_end - channels[i]->next) / step_length);
    return steps;
}

bool run_frame_passes_portable(Destination& destination, Channel* const channels[], int count)
{
    for (int i = 0; i < count; ++i)
        if (channels[i]->table_end < channels[i]->end)
            work_out_lengths(*channels[i]);
    const std::size_t passes = steps_without_checks(destination, channels, count, max_frame_length);
    if (passes == 0)
        return false;
    if (count == 2)
        run_passes<2>(destination, channels, passes);
    else
        run_passes<3>(destination, channels, passes);
    return true;
}
