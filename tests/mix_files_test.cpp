// The library's mix of open files (tavjoin_mix in tavjoin.h) over the real
// file layer, against the one-byte model: the bytes, the warnings handed to
// the caller's thread no sooner than their bytes are written, why the mix
// ended (a channel's end inside a frame or not, a stop, a failed read of
// each channel, a failed write) and the errors of its arguments.
#include "fake_load.h"
#include "mix_context.h"
#include "tavjoin.h"
#include "tavjoin_test.h"

#include <cstring>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace tavjoin {

namespace {

struct MixDeleter {
    void operator()(tavjoin_mix* mix) const { tavjoin_mix_free(mix); }
};
using MixContext = std::unique_ptr<tavjoin_mix, MixDeleter>;

MixContext make_mix(int threads)
{
    MixContext mix(tavjoin_mix_create());
    EXPECT_NE(mix, nullptr);
    EXPECT_EQ(tavjoin_mix_set_threads(mix.get(), threads), 0u);
    return mix;
}

// What the callback was handed, and how: on which thread, and whether the
// warnings so far ever ran ahead of those of the destination's bytes on
// the disk at the call (unless the destination keeps nothing).
struct Handed {
    std::thread::id caller = std::this_thread::get_id();
    std::vector<ModelChannel> model;
    const char* destination = "out.bin";
    std::uint64_t total = 0;
    int calls = 0;
    bool off_the_callers_thread = false;
    bool ahead_of_the_bytes = false;
};

void take_warnings(void* opaque, unsigned long long noise_frames)
{
    Handed& handed = *static_cast<Handed*>(opaque);
    handed.off_the_callers_thread |= std::this_thread::get_id() != handed.caller;
    handed.total += noise_frames;
    ++handed.calls;
    if (handed.destination != std::string(null_device) &&
        handed.total > model_mix(handed.model, size_of(handed.destination)).warnings)
        handed.ahead_of_the_bytes = true;
}

struct Mixed {
    std::size_t code;
    tavjoin_mix_result result;
    Handed handed;
};

// Mixes the named channels into the destination (emptied), opened and
// closed by the file layer, through the API with the context; the model
// says what its bytes on the disk must hand at most.
Mixed mix_named(tavjoin_mix* mix, const std::vector<std::string>& channel_names, const std::vector<ModelChannel>& model,
                const char* destination_name = "out.bin")
{
    Mixed mixed{};
    mixed.handed.model = model;
    mixed.handed.destination = destination_name;
    EXPECT_EQ(tavjoin_mix_set_warnings(mix, take_warnings, &mixed.handed), 0u);
    const FileHandle destination = open_destination(destination_name);
    EXPECT_NE(destination, no_file);
    EXPECT_EQ(empty_file(destination), 0);
    tavjoin_file channels[max_channels];
    FileHandle files[max_channels];
    const int count = static_cast<int>(channel_names.size());
    for (int i = 0; i < count; ++i) {
        files[i] = open_channel(channel_names[i].c_str());
        EXPECT_NE(files[i], no_file) << channel_names[i];
        channels[i] = api_file(files[i]);
    }
    mixed.code = tavjoin_mix_files(mix, api_file(destination), channels, count, &mixed.result);
    for (int i = 0; i < count; ++i)
        close_file(files[i]);
    close_file(destination);
    return mixed;
}

std::vector<std::string> write_channels(const std::vector<ModelChannel>& channels)
{
    std::vector<std::string> names;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        names.push_back("chan" + std::to_string(i + 1));
        write_whole(names.back(), channels[i].bytes);
    }
    return names;
}

// The warnings as handed, against the model's of the bytes the mix wrote.
void expect_warnings(const Mixed& mixed, const ModelRun& expected)
{
    EXPECT_EQ(mixed.result.warnings, expected.warnings);
    EXPECT_EQ(mixed.handed.total, expected.warnings);
    EXPECT_FALSE(mixed.handed.off_the_callers_thread);
    EXPECT_FALSE(mixed.handed.ahead_of_the_bytes);
}

// Whole frames, two and four bytes, with noise: a channel cut at a multiple
// of 6 bytes, or 2 past one, runs out between frames, elsewhere inside one.
std::string noisy_frames(std::size_t length)
{
    return repeated("\x40\x01\x61\x05\x06\x07", length);
}

const char* threads_name(int threads)
{
    return threads == 0 ? "no threads" : "the library's threads";
}

}  // namespace

// Channels of a few bytes and of many blocks, each one running out first,
// inside a frame or between two, with and without the file threads: the
// model's bytes and warnings, and where it ended.
TEST_F(TavjoinRun, MixesOpenFilesAsTheModel)
{
    constexpr std::size_t block = channel_buffer_size;
    const struct {
        const char* name;
        std::vector<ModelChannel> channels;
    } cases[] = {
        {"one channel of many blocks, cut inside a frame", {{noisy_frames(3 * block + 3)}}},
        {"one channel of a few bytes, cut between frames", {{noisy_frames(8)}}},
        {"one empty channel", {{""}}},
        {"two channels, the second runs out between frames",
         {{random_stream(3 * block + 77, 5100)}, {noisy_frames(2 * block + 2)}}},
        {"two channels, the first empty", {{""}, {random_stream(1000, 5101)}}},
        {"three channels, the first runs out inside a frame",
         {{noisy_frames(block + 1)}, {random_stream(2 * block, 5102)}, {random_stream(2 * block + 5, 5103)}}},
        {"three channels longer than the buffers",
         {{random_stream(3 * block + 11, 5104)}, {random_stream(3 * block + 5, 5105)}, {random_stream(3 * block, 5106)}}},
    };
    for (int threads : {0, TAVJOIN_THREADS_AUTO}) {
        const MixContext mix = make_mix(threads);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + threads_name(threads));
            const ModelRun expected = model_mix(c.channels);
            const Mixed mixed = mix_named(mix.get(), write_channels(c.channels), c.channels);
            EXPECT_EQ(mixed.code, 0u);
            EXPECT_TRUE(read_whole("out.bin") == expected.destination);
            EXPECT_EQ(mixed.result.bytes_written, expected.destination.size());
            expect_warnings(mixed, expected);
            EXPECT_EQ(mixed.result.cause, TAVJOIN_CAUSE_CHANNEL_ENDED);
            EXPECT_EQ(mixed.result.channel, expected.ended_channel);
            EXPECT_EQ(mixed.result.inside_frame, expected.ended_inside_frame ? 1 : 0);
            EXPECT_EQ(mixed.result.system_error, 0);
            EXPECT_EQ(mixed.result.stopped, 0);
        }
    }
}

#if defined(TAVJOIN_LINUX_LAYER) || defined(_WIN32)
// On a machine all free, with the reads ahead and the writes behind on
// threads of their own: the warnings still reach the callback on the
// caller's thread alone, never ahead of their bytes on the disk. Where
// handing them takes time, the choice gives them a thread of the caller's
// to start, and the library starts none for them.
TEST_F(TavjoinRun, MixOfOpenFilesHandsTheWarningsOnTheCallersThread)
{
    if (usable_processors() < 3)
        GTEST_SKIP() << "fewer than three usable processors";
    const FakeLoad load(all_free, all_free);
    std::vector<ModelChannel> channels;
    for (int i = 0; i < max_channels; ++i)
        channels.push_back({random_stream(8 * channel_buffer_size + 7 * i, 5400 + i)});
    const std::vector<std::string> names = write_channels(channels);
    const ModelRun expected = model_mix(channels);
    for (bool take_time : {false, true}) {
        SCOPED_TRACE(take_time ? "handing them takes time" : "handing them is quick");
        const MixContext mix = make_mix(TAVJOIN_THREADS_AUTO);
        set_warnings_take_time(*mix, take_time);
        const Mixed mixed = mix_named(mix.get(), names, channels);
        EXPECT_TRUE(read_whole("out.bin") == expected.destination);
        expect_warnings(mixed, expected);
        EXPECT_GT(mixed.handed.calls, 1);
        const FileThreadsRecord& record = mix_of(*mix).threads_record;
        EXPECT_TRUE(record.started.reads && record.started.writes) << "the mix ran without threads";
        EXPECT_EQ(record.started.console, take_time);
    }
}

#ifndef _WIN32  // Windows writes to NUL as to any file
// Where the mix scans one channel on threads, into the null device, a stop
// asked once the scan runs ends it between two ranges: it says it was
// stopped, with the warnings of what it counts as written.
struct StopOnceScanned {
    tavjoin_mix* mix;
    std::uint64_t total = 0;
};

void stop_once_scanned(void* opaque, unsigned long long noise_frames)
{
    StopOnceScanned& stop = *static_cast<StopOnceScanned*>(opaque);
    stop.total += noise_frames;
    if (mix_of(*stop.mix).scan.scanners > 0)
        tavjoin_mix_stop(stop.mix);
}

TEST_F(TavjoinRun, MixOfOpenFilesStopsAScannedChannel)
{
    if (usable_processors() < 3)
        GTEST_SKIP() << "fewer than three usable processors";
    const FakeLoad load(all_free, all_free);
    const std::vector<ModelChannel> channels = {{random_stream(40 * channel_buffer_size, 5500)}};
    write_channels(channels);
    const MixContext mix = make_mix(TAVJOIN_THREADS_AUTO);
    StopOnceScanned stop{mix.get()};
    ASSERT_EQ(tavjoin_mix_set_warnings(mix.get(), stop_once_scanned, &stop), 0u);
    const FileHandle channel = open_channel("chan1");
    const FileHandle destination = open_destination(null_device);
    const tavjoin_file files[] = {api_file(channel)};
    tavjoin_mix_result result;
    EXPECT_EQ(tavjoin_mix_files(mix.get(), api_file(destination), files, 1, &result), 0u);
    close_file(channel);
    close_file(destination);

    EXPECT_GE(mix_of(*mix).threads_record.started.scanners, 2);
    EXPECT_EQ(result.cause, TAVJOIN_CAUSE_STOPPED);
    EXPECT_EQ(result.stopped, 1);
    EXPECT_LT(result.bytes_written, channels[0].bytes.size());
    EXPECT_EQ(result.warnings, model_mix(channels, result.bytes_written).warnings);
    EXPECT_EQ(stop.total, result.warnings);
}
#endif
#endif

// A stop asked from another thread while the mix waits on a pipe ends the
// wait: the mix has written the passes before it, with their warnings, and
// says it was stopped. A stop asked before a mix holds until it is cleared.
TEST_F(TavjoinRun, MixOfOpenFilesStopsWhileItWaitsOnAPipe)
{
    // Whole frames, all noise: the wait comes between two frames.
    const std::string first = repeated("\x40\x01", 6000);
    const std::string rest = random_stream(20000, 5200);
    const std::vector<ModelChannel> channels = {{first + rest}, {random_stream(100000, 5201)}};
    write_whole("chan2", channels[1].bytes);
    const ModelRun expected = model_mix(channels, model_mix({{first}, channels[1]}).destination.size());
    for (int threads : {0, TAVJOIN_THREADS_AUTO}) {
        SCOPED_TRACE(threads_name(threads));
        const MixContext mix = make_mix(threads);
        std::atomic<bool> ended{false};
        const Pause pause{first.size(), [&ended] { return ended.load(); }};
        PipeFeed feed = feed_pipe(channels[0].bytes, pause);
#ifdef __linux__
        const long caller = syscall(SYS_gettid);
#endif
        std::thread stopper([&] {
            EXPECT_TRUE(wait_until([&] {
#ifdef _WIN32
                const bool waits = in_live_read(stop_flag_of(*mix));
#elif defined(__linux__)
                const bool waits = thread_sleeps(caller);
#else
                const bool waits = true;
#endif
                return size_of("out.bin") == expected.destination.size() && waits;
            })) << "the mix never waited on its pipe";
            EXPECT_FALSE(ended) << "the mix ended before its stop";
            tavjoin_mix_stop(mix.get());
        });
        const Mixed mixed = mix_named(mix.get(), {feed.name, "chan2"}, {{first + rest}, channels[1]});
        ended = true;
        stopper.join();
        finish(feed);

        EXPECT_TRUE(*pause.went_on) << "the stop did not end the wait";
        EXPECT_EQ(mixed.code, 0u);
        EXPECT_TRUE(read_whole("out.bin") == expected.destination);
        EXPECT_EQ(mixed.result.bytes_written, expected.destination.size());
        expect_warnings(mixed, expected);
        EXPECT_EQ(mixed.result.cause, TAVJOIN_CAUSE_STOPPED);
        EXPECT_EQ(mixed.result.stopped, 1);
        EXPECT_EQ(mixed.result.channel, -1);

        // The stop holds: the next mix, of a pipe that would wait for ever,
        // ends before it reads a byte, until the stop is cleared.
        // Named: the feeder's thread reads the stream after this line.
        const std::string silent_stream = "\x01\x02";
        PipeFeed silent = feed_pipe(silent_stream, Pause{0, [&ended] { return !ended.load(); }});
        const Mixed held = mix_named(mix.get(), {"chan2", silent.name}, channels);
        ended = false;
        finish(silent);
        EXPECT_EQ(held.code, 0u);
        EXPECT_EQ(held.result.cause, TAVJOIN_CAUSE_STOPPED);
        EXPECT_EQ(held.result.bytes_written, 0u);
        EXPECT_EQ(size_of("out.bin"), 0u);
        tavjoin_mix_clear_stop(mix.get());
        const Mixed cleared = mix_named(mix.get(), {"chan2"}, {channels[1]});
        EXPECT_EQ(cleared.result.cause, TAVJOIN_CAUSE_CHANNEL_ENDED);
        EXPECT_TRUE(read_whole("out.bin") == channels[1].bytes);
    }
}

#ifdef __linux__
// A read that fails on each channel, after some short reads, ends the mix
// once all before it is written; a write that fails part-way, or at once,
// ends it with the warnings of the bytes it wrote. Each says its cause and
// the system's error.
TEST_F(TavjoinRun, MixOfOpenFilesSaysWhichReadOrWriteFailed)
{
    constexpr std::size_t block = channel_buffer_size;
    // Short reads and writes move short_count bytes each.
    constexpr int short_reads = 300;
    const std::size_t read_before_failure = short_reads * short_count;
    for (int count = 1; count <= max_channels; ++count) {
        std::vector<ModelChannel> channels;
        for (int i = 0; i < count; ++i)
            channels.push_back({random_stream(3 * block + 1000 * i, 5300 + count * 10 + i)});
        const std::vector<std::string> names = write_channels(channels);
        for (int threads : {0, TAVJOIN_THREADS_AUTO}) {
            const MixContext mix = make_mix(threads);
            for (int failing = 0; failing < count; ++failing) {
                SCOPED_TRACE("a read of channel " + std::to_string(failing) + " of " + std::to_string(count) +
                             " fails, " + threads_name(threads));
                std::vector<ModelChannel> model = channels;
                model[failing] = {channels[failing].bytes.substr(0, read_before_failure), true};
                const ModelRun expected = model_mix(model);
                ASSERT_EQ(expected.failed_channel, failing);
                plant_faults({{names[failing], SystemCall::read, 0, short_reads},
                              {names[failing], SystemCall::read, EIO, -1},
                              {names[failing], SystemCall::read_at, EIO, -1}});
                const Mixed mixed = mix_named(mix.get(), names, model);
                plant_faults({});
                EXPECT_EQ(tavjoin_error_code(mixed.code), TAVJOIN_ERROR_READ);
                EXPECT_TRUE(read_whole("out.bin") == expected.destination);
                expect_warnings(mixed, expected);
                EXPECT_EQ(mixed.result.cause, TAVJOIN_CAUSE_READ_ERROR);
                EXPECT_EQ(mixed.result.channel, failing);
                EXPECT_EQ(mixed.result.system_error, EIO);
            }
            // One channel cloned where the file system shares blocks writes nothing.
            for (int short_writes : {0, 600}) {
                if (count == 1 && folder_shares_blocks())
                    break;
                SCOPED_TRACE("a write fails after " + std::to_string(short_writes) + " short writes, " +
                             std::to_string(count) + " channels, " + threads_name(threads));
                plant_faults({{"out.bin", SystemCall::write, 0, short_writes},
                              {"out.bin", SystemCall::write, ENOSPC, -1}});
                const Mixed mixed = mix_named(mix.get(), names, channels);
                plant_faults({});
                // A block's last short write is shorter still.
                const std::string written = read_whole("out.bin");
                EXPECT_LE(written.size(), short_writes * short_count);
                const ModelRun expected = model_mix(channels, written.size());
                EXPECT_EQ(tavjoin_error_code(mixed.code), TAVJOIN_ERROR_WRITE);
                EXPECT_TRUE(written == expected.destination);
                EXPECT_EQ(mixed.result.bytes_written, written.size());
                expect_warnings(mixed, expected);
                EXPECT_EQ(mixed.result.cause, TAVJOIN_CAUSE_WRITE_ERROR);
                EXPECT_EQ(mixed.result.channel, -1);
                EXPECT_EQ(mixed.result.system_error, ENOSPC);
            }
        }
    }
}
#endif

// Arguments that are no mix: an error each, no file touched and the result
// as it was; the texts of the errors, one for each.
TEST_F(TavjoinRun, MixOfOpenFilesRefusesWrongArguments)
{
    write_whole("chan1", "\x01\x02");
    write_whole("out.bin", "kept");
    const MixContext mix = make_mix(TAVJOIN_THREADS_AUTO);
    const FileHandle channel = open_channel("chan1");
    const FileHandle destination = open_destination("out.bin");
    ASSERT_NE(channel, no_file);
    ASSERT_NE(destination, no_file);
    const tavjoin_file out = api_file(destination);
    const tavjoin_file one[] = {api_file(channel)};
    const tavjoin_file no_file_among[] = {api_file(channel), TAVJOIN_NO_FILE};
    tavjoin_mix_result result;
    std::memset(&result, 0x5a, sizeof result);
    const tavjoin_mix_result before = result;
    const struct {
        const char* what;
        std::size_t code;
        tavjoin_error error;
    } cases[] = {
        {"a NULL mix", tavjoin_mix_files(nullptr, out, one, 1, &result), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"NULL channels", tavjoin_mix_files(mix.get(), out, nullptr, 1, &result), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"a NULL result", tavjoin_mix_files(mix.get(), out, one, 1, nullptr), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"no channel", tavjoin_mix_files(mix.get(), out, one, 0, &result), TAVJOIN_ERROR_CHANNEL_COUNT},
        {"four channels", tavjoin_mix_files(mix.get(), out, one, 4, &result), TAVJOIN_ERROR_CHANNEL_COUNT},
        {"no destination", tavjoin_mix_files(mix.get(), TAVJOIN_NO_FILE, one, 1, &result), TAVJOIN_ERROR_NO_FILE},
        {"a channel that is no file", tavjoin_mix_files(mix.get(), out, no_file_among, 2, &result),
         TAVJOIN_ERROR_NO_FILE},
        {"threads of a NULL mix", tavjoin_mix_set_threads(nullptr, 1), TAVJOIN_ERROR_NULL_ARGUMENT},
        {"threads below the library's choice", tavjoin_mix_set_threads(mix.get(), -2), TAVJOIN_ERROR_THREAD_COUNT},
        {"the callback of a NULL mix", tavjoin_mix_set_warnings(nullptr, take_warnings, nullptr),
         TAVJOIN_ERROR_NULL_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(tavjoin_is_error(c.code));
        EXPECT_EQ(tavjoin_error_code(c.code), c.error);
    }
    EXPECT_EQ(std::memcmp(&result, &before, sizeof result), 0);
    close_file(channel);
    close_file(destination);
    EXPECT_EQ(read_whole("out.bin"), "kept");
    // The texts of the errors of the mixes of files, apart from the others.
    const std::string read = tavjoin_error_name(std::size_t{0} - TAVJOIN_ERROR_READ);
    const std::string write = tavjoin_error_name(std::size_t{0} - TAVJOIN_ERROR_WRITE);
    const std::string no_file_name = tavjoin_error_name(std::size_t{0} - TAVJOIN_ERROR_NO_FILE);
    const std::string threads = tavjoin_error_name(std::size_t{0} - TAVJOIN_ERROR_THREAD_COUNT);
    EXPECT_EQ(read, "read of a channel failed");
    EXPECT_EQ(write, "write of the destination failed");
    EXPECT_EQ(no_file_name, "no open file");
    EXPECT_EQ(threads, "thread count below TAVJOIN_THREADS_AUTO");
    EXPECT_STREQ(tavjoin_error_name(std::size_t{0} - TAVJOIN_ERROR_MAX_CODE), "no error");
    // NULL is allowed where nothing is asked of it.
    tavjoin_mix_stop(nullptr);
    tavjoin_mix_clear_stop(nullptr);
    tavjoin_mix_free(nullptr);
}

}  // namespace tavjoin
