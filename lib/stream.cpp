// The streaming mix over memory: the C API of tavjoin.h, over the mixing
// core's frame finders and fast passes.
//
// One channel: the mix is the channel itself, so a call copies what the
// input and the room allow at once, and the chosen frame finder counts the
// warnings of the bytes copied, in place in the caller's piece; what the
// copy's end cuts of a frame is carried to the next call as the finder's
// state, as the tool writes a block of one channel as it was read.
//
// Two and three channels: the fast passes find each frame's entry in a table
// at a fixed distance from the frame's bytes, which the caller's memory has
// no room for. Each channel's bytes are taken into the first slot of a
// Channel, where the table is worked out as in the tool; the slot is also
// what carries a frame that a piece cuts. The passes write straight into the
// caller's room. Where a channel is within a step of its slot's end, or the
// room within a pass of its end, a careful path copies one frame at a time,
// and of a frame what the piece and the room hold.
#include "tavjoin.h"

#include "api_errors.h"
#include "frame.h"
#include "frame_starts.h"
#include "implementations.h"
#include "mix_state.h"

#include <algorithm>
#include <cstring>
#include <new>

struct tavjoin_stream {
    int channel_count;
    // Chosen as the mix begins: the table one worked out is not another's.
    const tavjoin::Implementations* implementations;
    bool channel_ended[tavjoin::max_channels];  // no bytes will come but those in its input
    tavjoin_ending ending;
    unsigned long long warnings;
    // One channel: where its next byte lies among the frames.
    tavjoin::BlockStart next_start;
    // Two and three channels: whose frame is next, how many of its bytes
    // are still to be copied (0: it is not begun), and whether it warns.
    int turn;
    unsigned frame_left;
    bool frame_noise;
    // The caller's room, as the fast passes take it.
    tavjoin::Destination destination;
    // One channel: its finder's bitmap, scratch and hint; two and three:
    // their bytes and tables, in the first slot.
    tavjoin::Channel channels[tavjoin::max_channels];
};

namespace tavjoin {

namespace {

bool channel_count_fits(int count)
{
    return count >= 1 && count <= max_channels;
}

void begin_mix(tavjoin_stream& stream, int channel_count)
{
    stream.channel_count = channel_count;
    stream.implementations = &chosen_implementations();
    stream.ending = {-1, 0};
    stream.warnings = 0;
    stream.next_start = {0, false};
    stream.turn = 0;
    stream.frame_left = 0;
    stream.frame_noise = false;
    for (int i = 0; i < max_channels; ++i) {
        Channel& channel = stream.channels[i];
        stream.channel_ended[i] = false;
        channel.buffer = channel.slots[0];
        channel.next = 0;
        channel.end = 0;
        channel.table_end = 0;
        channel.speculate = true;
    }
}

tavjoin_error buffer_error(const void* bytes, std::size_t size, std::size_t pos)
{
    if (bytes == nullptr && size > 0)
        return TAVJOIN_ERROR_NULL_ARGUMENT;
    return pos > size ? TAVJOIN_ERROR_POSITION : TAVJOIN_ERROR_NONE;
}

tavjoin_error mix_arguments_error(const tavjoin_stream* stream, const tavjoin_out* out, const tavjoin_in* in)
{
    if (stream == nullptr || out == nullptr || in == nullptr)
        return TAVJOIN_ERROR_NULL_ARGUMENT;
    tavjoin_error error = buffer_error(out->dst, out->size, out->pos);
    for (int i = 0; i < stream->channel_count && error == TAVJOIN_ERROR_NONE; ++i)
        error = buffer_error(in[i].src, in[i].size, in[i].pos);
    return error;
}

std::size_t end_mix(tavjoin_stream& stream, int channel, bool inside_frame)
{
    stream.ending = {channel, inside_frame ? 1 : 0};
    return TAVJOIN_DONE;
}

const unsigned char* next_in(const tavjoin_in& in)
{
    return static_cast<const unsigned char*>(in.src) + in.pos;
}

unsigned char* next_out(const tavjoin_out& out)
{
    return static_cast<unsigned char*>(out.dst) + out.pos;
}

using FrameFinder = BlockFrames (*)(const unsigned char* block, std::size_t size, unsigned entry_state,
                                    unsigned char* starts, bool& speculate, FinderScratch& scratch);

// Short blocks are found exactly where the finder does that faster than
// it guesses (exact_below): a short block's segments are short, and the
// guess's repairs cost more there.
void count_block_warnings(tavjoin_stream& stream, FrameFinder find, const unsigned char* block, std::size_t size)
{
    if (size == 0)
        return;
    Channel& channel = stream.channels[0];
    bool exactly = false;
    bool& speculate = size >= stream.implementations->exact_below ? channel.speculate : exactly;
    const BlockFrames found =
        find(block, size, stream.next_start.frame_rest, channel.starts, speculate, channel.finder_scratch);
    stream.warnings += take_block_warnings(stream.next_start, found);
}

// The warnings of size bytes of the one channel that are now in the mix;
// the piece holds readable bytes from the first. The chosen finder may read
// block_slack bytes past its block: it takes the bytes that have that many
// after them in the piece, and the portable one, which reads none past, the
// few at the piece's end.
void count_warnings(tavjoin_stream& stream, const unsigned char* bytes, std::size_t size, std::size_t readable)
{
    while (size > 0) {
        const std::size_t block = std::min(size, channel_buffer_size);
        const std::size_t fast = readable > block_slack ? std::min(block, readable - block_slack) : 0;
        count_block_warnings(stream, stream.implementations->find_frame_starts, bytes, fast);
        count_block_warnings(stream, find_frame_starts_portable, bytes + fast, block - fast);
        bytes += block;
        size -= block;
        readable -= block;
    }
}

std::size_t mix_one_channel(tavjoin_stream& stream, tavjoin_out& out, tavjoin_in& in)
{
    for (;;) {
        const std::size_t left = in.size - in.pos;
        if (left == 0)
            return stream.channel_ended[0] ? end_mix(stream, 0, stream.next_start.frame_rest != 0)
                                           : TAVJOIN_NEEDS_CHANNEL(0);
        if (out.pos == out.size)
            return TAVJOIN_NEEDS_ROOM;
        const std::size_t size = std::min(left, out.size - out.pos);
        std::memcpy(next_out(out), next_in(in), size);
        count_warnings(stream, next_in(in), size, left);
        in.pos += size;
        out.pos += size;
    }
}

// A channel's slot takes the caller's next bytes once fewer than this many
// are left in it: the longest step of any fast path (four frames of the
// longest length), so that a fast path that stops for a channel finds it
// refilled, and few enough that moving them to the slot's front costs next
// to nothing.
constexpr std::size_t refill_below = 4 * max_frame_length;
static_assert(refill_below < channel_buffer_size);

void refill_slot(Channel& channel, tavjoin_in& in)
{
    const std::size_t kept = channel.end - channel.next;
    std::memmove(channel.buffer, channel.buffer + channel.next, kept);
    const std::size_t size = std::min(in.size - in.pos, channel_buffer_size - kept);
    std::memcpy(channel.buffer + kept, next_in(in), size);
    in.pos += size;
    channel.next = 0;
    channel.end = kept + size;
    // The table's last entries looked past the old end.
    channel.table_end = 0;
}

// Asked before every careful frame: inline, the refill itself apart.
inline void take_input(Channel& channel, tavjoin_in& in)
{
    if (channel.end - channel.next < refill_below && in.pos != in.size)
        refill_slot(channel, in);
}

bool run_fast_passes(tavjoin_stream& stream, tavjoin_out& out)
{
    Destination& destination = stream.destination;
    destination.buffer = next_out(out);
    destination.capacity = out.size - out.pos;
    destination.used = 0;
    destination.pending_warnings = 0;
    Channel* channels[max_channels];
    for (int i = 0; i < stream.channel_count; ++i)
        channels[i] = &stream.channels[i];
    const bool ran = stream.implementations->run_fast_passes(destination, channels, stream.channel_count);
    out.pos += destination.used;
    stream.warnings += destination.pending_warnings;
    return ran;
}

// What finish_pass gives once the pass is whole: never a result of the API.
constexpr std::size_t pass_finished = TAVJOIN_NEEDS_CHANNEL(max_channels);

// The careful path: the rest of the pass under way, frame by frame from the
// channel whose turn it is, each frame as far as the slot and the room hold
// it. Gives pass_finished, or why it stopped. The state is kept in locals
// meanwhile: the stores of bytes could change any field of the stream, which
// would then be loaded again after each.
std::size_t finish_pass(tavjoin_stream& stream, tavjoin_out& out, tavjoin_in in[])
{
    const int count = stream.channel_count;
    int turn = stream.turn;
    unsigned frame_left = stream.frame_left;
    bool noise = stream.frame_noise;
    unsigned long long warnings = stream.warnings;
    unsigned char* const room = static_cast<unsigned char*>(out.dst);
    const std::size_t room_size = out.size;
    std::size_t out_pos = out.pos;
    std::size_t result = pass_finished;
    do {
        Channel& channel = stream.channels[turn];
        take_input(channel, in[turn]);
        const unsigned char* const bytes = channel.buffer;
        const std::size_t next = channel.next;
        if (next == channel.end) {
            result = stream.channel_ended[turn] ? end_mix(stream, turn, frame_left != 0) : TAVJOIN_NEEDS_CHANNEL(turn);
            break;
        }
        if (out_pos == room_size) {
            result = TAVJOIN_NEEDS_ROOM;
            break;
        }
        if (frame_left == 0) {
            frame_left = static_cast<unsigned>(frame_length(bytes[next]));
            noise = has_noise_field(bytes[next]);
        }
        const std::size_t size = std::min({std::size_t{frame_left}, channel.end - next, room_size - out_pos});
        // At most a frame: a call of memcpy would cost more than the copy.
        for (std::size_t i = 0; i < size; ++i)
            room[out_pos + i] = bytes[next + i];
        channel.next = next + size;
        out_pos += size;
        const unsigned left = frame_left - static_cast<unsigned>(size);
        // A frame warns once the byte before its noise byte is out.
        if (noise && frame_left > 1 && left <= 1)
            ++warnings;
        frame_left = left;
        if (left == 0)
            turn = (turn + 1) % count;
    } while (turn != 0 || frame_left != 0);
    stream.turn = turn;
    stream.frame_left = frame_left;
    stream.frame_noise = noise;
    stream.warnings = warnings;
    out.pos = out_pos;
    return result;
}

// Whether the fast passes could run a step: each channel has one kept,
// and the room is a pass of them. Near the end of a piece or of the room
// the careful path goes pass by pass, and asking the fast path between two
// would cost more than the pass.
bool fast_step_fits(const tavjoin_stream& stream, const tavjoin_out& out)
{
    const int count = stream.channel_count;
    for (int i = 0; i < count; ++i)
        if (stream.channels[i].end - stream.channels[i].next < refill_below)
            return false;
    return out.size - out.pos >= refill_below * count;
}

std::size_t mix_channels(tavjoin_stream& stream, tavjoin_out& out, tavjoin_in in[])
{
    for (;;) {
        if (stream.turn == 0 && stream.frame_left == 0) {
            for (int i = 0; i < stream.channel_count; ++i)
                take_input(stream.channels[i], in[i]);
            if (fast_step_fits(stream, out) && run_fast_passes(stream, out))
                continue;
        }
        if (const std::size_t result = finish_pass(stream, out, in); result != pass_finished)
            return result;
    }
}

}  // namespace

}  // namespace tavjoin

using namespace tavjoin;

unsigned tavjoin_version_number(void)
{
    return TAVJOIN_VERSION_NUMBER;
}

const char* tavjoin_version_string(void)
{
    return TAVJOIN_VERSION_STRING;
}

unsigned tavjoin_is_error(size_t result)
{
    return result > error_result(TAVJOIN_ERROR_MAX_CODE);
}

tavjoin_error tavjoin_error_code(size_t result)
{
    return tavjoin_is_error(result) ? static_cast<tavjoin_error>(std::size_t{0} - result) : TAVJOIN_ERROR_NONE;
}

const char* tavjoin_error_name(size_t result)
{
    switch (tavjoin_error_code(result)) {
    case TAVJOIN_ERROR_NULL_ARGUMENT:
        return "NULL stream or buffer";
    case TAVJOIN_ERROR_CHANNEL_COUNT:
        return "channel count not 1, 2 or 3";
    case TAVJOIN_ERROR_CHANNEL_INDEX:
        return "channel index out of range";
    case TAVJOIN_ERROR_POSITION:
        return "buffer position past its size";
    case TAVJOIN_ERROR_READ:
        return "read of a channel failed";
    case TAVJOIN_ERROR_WRITE:
        return "write of the destination failed";
    case TAVJOIN_ERROR_NO_FILE:
        return "no open file";
    case TAVJOIN_ERROR_THREAD_COUNT:
        return "thread count below TAVJOIN_THREADS_AUTO";
    case TAVJOIN_ERROR_NONE:
    case TAVJOIN_ERROR_MAX_CODE:
        break;
    }
    return "no error";
}

tavjoin_stream* tavjoin_stream_create(int channel_count)
{
    if (!channel_count_fits(channel_count))
        return nullptr;
    // Not value-initialised: the slots are touched only as bytes come.
    tavjoin_stream* stream = new (std::nothrow) tavjoin_stream;
    if (stream != nullptr)
        begin_mix(*stream, channel_count);
    return stream;
}

void tavjoin_stream_free(tavjoin_stream* stream)
{
    delete stream;
}

size_t tavjoin_stream_reset(tavjoin_stream* stream, int channel_count)
{
    if (stream == nullptr)
        return error_result(TAVJOIN_ERROR_NULL_ARGUMENT);
    if (!channel_count_fits(channel_count))
        return error_result(TAVJOIN_ERROR_CHANNEL_COUNT);
    begin_mix(*stream, channel_count);
    return 0;
}

size_t tavjoin_stream_end_channel(tavjoin_stream* stream, int channel)
{
    if (stream == nullptr)
        return error_result(TAVJOIN_ERROR_NULL_ARGUMENT);
    if (channel < 0 || channel >= stream->channel_count)
        return error_result(TAVJOIN_ERROR_CHANNEL_INDEX);
    stream->channel_ended[channel] = true;
    return 0;
}

size_t tavjoin_stream_mix(tavjoin_stream* stream, tavjoin_out* out, tavjoin_in* in)
{
    if (const tavjoin_error error = mix_arguments_error(stream, out, in); error != TAVJOIN_ERROR_NONE)
        return error_result(error);
    if (stream->ending.channel >= 0)
        return TAVJOIN_DONE;
    return stream->channel_count == 1 ? mix_one_channel(*stream, *out, in[0]) : mix_channels(*stream, *out, in);
}

unsigned long long tavjoin_stream_warnings(const tavjoin_stream* stream)
{
    return stream == nullptr ? 0 : stream->warnings;
}

tavjoin_ending tavjoin_stream_ending(const tavjoin_stream* stream)
{
    return stream == nullptr ? tavjoin_ending{-1, 0} : stream->ending;
}
