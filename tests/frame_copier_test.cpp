#include "console_warnings.h"
#include "fake_mixing.h"
#include "frame.h"
#include "implementations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <vector>

namespace tavjoin {

using namespace std::string_literals;

namespace {

const std::size_t unlimited = std::numeric_limits<std::size_t>::max();

// Runs the check with each of the implementations of the fast paths in
// turn, each from the start of the inputs.
template <typename Check>
void with_implementations(std::vector<FakeFile>& inputs, std::span<const Implementations> implementations,
                          Check check)
{
    for (const Implementations& implementation : implementations) {
        SCOPED_TRACE(implementation.name);
        choose_implementations(implementation);
        for (FakeFile& input : inputs)
            input.position = 0;
        check();
    }
    choose_implementations(usable_implementations().front());
}

// The mixer's destination, warnings and read errors against the model's,
// with every implementation of the fast paths that this processor runs
// unless told which.
void expect_model_result(std::vector<FakeFile>& inputs,
                         std::span<const Implementations> implementations = usable_implementations())
{
    ModelRun expected = model_of(inputs);
    with_implementations(inputs, implementations, [&] {
        FakeFile output;
        FakeMix mix = mix_fake_files(inputs, output);
        ASSERT_EQ(output.content.size(), expected.destination.size());
        EXPECT_TRUE(output.content == expected.destination) << "destination differs from the model";
        EXPECT_TRUE(mix.console == warnings(expected.warnings))
            << mix.console.size() / noise_warning_length << " warnings, not " << expected.warnings;
        EXPECT_EQ(mix.write_error, 0);
        for (std::size_t i = 0; i < inputs.size(); ++i)
            EXPECT_EQ(mix.read_errors[i], static_cast<int>(i) == expected.failed_channel ? EIO : 0)
                << "channel " << i + 1;
    });
}

struct FrameCase {
    std::string input;
    std::string copied;
    CopyFrameResult result;
    std::uint64_t warnings;
};

// Whole frames are followed by one more frame, "\x07", which the next copy
// must find where the first one stopped.
const FrameCase frame_cases[] = {
    {"", "", stream_ended, 0},
    {"\x00\x07"s, "\x00"s, frame_copied, 0},
    {"\x1F\x07", "\x1F", frame_copied, 0},
    {"\x80\x07", "\x80", frame_copied, 0},
    {"\x9F\x07", "\x9F", frame_copied, 0},
    {"\x20\x41\x42\x07", "\x20\x41\x42", frame_copied, 0},
    {"\x40\x4E\x07", "\x40\x4E", frame_copied, 1},
    {"\x60\x41\x42\x4E\x07", "\x60\x41\x42\x4E", frame_copied, 1},
    {"\xE0\x41\x42\x4E\x07", "\xE0\x41\x42\x4E", frame_copied, 1},
    {"\x20", "\x20", stream_ended, 0},
    {"\x20\x41", "\x20\x41", stream_ended, 0},
    {"\x40", "\x40", stream_ended, 1},
    {"\x60\x41", "\x60\x41", stream_ended, 0},
    {"\x60\x41\x42", "\x60\x41\x42", stream_ended, 1},
};

TEST(CopyFrame, CopiesTheFrameItsControlByteAnnounces)
{
    static Mix mix;
    Channel& channel = mix.channels[0];
    for (const FrameCase& frame : frame_cases) {
        for (std::size_t longest_read : {unlimited, std::size_t{1}}) {
            SCOPED_TRACE(testing::PrintToString(frame.input) + " read by " + std::to_string(longest_read));
            FakeFile input{frame.input};
            input.longest_read = longest_read;
            FakeFile output;
            fake_console = {};
            ConsoleWarnings console = console_warnings();
            StopFlag no_stop = stop_flag();
            start_mix(mix, console, no_stop);
            start_channel(channel, handle_of(input));
            start_destination(mix.destination, handle_of(output));

            EXPECT_EQ(copy_frame(mix, channel), frame.result);
            if (frame.result == frame_copied) {
                EXPECT_EQ(copy_frame(mix, channel), frame_copied);
            }
            flush_destination(mix);

            std::string expected = frame.copied + (frame.result == frame_copied ? "\x07" : "");
            EXPECT_EQ(output.content, expected);
            EXPECT_EQ(fake_console.content, warnings(frame.warnings));
            EXPECT_EQ(channel.read_error, 0);
        }
    }
}

struct InterleaveCase {
    const char* name;
    std::vector<std::string> inputs;
    std::string mixed;
};

// Frames are spelt with pair and noise bytes that tell their channel.
const InterleaveCase interleave_cases[] = {
    {"longer first channel", {"\x01\x21\x31\x31\x02", "\x41\x4E"}, "\x01\x41\x4E\x21\x31\x31"},
    {"longer second channel", {"\x01\x02", "\x21\x32\x32\x03\x04\x05\x06"}, "\x01\x21\x32\x32\x02\x03"},
    {"three of three",
     {"\x01\x02\x03", "\x11\x12\x13", "\x61\x31\x31\x4E\x02\x03"},
     "\x01\x11\x61\x31\x31\x4E\x02\x12\x02\x03\x13\x03"},
    {"third channel ends mid-pass", {"\x01\x02", "\x11\x12", "\x1F"}, "\x01\x11\x1F\x02\x12"},
    {"second channel cut inside a frame", {"\x01\x02", "\x20\x05"}, "\x01\x20\x05"},
    {"empty first channel", {"", "\x01"}, ""},
    {"one channel", {"\x01\x40\x4E\x20\x31"}, "\x01\x40\x4E\x20\x31"},
};

TEST(MixChannels, InterleavesFramesUntilTheFirstChannelEnds)
{
    for (const InterleaveCase& test : interleave_cases) {
        SCOPED_TRACE(test.name);
        std::vector<FakeFile> inputs;
        for (const std::string& bytes : test.inputs)
            inputs.push_back({bytes});
        FakeFile output;
        mix_fake_files(inputs, output);
        EXPECT_EQ(output.content, test.mixed);
        EXPECT_EQ(model_of(inputs).destination, test.mixed) << "the model itself is off";
    }
}

TEST(MixChannels, PrintsOneWarningPerNoiseFrameInEveryChannel)
{
    std::vector<FakeFile> inputs{{"\x40\x01\x00"s}, {"\x00\x60\x01\x02\x03"s}, {"\xC0\x01\x40\x01"s}};
    FakeFile output;
    EXPECT_EQ(mix_fake_files(inputs, output).console, warnings(4));
}

// Streams that cross the buffers' ends at every offset that matters, read
// in blocks of many sizes, with one to three channels that end at
// different points: the fast path and the careful path both against the model.
TEST(MixChannels, MatchesTheModelOnStreamsLongerThanTheBuffers)
{
    const std::size_t block = channel_buffer_size;
    const std::vector<std::vector<std::size_t>> length_sets = {
        {block - 1},
        {block, block + 1},
        {2 * block + 3, block - 2, 3 * block},
        {3 * block + 1, 3 * block, 3 * block + 2},
        {destination_buffer_size + 5, destination_buffer_size - 1},
    };
    std::uint32_t seed = 1;
    for (const auto& lengths : length_sets) {
        for (std::size_t longest_read : {unlimited, block - 1, std::size_t{4093}, std::size_t{3}}) {
            for (bool with_noise : {true, false}) {
                SCOPED_TRACE(testing::PrintToString(lengths) + " read by " + std::to_string(longest_read) +
                             (with_noise ? " with noise" : " without noise"));
                std::vector<FakeFile> inputs;
                for (std::size_t length : lengths) {
                    inputs.push_back({random_stream(length, seed++, with_noise)});
                    inputs.back().longest_read = longest_read;
                }
                expect_model_result(inputs);
            }
        }
    }
}

// A stream of one-byte frames with a four-byte frame across every end of a
// block as the file is read, cut after one, two or three of its bytes.
std::string cut_at_every_block_end(std::size_t length)
{
    std::string bytes(length, '\x00');
    std::size_t cut = 1;
    for (std::size_t end = channel_buffer_size; end + 3 < length; end += channel_buffer_size) {
        bytes.replace(end - cut, 4, "\x60\x01\x02\x03");
        cut = cut % 3 + 1;
    }
    return bytes;
}

// Every kind of stream the fast paths treat differently (random frames,
// frames all alike, frames that never resynchronise a walk begun inside
// one, a frame cut by every block), through one, two and three channels
// that end at different points, read whole and in short reads.
TEST(MixChannels, MatchesTheModelOnEveryKindOfStream)
{
    const std::size_t length = 3 * channel_buffer_size + 5;
    struct StreamKind {
        const char* name;
        std::string (*make)(std::size_t length, std::uint32_t seed);
    };
    const StreamKind kinds[] = {
        {"random", [](std::size_t n, std::uint32_t seed) { return random_stream(n, seed); }},
        {"all 0x00", [](std::size_t n, std::uint32_t) { return std::string(n, '\x00'); }},
        {"all 0x20", [](std::size_t n, std::uint32_t) { return std::string(n, '\x20'); }},
        {"all 0x60", [](std::size_t n, std::uint32_t) { return std::string(n, '\x60'); }},
        {"periodic", [](std::size_t n, std::uint32_t) { return repeated("\x40\x41\x20\x21\x22\x00", n); }},
        {"never resynchronising", never_resynchronising_stream},
        {"cut at every block end", [](std::size_t n, std::uint32_t) { return cut_at_every_block_end(n); }},
    };
    std::uint32_t seed = 300;
    for (const StreamKind& kind : kinds) {
        for (int count = 1; count <= max_channels; ++count) {
            for (std::size_t longest_read : {unlimited, channel_buffer_size - 1, std::size_t{7}}) {
                SCOPED_TRACE(std::string(kind.name) + ", " + std::to_string(count) + " channels, read by " +
                             std::to_string(longest_read));
                std::vector<FakeFile> inputs;
                for (int i = 0; i < count; ++i) {
                    inputs.push_back({kind.make(length - 2 * static_cast<std::size_t>(i), seed++)});
                    inputs.back().longest_read = longest_read;
                }
                expect_model_result(inputs);
            }
        }
    }
}

// A failed read is never the end of a channel: the mixing stops there,
// keeps what was copied before it, and the error stays with the channel.
TEST(MixChannels, StopsAtAFailedReadAndKeepsItsError)
{
    const std::size_t block = channel_buffer_size;
    struct ReadFailure {
        std::size_t channel;
        std::size_t offset;
    };
    const ReadFailure failures[] = {
        {0, 0}, {0, 1}, {1, 2}, {2, 5}, {0, block}, {1, block + 1}, {2, 2 * block - 1}, {0, 2 * block + 2},
    };
    std::uint32_t seed = 100;
    for (const ReadFailure& failure : failures) {
        for (std::size_t longest_read : {unlimited, std::size_t{1000}}) {
            SCOPED_TRACE("channel " + std::to_string(failure.channel + 1) + " fails at " +
                         std::to_string(failure.offset) + " read by " + std::to_string(longest_read));
            std::vector<FakeFile> inputs;
            for (int i = 0; i < max_channels; ++i) {
                inputs.push_back({random_stream(3 * block, seed++)});
                inputs.back().longest_read = longest_read;
            }
            inputs[failure.channel].fails_at = failure.offset;
            expect_model_result(inputs);
        }
    }
}

// The warnings that come with a failed write are exactly those the model
// gives when its write fails at the same byte: those of the frames whose
// byte before the noise byte the destination took (a noise control byte
// whose noise byte it never took among them). A read that failed behind it
// is as if never made: the failed write ended the mix.
void expect_model_result_of_failed_write(std::vector<FakeFile>& inputs, std::size_t fails_at,
                                         std::chrono::milliseconds write_time = {},
                                         std::span<const Implementations> implementations = usable_implementations())
{
    with_implementations(inputs, implementations, [&] {
        FakeFile output;
        output.error = ENOSPC;
        output.fails_at = fails_at;
        output.write_time = write_time;
        FakeMix mix = mix_fake_files(inputs, output);

        ASSERT_GT(output.offered, fails_at);
        ModelRun expected = model_of(inputs, fails_at);
        EXPECT_EQ(mix.write_error, ENOSPC);
        EXPECT_TRUE(output.content == expected.destination);
        for (const FakeFile& input : inputs)
            EXPECT_LT(input.position, input.content.size()) << "mixing went on after the failure";
        EXPECT_TRUE(mix.console == warnings(expected.warnings))
            << mix.console.size() / noise_warning_length << " warnings, not " << expected.warnings;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            EXPECT_EQ(mix.read_errors[i], 0) << "a read behind the failed write counted, channel " << i + 1;
    });
}

// Blocks with noise frames and blocks without, whose writes hand nothing to
// the console: a write of either that fails stops the mix.
TEST(MixChannels, StopsAtAFailedWriteAndKeepsWhatWasWritten)
{
    const std::size_t block = destination_buffer_size;
    std::uint32_t seed = 200;
    for (bool with_noise : {true, false}) {
        for (std::size_t fails_at : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 7, 3 * block}) {
            SCOPED_TRACE("destination fails at " + std::to_string(fails_at) +
                         (with_noise ? " with noise" : " without noise"));
            std::vector<FakeFile> inputs;
            for (int i = 0; i < 2; ++i)
                inputs.push_back({random_stream(4 * block, seed++, with_noise)});
            expect_model_result_of_failed_write(inputs, fails_at);
        }
    }
}

// Sets what usable_processors gives for the scope.
struct FakeProcessors {
    explicit FakeProcessors(int count) { fake_processors = count; }
    ~FakeProcessors() { fake_processors = 1; }
};

// Where a write should fail to tell the warnings of the bytes written from
// those of the bytes offered: at the start, and around the first noise
// frame from each anchor on (before its control byte, after it, inside its
// pair field, before its noise byte) in the whole mix.
std::vector<std::size_t> cuts_around_noise_frames(const std::string& mixed, const std::vector<std::size_t>& anchors)
{
    std::vector<std::size_t> cuts{0};
    const std::vector<bool> starts = model_frame_starts(mixed);
    for (std::size_t anchor : anchors) {
        std::size_t at = anchor;
        while (at < mixed.size() && !(starts[at] && has_noise_field(static_cast<unsigned char>(mixed[at]))))
            ++at;
        const std::size_t length = frame_length(static_cast<unsigned char>(mixed[at]));
        for (std::size_t cut = at; cut < at + length && cut < mixed.size(); ++cut)
            cuts.push_back(cut);
    }
    return cuts;
}

// A write that fails part-way, with and without the file threads, on one,
// two and three channels: one channel writes each block as it was read,
// beginning inside a frame (the stream that cuts a noise frame at every
// block end), two and three a destination block at a time; live channels
// whose reads would wait make the mixer write before each read, cutting
// the destination inside frames too. Against the model cut at that byte.
TEST(MixChannels, WarnsOfTheFramesAFailedWriteLeftAndNoMore)
{
    const std::size_t block = channel_buffer_size;
    struct FailedWriteCase {
        const char* name;
        int count;
        bool cut_frames;  // one channel: a noise frame across every block end
        std::size_t longest_read;
        bool waits;       // live channels whose reads would wait
        std::vector<std::size_t> anchors;
    };
    const FailedWriteCase cases[] = {
        {"one channel", 1, false, unlimited, false, {block - 3, 2 * block + 1}},
        {"one channel cut at every block end", 1, true, unlimited, false, {block - 3, 2 * block - 3, 3 * block - 3}},
        {"one channel read short", 1, false, 4093, false, {4093 - 2, block}},
        {"two channels", 2, false, unlimited, false, {destination_buffer_size - 3, destination_buffer_size + 9}},
        {"three channels", 3, false, unlimited, false, {destination_buffer_size - 2, 2 * destination_buffer_size - 1}},
        {"two live channels written before each read", 2, false, 3, true, {5, 11, 17, 40}},
        {"three live channels written before each read", 3, false, 2, true, {4, 9, 21, 33}},
    };
    const std::span<const Implementations> chosen = usable_implementations().first(1);
    std::uint32_t seed = 700;
    for (const FailedWriteCase& test : cases) {
        std::vector<FakeFile> inputs;
        for (int i = 0; i < test.count; ++i) {
            const std::size_t length = test.waits ? 3000 : 8 * block + static_cast<std::size_t>(i);
            inputs.push_back({test.cut_frames ? cut_at_every_block_end(length) : random_stream(length, seed++)});
            inputs.back().longest_read = test.longest_read;
            inputs.back().live = test.waits;
            inputs.back().waits = test.waits;
        }
        const std::string mixed = model_of(inputs).destination;
        for (int processors : {1, 3}) {
            FakeProcessors usable(processors);
            for (std::size_t fails_at : cuts_around_noise_frames(mixed, test.anchors)) {
                SCOPED_TRACE(std::string(test.name) + ", " + std::to_string(processors) +
                             " processors, destination fails at " + std::to_string(fails_at));
                expect_model_result_of_failed_write(inputs, fails_at, {},
                                                    test.count == 1 ? usable_implementations() : chosen);
            }
        }
    }
}

// The mixer with its file threads, reading ahead and writing behind, and
// with live channels, read only when their bytes are needed: one to three
// channels, whole and failing at a read or a write in the middle of the
// queues, give what the model gives. The file layer is what differs here:
// the chosen implementation of the fast paths alone runs two and three
// channels (every one runs in the tests above), or the many threads' runs
// take too long on a busy machine; one channel, whose threads depend on the
// finder, runs with each.
TEST(MixChannels, MatchesTheModelWithTheFileThreadsAndLiveChannels)
{
    const std::span<const Implementations> chosen = usable_implementations().first(1);
    const std::size_t block = channel_buffer_size;
    std::uint32_t seed = 400;
    for (int processors : {3, 2, 1}) {
        FakeProcessors usable(processors);
        for (bool live : {false, true}) {
            for (int count = 1; count <= max_channels; ++count) {
                for (std::size_t longest_read : {unlimited, std::size_t{4093}}) {
                    SCOPED_TRACE(std::to_string(processors) + " processors, " + std::to_string(count) +
                                 (live ? " live" : "") + " channels read by " + std::to_string(longest_read));
                    const std::span<const Implementations> implementations =
                        count == 1 ? usable_implementations() : chosen;
                    std::vector<FakeFile> inputs;
                    for (int i = 0; i < count; ++i) {
                        inputs.push_back({random_stream(5 * block + 3 * static_cast<std::size_t>(i), seed++)});
                        inputs.back().longest_read = longest_read;
                        inputs.back().live = live;
                    }
                    expect_model_result(inputs, implementations);

                    for (FakeFile& input : inputs)
                        input.position = 0;
                    inputs.back().fails_at = 3 * block + 1;
                    expect_model_result(inputs, implementations);

                    // The threads run ahead of a failed write by the slots
                    // of the rings at most (some six blocks of a channel):
                    // on longer channels a mix that stopped leaves bytes
                    // unread.
                    for (FakeFile& input : inputs) {
                        input.position = 0;
                        input.fails_at = unlimited;
                        input.content += random_stream(4 * block, seed++);
                    }
                    expect_model_result_of_failed_write(inputs, destination_buffer_size + 5, {}, implementations);
                }
            }
        }
    }
}

// A read that fails behind a write that fails while that write is still on
// its way (a slow disk): the failed write ends the mix first, and the read
// is as if never made, as in a run that writes each byte before it reads the
// next.
TEST(MixChannels, KeepsOnlyTheWriteErrorWhenAReadFailsBehindAFailedWrite)
{
    FakeProcessors usable(3);
    std::vector<FakeFile> inputs{{random_stream(3 * channel_buffer_size, 600)}};
    inputs[0].fails_at = channel_buffer_size;
    expect_model_result_of_failed_write(inputs, 0, std::chrono::milliseconds(20));
}

// The same where the write that fails holds bytes still in the
// destination's buffer when the read fails (no write of them handed over
// yet): they are written first, and their failure alone counts. The write
// fails at the start, inside the last block and at the last byte mixed
// before the read; two and three channels, the read failing in the first
// block and past it, read ahead by the file threads and not.
TEST(MixChannels, KeepsOnlyTheWriteErrorWhenAReadFailsBehindBufferedBytesThatFail)
{
    const std::size_t block = channel_buffer_size;
    const std::span<const Implementations> chosen = usable_implementations().first(1);
    std::uint32_t seed = 650;
    for (int processors : {1, 3}) {
        FakeProcessors usable(processors);
        for (int count = 2; count <= max_channels; ++count) {
            for (std::size_t read_fails_at : {std::size_t{0}, std::size_t{5}, 3 * block + 1}) {
                std::vector<FakeFile> inputs;
                for (int i = 0; i < count; ++i)
                    inputs.push_back({random_stream(5 * block, seed++)});
                inputs.back().fails_at = read_fails_at;
                const std::size_t mixed = model_of(inputs).destination.size();
                ASSERT_GT(mixed, 0u);
                const std::size_t inside_last_block = mixed - (mixed % destination_buffer_size + 1) / 2;
                for (std::size_t write_fails_at : {std::size_t{0}, inside_last_block, mixed - 1}) {
                    SCOPED_TRACE(std::to_string(processors) + " processors, " + std::to_string(count) +
                                 " channels, the read fails at " + std::to_string(read_fails_at) +
                                 ", the write at " + std::to_string(write_fails_at) + " of " + std::to_string(mixed));
                    for (FakeFile& input : inputs)
                        input.position = 0;
                    expect_model_result_of_failed_write(inputs, write_fails_at, {}, chosen);
                }
            }
        }
    }
}

// A warning comes only once the write of its frame is done (or has failed):
// a destination slow to take the mix never shows warnings of frames it does
// not hold yet. With the file threads and without.
TEST(MixChannels, PrintsEachWarningOnlyOnceItsFrameIsWritten)
{
    std::uint32_t seed = 500;
    for (int processors : {1, 3}) {
        FakeProcessors usable(processors);
        for (int count = 1; count <= max_channels; ++count) {
            SCOPED_TRACE(std::to_string(processors) + " processors, " + std::to_string(count) + " channels");
            std::vector<FakeFile> inputs;
            for (int i = 0; i < count; ++i)
                inputs.push_back({random_stream(3 * channel_buffer_size + 7, seed++)});
            FakeFile output;
            FakeMix mix = mix_fake_files(inputs, output);
            ASSERT_GT(mix.console_writes.size(), 1u);
            // The warnings of a block come in several writes: the model runs
            // once for each length written.
            std::size_t written = unlimited;
            std::uint64_t due = 0;
            for (const ConsoleWrite& write : mix.console_writes) {
                if (write.destination_offered != written) {
                    written = write.destination_offered;
                    due = model_of(inputs, written).warnings;
                }
                EXPECT_LE(write.console_size / noise_warning_length, due) << "with " << written << " bytes written";
            }
        }
    }
}

// A console that fails takes no more warnings, and the mix goes on to the
// end of its channels.
TEST(MixChannels, MixesOnWhenTheConsoleFails)
{
    std::vector<FakeFile> inputs{{random_stream(3 * channel_buffer_size, 300)},
                                 {random_stream(3 * channel_buffer_size, 301)}};
    ModelRun expected = model_of(inputs);
    const std::string all_warnings = warnings(expected.warnings);
    ASSERT_GT(all_warnings.size(), 2 * noise_warning_length);
    for (std::size_t fails_at : {std::size_t{0}, noise_warning_length + 3, all_warnings.size() - 1}) {
        SCOPED_TRACE("console fails at " + std::to_string(fails_at));
        for (FakeFile& input : inputs)
            input.position = 0;
        FakeFile output;
        FakeMix mix = mix_fake_files(inputs, output, fails_at);
        EXPECT_TRUE(output.content == expected.destination);
        EXPECT_EQ(mix.console, all_warnings.substr(0, fails_at));
        EXPECT_EQ(mix.console_error, EPIPE);
        EXPECT_EQ(mix.write_error, 0);
    }
}

// A mix stopped without a failure: the first part of the model's mix, with
// exactly the warnings of its frames, and no error.
void expect_a_stopped_mix(const std::vector<FakeFile>& inputs, const FakeFile& output, const FakeMix& mix)
{
    const ModelRun expected = model_of(inputs, output.content.size());
    EXPECT_TRUE(output.content == expected.destination) << "not a prefix of the mix";
    EXPECT_TRUE(mix.console == warnings(expected.warnings))
        << mix.console.size() / noise_warning_length << " warnings, not " << expected.warnings;
    EXPECT_EQ(mix.write_error, 0);
    for (std::size_t i = 0; i < inputs.size(); ++i)
        EXPECT_EQ(mix.read_errors[i], 0);
}

// A stop request ends the mix at the next block read: the destination is a
// prefix of the whole mix, cut wherever the block ends (inside a frame too),
// and the warnings are exactly those of the frames in it.
TEST(MixChannels, StopsAtAStopRequestWithTheWarningsOfWhatItWrote)
{
    std::uint32_t seed = 400;
    for (int count = 1; count <= max_channels; ++count) {
        for (std::size_t longest_read : {unlimited, std::size_t{4093}, std::size_t{7}}) {
            std::vector<FakeFile> inputs;
            for (int i = 0; i < count; ++i) {
                inputs.push_back({random_stream(3 * channel_buffer_size + 1, seed++)});
                inputs.back().longest_read = longest_read;
            }
            const std::size_t whole = model_of(inputs).destination.size();
            for (std::size_t stop_at : {0, 1, 2, 3}) {
                SCOPED_TRACE(std::to_string(count) + " channels read by " + std::to_string(longest_read) +
                             ", stopped at the block read " + std::to_string(stop_at));
                for (FakeFile& input : inputs)
                    input.position = 0;
                FakeFile output;
                FakeMix mix = mix_fake_files(inputs, output, unlimited, stop_at);

                EXPECT_LT(output.content.size(), whole) << "the mix did not stop";
                expect_a_stopped_mix(inputs, output, mix);
            }
        }
    }
}

// The same once the file threads run, which start after the first four
// blocks: a stop asked where the mixer takes a block read ahead on a thread
// ends the mix there, and leaves the rest of the channels unread. One
// channel with each finder (the slower ones have a reads thread), two and
// three with the chosen fast path; channels of sixteen blocks.
TEST(MixChannels, StopsAtAStopRequestOnceTheFileThreadsRun)
{
    FakeProcessors usable(3);
    const std::span<const Implementations> chosen = usable_implementations().first(1);
    std::uint32_t seed = 450;
    for (int count = 1; count <= max_channels; ++count) {
        std::vector<FakeFile> inputs;
        for (int i = 0; i < count; ++i)
            inputs.push_back({random_stream(16 * channel_buffer_size + 1, seed++)});
        const std::size_t whole = model_of(inputs).destination.size();
        for (std::size_t stop_at : {6, 9}) {
            SCOPED_TRACE(std::to_string(count) + " channels, stopped at the block taken " + std::to_string(stop_at));
            with_implementations(inputs, count == 1 ? usable_implementations() : chosen, [&] {
                FakeFile output;
                FakeMix mix = mix_fake_files(inputs, output, unlimited, stop_at);

                EXPECT_LT(output.content.size(), whole / 4 * 3) << "the mix did not stop";
                EXPECT_GT(output.content.size(), 0u);
                expect_a_stopped_mix(inputs, output, mix);
            });
        }
    }
}

}  // namespace

}  // namespace tavjoin
