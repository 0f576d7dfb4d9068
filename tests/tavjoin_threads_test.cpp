// The wiring of the file threads over real files, on a machine as busy as
// each case says (a fake /proc/loadavg; on Windows fake processor times):
// which threads a mix starts and from which block, as its record tells,
// that they serve it, and that TAVJOIN_THREADS caps them. Over the generic
// POSIX layer no look at the load can be faked, and these are not built.
#include "fake_load.h"
#include "implementations.h"
#include "tavjoin_test.h"

#include <algorithm>

namespace tavjoin {

#if defined(TAVJOIN_LINUX_LAYER) || defined(_WIN32)

namespace {

// A mix's stop token that never stops it: at the first block, once the
// first look is taken, it makes the load what the second look finds.
struct LoadChange : StopToken {
    FakeLoad* load;
    bool changed = false;
};

bool change_load_once(StopToken& token)
{
    LoadChange& change = static_cast<LoadChange&>(token);
    if (!change.changed)
        change.load->second_look_comes();
    change.changed = true;
    return false;
}

struct CountedWarnings : NoiseSink {
    std::uint64_t count = 0;
};

void count_warnings(NoiseSink& sink, std::uint64_t noise_frames)
{
    static_cast<CountedWarnings&>(sink).count += noise_frames;
}

// A mix of open files on a machine with first_free processors free as it
// starts and second_free at the second look; the warnings its sink took.
struct MixUnderLoad {
    std::unique_ptr<Mix> mix = std::make_unique<Mix>();
    std::uint64_t warnings = 0;
};

MixUnderLoad mix_under_load(int first_free, int second_free, FileHandle destination, const FileHandle files[],
                            int count)
{
    FakeLoad load(first_free, second_free);
    LoadChange change;
    change.requested = change_load_once;
    change.load = &load;
    CountedWarnings warnings;
    warnings.take = count_warnings;
    MixUnderLoad run;
    mix_files(*run.mix, {&warnings, &change, -1}, destination, files, count);
    run.warnings = warnings.count;
    return run;
}

// Channels of many blocks each, in files chan1 to chan3.
std::vector<ModelChannel> write_channels(int count, std::uint32_t seed)
{
    std::vector<ModelChannel> channels;
    for (int i = 0; i < count; ++i) {
        channels.push_back({random_stream(6 * channel_buffer_size + 77 * i, seed + i)});
        write_whole("chan" + std::to_string(i + 1), channels.back().bytes);
    }
    return channels;
}

// The threads a record says served the mix, and from which block, beside
// those expected.
void expect_threads(const FileThreadsRecord& record, const FileThreads& threads, int at_block)
{
    const bool any = thread_count(threads) > 0;
    EXPECT_EQ(record.started_at_block, any ? at_block : 0) << "of " << record.blocks_taken << " blocks";
    EXPECT_EQ(record.started.reads, threads.reads);
    EXPECT_EQ(record.started.writes, threads.writes);
    EXPECT_EQ(record.started.reads_with_writes, threads.reads_with_writes);
    EXPECT_EQ(record.started.console, threads.console);
    EXPECT_EQ(record.started.scanners, threads.scanners);
    // Threads that read ahead serve the blocks from theirs on.
    if (threads.reads) {
        EXPECT_EQ(record.blocks_read_ahead, record.blocks_taken - at_block + 1);
    } else {
        EXPECT_EQ(record.blocks_read_ahead, 0);
    }
}

// The mixes need three usable processors to tell their cases apart.
bool three_usable()
{
    return usable_processors() >= 3;
}

}  // namespace

// A mix that may start threads starts them only at its fourth block, once
// it has looked at the load again, from the load then: never when the
// first look found the processors busy, never when the second does. Each
// case over a fresh mix, as a program starts its mixes, and against the
// model.
TEST_F(TavjoinRun, StartsTheThreadsFromTheSecondLookAtTheFourthBlock)
{
    if (!three_usable())
        GTEST_SKIP() << "fewer than three usable processors";
    const bool console = !console_is_device();
    const bool one_channel_reads = !chosen_implementations().finder_outruns_reads;
    constexpr FileThreads none{false, false, false, false};
    // One channel whose bytes are only scanned, as cloned or into the null
    // device: a scanner a free processor, four at most.
    const int scanners = std::min(usable_processors(), max_scanners);
    const FileThreads scanned{false, true, false, console, scanners};
#ifdef TAVJOIN_LINUX_LAYER
    const bool cloned = folder_shares_blocks();
#else
    const bool cloned = false;
#endif
    const struct {
        const char* name;
        int channels;
        int first_free;
        int second_free;
        FileThreads threads;
        const char* destination = "out.bin";
    } cases[] = {
        {"free at both looks: a thread each", 3, all_free, all_free, {true, true, false, console}},
        {"two free at both looks: one thread reads and writes", 2, 2, 2, {true, true, true, console}},
        {"two free at the first look, all at the second: a thread each", 3, 2, all_free,
         {true, true, false, console}},
        {"all free at the first look, two at the second: one reads and writes", 3, all_free, 2,
         {true, true, true, console}},
        {"free at the first look, busy at the second: none", 3, all_free, 1, none},
        {"busy at the first look: none, and no second look", 3, 1, all_free, none},
        {"the first look tells nothing (the same clock tick), free at the second", 2, unknown, all_free,
         {true, true, false, console}},
        {"the first look tells nothing, busy at the second", 2, unknown, 1, none},
        {"one channel, free at both looks", 1, all_free, all_free,
         cloned ? scanned : FileThreads{one_channel_reads, true, false, console}},
        {"one channel, busy at the second look", 1, all_free, 1, none},
#ifndef _WIN32  // Windows writes to NUL as to any file
        {"one channel into the null device, free at both looks: scanned", 1, all_free, all_free, scanned,
         null_device},
        {"one channel into the null device, two free at the second look: two scanners", 1, all_free, 2,
         {false, true, false, console, 2}, null_device},
        {"one channel into the null device, busy at the second look", 1, all_free, 1, none, null_device},
#endif
    };
    std::uint32_t seed = 4100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<ModelChannel> channels = write_channels(c.channels, seed += 10);
        FileHandle files[max_channels];
        for (int i = 0; i < c.channels; ++i)
            files[i] = open_channel(("chan" + std::to_string(i + 1)).c_str());
        const FileHandle destination = open_destination(c.destination);
        ASSERT_NE(destination, no_file);
        ASSERT_EQ(empty_file(destination), 0);
        const MixUnderLoad run = mix_under_load(c.first_free, c.second_free, destination, files, c.channels);
        const Mix& mix = *run.mix;
        close_file(destination);
        for (int i = 0; i < c.channels; ++i)
            close_file(files[i]);

        expect_threads(mix.threads_record, c.threads, 4);
        const ModelRun expected = model_mix(channels);
        if (c.destination != null_device) {
            EXPECT_TRUE(read_whole("out.bin") == expected.destination);
        }
        EXPECT_EQ(run.warnings, expected.warnings);
        EXPECT_EQ(mix.destination.write_error, 0);
    }
}

#ifdef TAVJOIN_LINUX_LAYER
// One channel into the null device, scanned by the real layer's reads at
// offsets on a machine all free: the model's warnings, and where those
// reads fail (or come back short), the warnings of the bytes before the
// first range and its read error.
TEST_F(TavjoinRun, ScansOneChannelIntoTheNullDeviceThroughTheLayer)
{
    if (!three_usable())
        GTEST_SKIP() << "fewer than three usable processors";
    const std::vector<ModelChannel> channels = write_channels(1, 4400);
    const std::string& bytes = channels[0].bytes;
    const struct {
        const char* name;
        std::vector<SystemCallFault> faults;
        ModelRun expected;
        int read_error;
    } cases[] = {
        {"read whole", {}, model_mix(channels), 0},
        {"read short", {{"chan1", SystemCall::read_at, 0, -1}}, model_mix(channels), 0},
        {"the reads at offsets fail", {{"chan1", SystemCall::read_at, EIO, -1}},
         model_mix({{bytes.substr(0, 4 * channel_buffer_size), true}}), EIO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plant_faults(c.faults);
        const FileHandle file = open_channel("chan1");
        const FileHandle destination = open_destination(null_device);
        ASSERT_NE(destination, no_file);
        const MixUnderLoad run = mix_under_load(all_free, all_free, destination, &file, 1);
        const Mix& mix = *run.mix;
        close_file(destination);
        close_file(file);
        plant_faults({});

        EXPECT_GE(mix.threads_record.started.scanners, 2);
        EXPECT_EQ(run.warnings, c.expected.warnings);
        EXPECT_EQ(mix.channels[0].read_error, c.read_error);
        EXPECT_EQ(mix.destination.write_error, 0);
    }
}

// TAVJOIN_THREADS caps the scanners too, through the tool's run into the
// null device: the console's thread goes first (here a captured file's),
// then scanners down to two, then the writes thread; one thread is no scan.
TEST_F(TavjoinRun, CapsTheScannersAtTheThreadSetting)
{
    if (usable_processors() < 4)
        GTEST_SKIP() << "fewer than four usable processors";
    const std::vector<ModelChannel> channels = write_channels(1, 4500);
    const FakeLoad load(all_free, all_free);
    const struct {
        const char* setting;
        FileThreads threads;
    } cases[] = {
        {"1", {false, true, false, false}},
        {"2", {false, false, false, false, 2}},
        {"3", {false, true, false, false, 2}},
        {"5", {false, true, false, false, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        set_thread_setting(c.setting);
        const RunResult result = run({null_device, "chan1"});
        set_thread_setting(nullptr);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.console == banner + warnings(model_mix(channels).warnings));
        expect_threads(tool_mix().threads_record, c.threads, 4);
    }
}
#endif

// The run takes its cap from TAVJOIN_THREADS itself, on a machine all free:
// threads beyond it go the console's first; one thread left reads and
// writes, and reads ahead. Anything but a number caps nothing.
TEST_F(TavjoinRun, CapsTheThreadsAtTheThreadSetting)
{
    if (!three_usable())
        GTEST_SKIP() << "fewer than three usable processors";
    const std::vector<ModelChannel> channels = write_channels(3, 4300);
    const ModelRun expected = model_mix(channels);
    const FakeLoad load(all_free, all_free);
    const auto run_with = [&](const char* setting) {
        set_thread_setting(setting);
        const RunResult result = run({"out.bin", "chan1", "chan2", "chan3"});
        set_thread_setting(nullptr);
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(read_whole("out.bin") == expected.destination);
        return tool_mix().threads_record;
    };
    // Unset: the choice's own, reads and writes on a thread each.
    const FileThreadsRecord uncapped = run_with(nullptr);
    EXPECT_EQ(uncapped.started_at_block, 4);
    EXPECT_TRUE(uncapped.started.reads && uncapped.started.writes && !uncapped.started.reads_with_writes);
    const struct {
        const char* setting;
        FileThreads threads;
    } cases[] = {
        {"0", {false, false, false, false}},
        {"1", {true, true, true, false}},
        {"2", {true, true, false, false}},
        {"3 threads", uncapped.started},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting);
        expect_threads(run_with(c.setting), c.threads, 4);
    }
}

#endif

}  // namespace tavjoin
