// Differential fuzzing of the mixer: the fast path and the careful path,
// over fake files with short reads and failing reads and writes, against
// the one-byte model; and the library's streaming mix of the same channels
// in pieces of sizes the input gives, against the model too. It is built with small buffers (TAVJOIN_SMALL_BUFFERS),
// so that every input crosses their ends many times. With one channel, the
// frame finder the mix runs is also checked on its own, on the channel
// repeated into a stream of 1.5 KiB: longer segments than the small buffers
// give it; and the mix runs twice, into a destination that writes and into
// one on a file system that shares blocks, which clones them (and fails a
// clone where a write would fail, undone, so that the write tells); a
// channel that is a file runs again, scanned on threads, into a destination
// that clones and into the null device.
//
// An input is read front to back; bytes past its end read as 0.
//   1 byte             channel count: 1 + (byte & 0x7F) % max_channels; with the top bit,
//                      the mixer runs its file threads (reads ahead, writes
//                      behind), else it performs each read and write at once
//   per channel, 5 bytes:
//     1 byte           segment length
//     1 byte           repeats: the channel is its segment 1 + byte times, up
//                      to a little over three channel buffers
//     1 byte           longest read: an index into read_sizes (byte & 0x3F);
//                      with the top bit, the channel is live (read only when
//                      its bytes are needed, as a pipe is), and with 0x40 too
//                      each of its reads would wait (the mixer writes what it
//                      mixed before each, inside a frame too)
//     2 bytes          failing read (little-endian): when the top bit is set,
//                      the read at offset (the other bits) % (length + 1) fails
//   2 bytes            failing write, the same way over the channels' total length
//   2 bytes            failing console, the same way over the length of all the
//                      warnings the channels would give
//   the rest           the channels' segments, one after the other; after
//                      them, the sizes of the streaming mix's pieces, 1 + byte
//                      each, taken in turn for the channels' bytes and the
//                      room as the stream asks for them (none: whole pieces)
//   the last byte      (read also as the rest) the scans of one channel: on
//                      2 + byte % 3 processors, in ranges of 1 + (byte / 3)
//                      % longest_scan_range bytes
#include "tavjoin.h"

#include "fake_mixing.h"
#include "frame.h"
#include "frame_starts.h"
#include "implementations.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavjoin {

namespace {

struct FuzzInput {
    const std::uint8_t* data;
    std::size_t size;

    std::uint32_t take(int bytes)
    {
        std::uint32_t value = 0;
        for (int i = 0; i < bytes; ++i) {
            std::uint32_t byte = size > 0 ? *data : 0;
            if (size > 0) {
                ++data;
                --size;
            }
            value |= byte << (8 * i);
        }
        return value;
    }
};

const std::size_t read_sizes[] = {
    SIZE_MAX, 1, 2, 3, 4, 5, 7, 8, 9, channel_buffer_size / 2 + 1, channel_buffer_size - 1, channel_buffer_size,
};

const std::size_t longest_channel = 3 * channel_buffer_size + max_frame_length;

// The offset of a failure from its two input bytes, or none.
std::size_t failure_offset(std::uint32_t bytes, std::size_t length)
{
    return bytes & 0x8000 ? (bytes & 0x7FFF) % (length + 1) : SIZE_MAX;
}

void fail(const char* what)
{
    std::fprintf(stderr, "mixer_fuzzer: %s\n", what);
    std::abort();
}

// Long enough for segments of several tiles of the vector finders, and for
// more than one piece of the AVX2 one (of 1280 bytes with small buffers).
const std::size_t finder_stream_length = 1536;

// The finder over the content repeated, from a byte that varies with it (so
// from every entry state), guessing and exactly, against the model.
void check_finder(const std::string& content)
{
    if (content.empty())
        return;
    std::string stream;
    while (stream.size() < finder_stream_length)
        stream += content;
    const std::size_t first = content.size() % 5;
    const std::size_t size = stream.size() - first;
    const ModelBlock expected = model_block(stream, first, size);
    std::vector<unsigned char> block(stream.begin() + static_cast<std::ptrdiff_t>(first), stream.end());
    block.resize(size + block_slack);
    std::vector<unsigned char> starts(start_bitmap_size(size));
    static FinderScratch scratch;
    for (bool speculate : {true, false}) {
        const BlockFrames found = chosen_implementations().find_frame_starts(block.data(), size, expected.entry_state,
                                                                             starts.data(), speculate, scratch);
        // Whole bytes at once: a loop over bits here would slow the fuzzer.
        const unsigned last_bits = (1u << size % 8) - 1;
        if (std::memcmp(starts.data(), expected.starts.data(), size / 8) != 0 ||
            ((starts[size / 8] ^ expected.starts[size / 8]) & last_bits) != 0)
            fail("the frame finder's starts differ from the model");
        if (found.exit_state != expected.exit_state || found.noise_frames != expected.noise_frames ||
            found.noise_warning_waits != expected.noise_warning_waits)
            fail("the frame finder's block differs from the model");
    }
}

enum class DestinationKind { writes, clones, discards };

// Mixes the channels into a destination that fails to write at fails_at
// (and clones, or discards, if told), a single channel scanned in ranges of
// scan_range where it is, and checks the run against the model.
void check_mix(std::vector<FakeFile>& channels, std::size_t fails_at, DestinationKind kind,
               std::size_t console_fails_at, const ModelRun& whole, std::size_t scan_range = longest_scan_range)
{
    for (FakeFile& channel : channels)
        channel.position = 0;
    FakeFile destination;
    destination.error = ENOSPC;
    destination.fails_at = fails_at;
    destination.clones = kind == DestinationKind::clones;
    destination.discards = kind == DestinationKind::discards;

    const int count = static_cast<int>(channels.size());
    FakeMix mix = mix_fake_files(channels, destination, console_fails_at, SIZE_MAX, scan_range);
    if (kind == DestinationKind::discards) {
        // The null device takes every byte and keeps none; it never fails.
        if (destination.offered != 0)
            fail("bytes were handed to the null device");
        destination.content = whole.destination;
    }

    // A destination that fails takes no more after the write that failed;
    // the warnings due are those the model gives when its write fails there.
    const bool write_failed = destination.fails_at < destination.offered;
    const ModelRun expected = write_failed ? model_of(channels, destination.fails_at) : whole;
    if (mix.write_error != (write_failed ? ENOSPC : 0))
        fail("the write error differs from what the destination did");
    if (destination.content != expected.destination)
        fail("the destination differs from the model");
    if (write_failed && destination.offered > whole.destination.size())
        fail("more bytes offered to the destination than the model mixes");
    const std::string all_warnings = warnings(expected.warnings);
    const bool console_failed = console_fails_at < all_warnings.size();
    if (mix.console != all_warnings.substr(0, console_fails_at))
        fail("the console differs from the model's warnings");
    if (mix.console_error != (console_failed ? EPIPE : 0))
        fail("the console error differs from what the console did");
    // Every byte offered to the destination was mixed before any read that
    // failed, so a failed write ends the mix first, and the model cut where
    // it failed reads nothing that fails.
    for (int i = 0; i < count; ++i)
        if (mix.read_errors[i] != (i == expected.failed_channel ? EIO : 0))
            fail("a read error differs from the model");
}

// The sizes of the streaming mix's pieces, over and over.
struct PieceSizes {
    const std::uint8_t* sizes;
    std::size_t count;
    std::size_t next_size = 0;

    std::size_t next()
    {
        return count == 0 ? SIZE_MAX : 1 + std::size_t{sizes[next_size++ % count]};
    }
};

// The streaming mix of the channels (each cut where its read would fail)
// in pieces, each in memory of its own, against the model: the mix, its
// warnings after every call that filled the room, and how it ended. One
// stream, reset for each input.
void check_stream(const std::vector<FakeFile>& files, PieceSizes sizes)
{
    static tavjoin_stream* const stream = tavjoin_stream_create(1);
    const int count = static_cast<int>(files.size());
    if (tavjoin_stream_reset(stream, count) != 0)
        fail("the stream's reset failed");
    std::vector<ModelChannel> model;
    for (const FakeFile& file : files)
        model.push_back({file.content.substr(0, file.fails_at)});
    const ModelRun expected = model_mix(model);

    std::vector<unsigned char> pieces[max_channels];
    tavjoin_in in[max_channels] = {};
    std::size_t handed[max_channels] = {};
    std::vector<unsigned char> room;
    tavjoin_out out{nullptr, 0, 0};
    std::string mix;
    for (std::size_t calls = 0;; ++calls) {
        if (calls > 8 * expected.destination.size() + 64)
            fail("the streaming mix does not end");
        const std::size_t given = out.pos;
        const std::size_t result = tavjoin_stream_mix(stream, &out, in);
        if (out.pos > given)
            mix.append(reinterpret_cast<const char*>(room.data()) + given, out.pos - given);
        if (result == TAVJOIN_DONE)
            break;
        if (result == TAVJOIN_NEEDS_ROOM) {
            if (out.pos != out.size)
                fail("the stream asks for room with room left");
            if (tavjoin_stream_warnings(stream) != model_mix(model, mix.size()).warnings)
                fail("the stream's warnings differ from the model's for the mix so far");
            room.assign(std::min(sizes.next(), expected.destination.size() + 1), 0);
            out = {room.data(), room.size(), 0};
            continue;
        }
        const std::size_t i = result - TAVJOIN_NEEDS_CHANNEL(0);
        if (i >= files.size() || in[i].pos != in[i].size)
            fail("the stream asks for what it does not need");
        const std::string& bytes = model[i].bytes;
        if (handed[i] == bytes.size()) {
            tavjoin_stream_end_channel(stream, static_cast<int>(i));
            continue;
        }
        const std::size_t size = std::min(sizes.next(), bytes.size() - handed[i]);
        pieces[i].assign(bytes.begin() + handed[i], bytes.begin() + handed[i] + size);
        in[i] = {pieces[i].data(), size, 0};
        handed[i] += size;
    }
    const tavjoin_ending ending = tavjoin_stream_ending(stream);
    if (mix != expected.destination)
        fail("the streaming mix differs from the model");
    if (tavjoin_stream_warnings(stream) != expected.warnings)
        fail("the streaming mix's warnings differ from the model");
    if (ending.channel != expected.ended_channel || (ending.inside_frame != 0) != expected.ended_inside_frame)
        fail("the streaming mix ends otherwise than the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input{data, size};
    const std::uint32_t scan_byte = size > 0 ? data[size - 1] : 0;
    const std::uint32_t count_byte = input.take(1);
    const int count = 1 + static_cast<int>((count_byte & 0x7F) % max_channels);
    fake_processors = count_byte & 0x80 ? 3 : 1;
    std::vector<FakeFile> channels(count);
    std::size_t segment_lengths[max_channels];
    std::size_t repeats[max_channels];
    std::uint32_t read_failures[max_channels];
    for (int i = 0; i < count; ++i) {
        segment_lengths[i] = input.take(1);
        repeats[i] = 1 + input.take(1);
        const std::uint32_t read_byte = input.take(1);
        channels[i].longest_read = read_sizes[(read_byte & 0x3F) % std::size(read_sizes)];
        channels[i].live = (read_byte & 0x80) != 0;
        channels[i].waits = (read_byte & 0xC0) == 0xC0;
        read_failures[i] = input.take(2);
    }
    const std::uint32_t write_failure = input.take(2);
    const std::uint32_t console_failure = input.take(2);

    std::size_t total_length = 0;
    for (int i = 0; i < count; ++i) {
        std::size_t length = std::min(segment_lengths[i], input.size);
        std::string segment(reinterpret_cast<const char*>(input.data), length);
        input.data += length;
        input.size -= length;
        for (std::size_t r = 0; r < repeats[i] && channels[i].content.size() < longest_channel; ++r)
            channels[i].content += segment;
        channels[i].fails_at = failure_offset(read_failures[i], channels[i].content.size());
        total_length += channels[i].content.size();
    }
    if (count == 1)
        check_finder(channels[0].content);
    check_stream(channels, {input.data, input.size});

    const std::size_t write_fails_at = failure_offset(write_failure, total_length);
    const ModelRun whole = model_of(channels);
    const std::size_t console_fails_at = failure_offset(console_failure, whole.warnings * noise_warning_length);
    check_mix(channels, write_fails_at, DestinationKind::writes, console_fails_at, whole);
    if (count == 1)
        check_mix(channels, write_fails_at, DestinationKind::clones, console_fails_at, whole);
    if (count == 1 && !channels[0].live) {
        const int processors = fake_processors;
        fake_processors = 2 + static_cast<int>(scan_byte % 3);
        const std::size_t range = 1 + scan_byte / 3 % longest_scan_range;
        check_mix(channels, write_fails_at, DestinationKind::clones, console_fails_at, whole, range);
        check_mix(channels, SIZE_MAX, DestinationKind::discards, console_fails_at, whole, range);
        fake_processors = processors;
    }
    return 0;
}

}  // namespace tavjoin
