// The portable fast path of two and three channels.
#include "frame_passes.h"

#include "frame.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavjoin {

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
// run_steps_without_checks left room for that, and then only its own length
// counts: the surplus is overwritten by the next frame or lies beyond
// destination.used. Each channel is a chain of dependent loads (a frame's
// length tells where the next one is), but the channels' chains run side by
// side. Noise frames are told by their length, which is at hand, rather than
// by a load of the control byte.
static_assert(max_channels == 3, "the portable passes run two or three channels");

template <int count>
void run_passes(Destination& destination, Channel* const channels[], std::size_t passes)
{
    PassCursors<count> cursors = begin_passes<count>(destination, channels);
    for (; passes > 0; --passes) {
        for (int i = 0; i < count; ++i) {
            std::size_t length = cursors.in[i][table_offset];
            std::memcpy(cursors.out, cursors.in[i], max_frame_length);
            cursors.noise_frames += is_noise_frame_length(length);
            cursors.in[i] += length;
            cursors.out += length;
        }
    }
    end_passes(cursors, destination, channels);
}

}  // namespace

bool run_steps_without_checks(Destination& destination, Channel* const channels[], int count,
                              std::size_t step_length,
                              void (*run_two)(Destination&, Channel* const[], std::size_t steps),
                              void (*run_three)(Destination&, Channel* const[], std::size_t steps))
{
    std::size_t steps = (destination.capacity - destination.used) / (step_length * count);
    for (int i = 0; i < count; ++i)
        steps = std::min(steps, (channels[i]->table_end - channels[i]->next) / step_length);
    if (steps == 0)
        return false;
    (count == 2 ? run_two : run_three)(destination, channels, steps);
    return true;
}

bool run_frame_passes_portable(Destination& destination, Channel* const channels[], int count)
{
    for (int i = 0; i < count; ++i)
        if (channels[i]->table_end < channels[i]->end)
            work_out_lengths(*channels[i]);
    return run_steps_without_checks(destination, channels, count, max_frame_length, run_passes<2>, run_passes<3>);
}

}  // namespace tavjoin
