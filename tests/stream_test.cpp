// The streaming mix of tavjoin.h against the one-byte model, with every
// implementation of the fast paths, over pieces of every size.
#include "tavjoin.h"

#include "buffer_sizes.h"
#include "implementations.h"
#include "reference_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tavjoin {

namespace {

using Stream = std::unique_ptr<tavjoin_stream, decltype(&tavjoin_stream_free)>;

Stream make_stream(int channel_count)
{
    return {tavjoin_stream_create(channel_count), tavjoin_stream_free};
}

// Sizes of pieces from one byte to largest, as many of each order of
// magnitude: most pieces are small, most bytes come in large ones.
struct PieceSizes {
    std::mt19937 random;
    std::size_t largest;

    std::size_t next()
    {
        const double exponent = std::uniform_real_distribution<double>(0, std::log(double(largest)))(random);
        return std::max<std::size_t>(1, static_cast<std::size_t>(std::exp(exponent)));
    }
};

struct StreamRun {
    std::string mix;
    std::uint64_t warnings = 0;
    tavjoin_ending ending{-1, 0};
    std::string fault;  // what went against the API's promises, else empty
};

// A caller of a stream: hands each channel's bytes, and room, in pieces of
// the sizes given, each in memory of its own of exactly its size (so that
// the sanitizers see a read or a write past it), whenever the stream asks
// for them; ends a channel once all its bytes are handed. With
// check_every_call, the warnings after every call must be the model's for
// the mix so far, and when the stream asks for a channel, the mix so far
// must be all the model mixes of the bytes handed: what could be mixed is
// out before the stream waits for more.
struct Caller {
    tavjoin_stream* stream;
    const std::vector<std::string>& channels;
    PieceSizes& sizes;
    bool check_every_call = false;

    std::vector<std::vector<unsigned char>> pieces = std::vector<std::vector<unsigned char>>(channels.size());
    std::vector<tavjoin_in> in = std::vector<tavjoin_in>(channels.size(), tavjoin_in{nullptr, 0, 0});
    std::vector<std::size_t> handed = std::vector<std::size_t>(channels.size(), 0);
    std::vector<bool> ended = std::vector<bool>(channels.size(), false);
    std::vector<unsigned char> room{};
    tavjoin_out out{nullptr, 0, 0};
    StreamRun run{};
    bool done = false;

    std::vector<ModelChannel> model_channels() const
    {
        std::vector<ModelChannel> model;
        for (const std::string& bytes : channels)
            model.push_back({bytes});
        return model;
    }

    std::vector<ModelChannel> handed_channels() const
    {
        std::vector<ModelChannel> model;
        for (std::size_t i = 0; i < channels.size(); ++i)
            model.push_back({channels[i].substr(0, handed[i])});
        return model;
    }

    void fault(const std::string& what)
    {
        if (run.fault.empty())
            run.fault = what;
        done = true;
    }

    // One call of the mix, and what the caller does about its result;
    // false once the mix is done (or went wrong).
    bool step()
    {
        const std::size_t given = out.pos;
        const std::size_t result = tavjoin_stream_mix(stream, &out, in.data());
        if (out.pos > given)
            run.mix.append(reinterpret_cast<const char*>(room.data()) + given, out.pos - given);
        run.warnings = tavjoin_stream_warnings(stream);
        if (check_every_call && run.warnings != model_mix(model_channels(), run.mix.size()).warnings)
            fault("warnings differ from the model's for the mix so far: " + std::to_string(run.warnings));
        if (result == TAVJOIN_DONE) {
            run.ending = tavjoin_stream_ending(stream);
            const tavjoin_out before = out;
            if (tavjoin_stream_mix(stream, &out, in.data()) != TAVJOIN_DONE || out.pos != before.pos)
                fault("a mix that is done goes on");
            done = true;
        } else if (result == TAVJOIN_NEEDS_ROOM) {
            if (out.pos != out.size)
                fault("asks for room with room left");
            room.assign(sizes.next(), 0xA5);
            out = {room.data(), room.size(), 0};
        } else if (result >= TAVJOIN_NEEDS_CHANNEL(0) && result < TAVJOIN_NEEDS_CHANNEL(channels.size())) {
            const std::size_t i = result - TAVJOIN_NEEDS_CHANNEL(0);
            if (check_every_call && run.mix != model_mix(handed_channels()).destination)
                fault("asks for channel " + std::to_string(i) + " before all it was handed is mixed");
            if (in[i].pos != in[i].size)
                fault("asks for channel " + std::to_string(i) + " with bytes of it left");
            else if (ended[i])
                fault("asks for channel " + std::to_string(i) + " once it has ended");
            else if (handed[i] == channels[i].size()) {
                tavjoin_stream_end_channel(stream, static_cast<int>(i));
                ended[i] = true;
            }
            else {
                const std::size_t size = std::min(sizes.next(), channels[i].size() - handed[i]);
                pieces[i].assign(channels[i].begin() + handed[i], channels[i].begin() + handed[i] + size);
                in[i] = {pieces[i].data(), size, 0};
                handed[i] += size;
            }
        } else {
            fault(std::string("unexpected result: ") + tavjoin_error_name(result));
        }
        return !done;
    }
};

StreamRun mix_in_pieces(tavjoin_stream* stream, const std::vector<std::string>& channels, PieceSizes& sizes,
                        bool check_every_call = false)
{
    Caller caller{stream, channels, sizes, check_every_call};
    while (caller.step())
        ;
    return caller.run;
}

void expect_model_run(const StreamRun& run, const std::vector<std::string>& channels)
{
    std::vector<ModelChannel> model;
    for (const std::string& bytes : channels)
        model.push_back({bytes});
    const ModelRun expected = model_mix(model);
    EXPECT_EQ(run.fault, "");
    ASSERT_EQ(run.mix.size(), expected.destination.size());
    EXPECT_TRUE(run.mix == expected.destination) << "the mix differs from the model";
    EXPECT_EQ(run.warnings, expected.warnings);
    EXPECT_EQ(run.ending.channel, expected.ended_channel);
    EXPECT_EQ(run.ending.inside_frame != 0, expected.ended_inside_frame);
}

// Runs the check with each implementation of the fast paths in turn; a
// stream takes the one chosen when its mix begins.
template <typename Check>
void with_implementations(Check check)
{
    for (const Implementations& implementation : usable_implementations()) {
        SCOPED_TRACE(implementation.name);
        choose_implementations(implementation);
        check();
    }
    choose_implementations(usable_implementations().front());
}

enum class Kind { quiet, noisy, never_resync };

std::string stream_of(Kind kind, std::size_t length, std::uint32_t seed)
{
    switch (kind) {
    case Kind::quiet:
        return random_stream(length, seed, false);
    case Kind::noisy:
        return random_stream(length, seed);
    default:
        return never_resynchronising_stream(length, seed);
    }
}

// Channels of a few buffers each, each of its own length, so that each
// of them in turn runs out first, between frames or inside one.
std::vector<std::string> long_channels(Kind kind, int count, std::uint32_t seed)
{
    std::vector<std::string> channels;
    for (int i = 0; i < count; ++i)
        channels.push_back(
            stream_of(kind, 2 * channel_buffer_size + 1 + (seed * 7 + 3 * i) % channel_buffer_size, seed + i));
    return channels;
}

TEST(Stream, MatchesTheModelOnEveryKindOfStreamInPiecesOfEverySize)
{
    with_implementations([] {
        std::uint32_t seed = 1;
        for (int count = 1; count <= 3; ++count)
            for (Kind kind : {Kind::quiet, Kind::noisy, Kind::never_resync}) {
                SCOPED_TRACE(testing::Message() << count << " channels, kind " << int(kind) << ", seed " << seed);
                const std::vector<std::string> channels = long_channels(kind, count, seed);
                Stream stream = make_stream(count);
                PieceSizes sizes{std::mt19937(seed), 3 * channel_buffer_size};
                expect_model_run(mix_in_pieces(stream.get(), channels, sizes), channels);
                ++seed;
            }
    });
}

// Every kind of frame, cut at every byte: a channel that ends there, while
// the others go on, in pieces of one to a few bytes and in pieces larger
// than the whole; the warnings follow the mix after every call, and all
// that was handed is mixed before the stream asks for more.
TEST(Stream, EndsInsideAFrameAtEveryByteWithTheWarningsAndTheMixSoFar)
{
    const std::string frames = "\x07\x20\x41\x42\x40\x4E\x60\x41\x42\x4E\x9F\xE0\x41\x42\x4E\x5F\x4E";
    const std::string longer = random_stream(3 * frames.size(), 9);
    with_implementations([&] {
        for (int count = 1; count <= 3; ++count)
            for (int cut_channel = 0; cut_channel < count; ++cut_channel)
                for (std::size_t cut = 0; cut <= frames.size(); ++cut)
                    for (std::size_t largest : {4, 1000}) {
                        SCOPED_TRACE(testing::Message() << count << " channels, channel " << cut_channel
                                                        << " cut at " << cut << ", pieces up to " << largest);
                        std::vector<std::string> channels(count, longer);
                        channels[cut_channel] = frames.substr(0, cut);
                        Stream stream = make_stream(count);
                        PieceSizes sizes{std::mt19937(static_cast<std::uint32_t>(cut)), largest};
                        expect_model_run(mix_in_pieces(stream.get(), channels, sizes, true), channels);
                    }
    });
}

TEST(Stream, StreamsTakingTurnsOnOneThreadEachMixTheirOwn)
{
    std::vector<std::vector<std::string>> channels;
    std::vector<Stream> streams;
    std::vector<PieceSizes> sizes;
    for (int count = 1; count <= 3; ++count) {
        channels.push_back(long_channels(Kind::noisy, count, 40 + count));
        streams.push_back(make_stream(count));
        sizes.push_back({std::mt19937(count), 4096});
    }
    std::vector<Caller> callers;
    for (int i = 0; i < 3; ++i)
        callers.push_back({streams[i].get(), channels[i], sizes[i]});
    for (bool any = true; any;) {
        any = false;
        for (Caller& caller : callers)
            any = (!caller.done && caller.step()) || any;
    }
    for (int i = 0; i < 3; ++i)
        expect_model_run(callers[i].run, channels[i]);
}

TEST(Stream, MixesOnSeveralThreadsAtOnceEachMixTheirOwn)
{
    const int threads = 6;
    std::vector<std::vector<std::string>> channels;
    for (int t = 0; t < threads; ++t)
        channels.push_back(long_channels(t % 2 ? Kind::never_resync : Kind::noisy, 1 + t % 3, 60 + t));
    std::vector<StreamRun> runs(threads);
    std::vector<std::thread> mixers;
    for (int t = 0; t < threads; ++t)
        mixers.emplace_back([&, t] {
            Stream stream = make_stream(1 + t % 3);
            PieceSizes sizes{std::mt19937(t), 65536};
            runs[t] = mix_in_pieces(stream.get(), channels[t], sizes);
        });
    for (std::thread& mixer : mixers)
        mixer.join();
    for (int t = 0; t < threads; ++t)
        expect_model_run(runs[t], channels[t]);
}

TEST(Stream, ResetBeginsANewMixOfAnyCount)
{
    const std::vector<std::string> three = long_channels(Kind::noisy, 3, 80);
    const std::vector<std::string> two = long_channels(Kind::never_resync, 2, 81);
    const std::vector<std::string> one = long_channels(Kind::noisy, 1, 82);
    Stream stream = make_stream(3);
    PieceSizes sizes{std::mt19937(5), 1000};
    // Stopped half-way, inside a frame and with bytes kept in the stream.
    Caller half{stream.get(), three, sizes};
    for (int call = 0; call < 40; ++call)
        half.step();
    ASSERT_EQ(half.run.fault, "");
    ASSERT_GT(half.run.warnings, 0u);
    EXPECT_EQ(tavjoin_stream_reset(stream.get(), 2), 0u);
    EXPECT_EQ(tavjoin_stream_warnings(stream.get()), 0u);
    EXPECT_EQ(tavjoin_stream_ending(stream.get()).channel, -1);
    expect_model_run(mix_in_pieces(stream.get(), two, sizes), two);
    // Once done.
    EXPECT_EQ(tavjoin_stream_reset(stream.get(), 1), 0u);
    expect_model_run(mix_in_pieces(stream.get(), one, sizes), one);
    EXPECT_EQ(tavjoin_stream_reset(stream.get(), 3), 0u);
    expect_model_run(mix_in_pieces(stream.get(), three, sizes), three);
}

struct ErrorCase {
    const char* what;
    std::size_t result;
    tavjoin_error error;
};

TEST(Stream, BadArgumentsAreErrorsWithTheirNamesAndChangeNothing)
{
    EXPECT_EQ(tavjoin_stream_create(0), nullptr);
    EXPECT_EQ(tavjoin_stream_create(4), nullptr);
    EXPECT_EQ(tavjoin_stream_create(-1), nullptr);
    tavjoin_stream_free(nullptr);

    const std::vector<std::string> channels = {"\x40\x4E\x20\x41"};
    Stream stream = make_stream(1);
    unsigned char room[8];
    const unsigned char byte = 0x07;
    tavjoin_out out{room, sizeof room, 0};
    tavjoin_in in{&byte, 1, 0};
    tavjoin_out null_room{nullptr, 1, 0};
    tavjoin_out out_past{room, sizeof room, sizeof room + 1};
    tavjoin_in null_bytes{nullptr, 1, 0};
    tavjoin_in in_past{&byte, 1, 2};
    const ErrorCase cases[] = {
        {"reset of a NULL stream", tavjoin_stream_reset(nullptr, 1), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"reset to no channel", tavjoin_stream_reset(stream.get(), 0), TAVJOIN_ERROR_CHANNEL_COUNT},
        {"reset to four channels", tavjoin_stream_reset(stream.get(), 4), TAVJOIN_ERROR_CHANNEL_COUNT},
        {"end of a NULL stream's channel", tavjoin_stream_end_channel(nullptr, 0), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"end of channel -1", tavjoin_stream_end_channel(stream.get(), -1), TAVJOIN_ERROR_CHANNEL_INDEX},
        {"end of channel 1 of one", tavjoin_stream_end_channel(stream.get(), 1), TAVJOIN_ERROR_CHANNEL_INDEX},
        {"mix of a NULL stream", tavjoin_stream_mix(nullptr, &out, &in), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"mix into NULL", tavjoin_stream_mix(stream.get(), nullptr, &in), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"mix from NULL", tavjoin_stream_mix(stream.get(), &out, nullptr), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"mix into a NULL dst", tavjoin_stream_mix(stream.get(), &null_room, &in), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"mix from a NULL src", tavjoin_stream_mix(stream.get(), &out, &null_bytes), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"mix into a pos past size", tavjoin_stream_mix(stream.get(), &out_past, &in), TAVJOIN_ERROR_POSITION},
        {"mix from a pos past size", tavjoin_stream_mix(stream.get(), &out, &in_past), TAVJOIN_ERROR_POSITION},
    };
    std::vector<std::string> names;
    for (const ErrorCase& error : cases) {
        SCOPED_TRACE(error.what);
        EXPECT_TRUE(tavjoin_is_error(error.result));
        EXPECT_EQ(tavjoin_error_code(error.result), error.error);
        EXPECT_STRNE(tavjoin_error_name(error.result), "no error");
        names.push_back(tavjoin_error_name(error.result));
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_NE(names[1], names[4]);
    EXPECT_NE(names[4], names[11]);
    for (std::size_t result : {TAVJOIN_DONE, TAVJOIN_NEEDS_ROOM, TAVJOIN_NEEDS_CHANNEL(2)}) {
        EXPECT_FALSE(tavjoin_is_error(result));
        EXPECT_EQ(tavjoin_error_code(result), TAVJOIN_ERROR_NONE);
        EXPECT_STREQ(tavjoin_error_name(result), "no error");
    }
    EXPECT_EQ(tavjoin_stream_warnings(nullptr), 0u);
    EXPECT_EQ(tavjoin_stream_ending(nullptr).channel, -1);
    // Nothing moved, and the stream mixes on as if no error had been.
    EXPECT_EQ(out.pos, 0u);
    EXPECT_EQ(in.pos, 0u);
    PieceSizes sizes{std::mt19937(1), 2};
    expect_model_run(mix_in_pieces(stream.get(), channels, sizes), channels);
    // A NULL buffer with no size is an empty one.
    tavjoin_in empty{nullptr, 0, 0};
    tavjoin_out no_room{nullptr, 0, 0};
    EXPECT_EQ(tavjoin_stream_reset(stream.get(), 1), 0u);
    EXPECT_EQ(tavjoin_stream_mix(stream.get(), &no_room, &empty), TAVJOIN_NEEDS_CHANNEL(0));
}

TEST(Stream, TheVersionIsTheHeadersAndTheProjects)
{
    EXPECT_EQ(tavjoin_version_number(), unsigned{TAVJOIN_VERSION_NUMBER});
    EXPECT_EQ(TAVJOIN_VERSION_NUMBER,
              TAVJOIN_VERSION_MAJOR * 10000 + TAVJOIN_VERSION_MINOR * 100 + TAVJOIN_VERSION_RELEASE);
    EXPECT_STREQ(tavjoin_version_string(), TAVJOIN_VERSION_STRING);
    EXPECT_EQ(std::string(TAVJOIN_VERSION_STRING).rfind(std::to_string(TAVJOIN_VERSION_MAJOR) + "." +
                                                            std::to_string(TAVJOIN_VERSION_MINOR),
                                                        0),
              0u);
}

}  // namespace

}  // namespace tavjoin
