// Mixes side by side in one process, over real files: each owns its state
// (its channels, rings, file queues, sink and stop token), so two that run
// at once on two threads mix as each would alone, and a stop of one leaves
// the other to finish.
#include "tavjoin_test.h"

#include "implementations.h"

#include <memory>

namespace tavjoin {

namespace {

// A mix's sink that keeps count of the noise frames of what it wrote; it is
// called on the mix's console queue, one call at a time, and read once the
// mix is over. Given a flag, it sets it at the first noise frames, from that
// queue: the mix, which asks the flag as its stop token, stops some blocks
// into its channels.
struct CountedWarnings : NoiseSink {
    std::uint64_t count = 0;
    StopFlag* stop_at_first = nullptr;
};

void count_warnings(NoiseSink& sink, std::uint64_t noise_frames)
{
    CountedWarnings& warnings = static_cast<CountedWarnings&>(sink);
    warnings.count += noise_frames;
    if (warnings.stop_at_first != nullptr)
        warnings.stop_at_first->set = true;
}

// One of the mixes: its files, its state and what it came to.
struct SideMix {
    std::string name;
    std::vector<std::string> channels;
    bool stopped;  // stopped by its token once its first noise warnings are handed over
    std::unique_ptr<Mix> mix = std::make_unique<Mix>();
    StopFlag stop = stop_flag();
    CountedWarnings warnings;
    bool opened = false;
};

// Opens the mix's files, mixes them on the calling thread and closes them.
void run_side_mix(SideMix& side)
{
    side.warnings.take = count_warnings;
    if (side.stopped)
        side.warnings.stop_at_first = &side.stop;
    const FileHandle destination = open_destination((side.name + ".bin").c_str());
    FileHandle channels[max_channels];
    int opened = 0;
    for (std::size_t i = 0; i < side.channels.size(); ++i)
        if ((channels[opened] = open_channel((side.name + "_" + std::to_string(i) + ".bin").c_str())) != no_file)
            ++opened;
    // As the run does: the destination left by the case before goes.
    side.opened = destination != no_file && opened == static_cast<int>(side.channels.size()) &&
                  empty_file(destination) == 0;
    if (side.opened)
        mix_files(*side.mix, {&side.warnings, &side.stop, -1}, destination, channels, opened);
    for (int i = 0; i < opened; ++i)
        close_file(channels[i]);
    if (destination != no_file)
        close_file(destination);
}

}  // namespace

// Several MiB a channel, with noise: many blocks, long enough for the file
// threads to start where the processors are free. The stopped mix's
// destination is a prefix of its whole mix, cut where a block ended, with
// the warnings of the frames in it; the other's is its whole mix.
TEST_F(TavjoinRun, TwoMixesAtOnceEachOwnTheirStateAndStop)
{
    struct Case {
        int stopped_channels;
        int other_channels;
    };
    std::uint32_t seed = 3200;
    for (const Case& c : {Case{1, 3}, Case{2, 2}, Case{3, 1}}) {
        SCOPED_TRACE(std::to_string(c.stopped_channels) + " channels stopped beside " +
                     std::to_string(c.other_channels));
        SideMix sides[2];
        sides[0].name = "stopped";
        sides[0].stopped = true;
        sides[1].name = "whole";
        sides[1].stopped = false;
        for (SideMix& side : sides) {
            const int count = side.stopped ? c.stopped_channels : c.other_channels;
            for (int i = 0; i < count; ++i) {
                side.channels.push_back(random_stream(3 * 1024 * 1024 + 5 * i, seed++));
                write_whole(side.name + "_" + std::to_string(i) + ".bin", side.channels.back());
            }
        }
        std::thread beside([&] { run_side_mix(sides[0]); });
        run_side_mix(sides[1]);
        beside.join();

        for (SideMix& side : sides) {
            SCOPED_TRACE(side.name);
            ASSERT_TRUE(side.opened);
            std::vector<ModelChannel> model;
            for (const std::string& channel : side.channels)
                model.push_back({channel});
            const std::string written = read_whole(side.name + ".bin");
            const ModelRun whole = model_mix(model);
            const ModelRun expected = side.stopped ? model_mix(model, written.size()) : whole;
            if (side.stopped) {
                EXPECT_LT(written.size(), whole.destination.size()) << "the mix did not stop";
                EXPECT_GT(written.size(), 0u);
            }
            EXPECT_TRUE(written == expected.destination)
                << written.size() << " bytes, not a prefix of the mix of " << whole.destination.size();
            EXPECT_EQ(side.warnings.count, expected.warnings);
            EXPECT_EQ(side.mix->destination.write_error, 0);
            for (std::size_t i = 0; i < side.channels.size(); ++i)
                EXPECT_EQ(side.mix->channels[i].read_error, 0);
        }
    }
}

// Two mixes of one channel at once, on data that never resynchronises: the
// finders run such blocks exactly, keeping what a first run finds in the
// channel's scratch for a second, so two mixes that shared a scratch would
// miscount their frames. With every finder this processor runs; each mix
// whole, as alone.
TEST_F(TavjoinRun, TwoMixesOfOneChannelAtOnceEachKeepTheirFindersScratch)
{
    SideMix sides[2];
    std::string mixed[2];
    std::uint64_t due[2];
    for (int i = 0; i < 2; ++i) {
        sides[i].name = "side" + std::to_string(i);
        sides[i].stopped = false;
        sides[i].channels.push_back(
            never_resynchronising_stream(8 * 1024 * 1024 + 3 * static_cast<std::size_t>(i), 3300 + static_cast<std::uint32_t>(i)));
        write_whole(sides[i].name + "_0.bin", sides[i].channels.back());
        const ModelRun whole = model_mix({{sides[i].channels.back()}});
        mixed[i] = whole.destination;
        due[i] = whole.warnings;
    }
    for (const Implementations& implementation : usable_implementations()) {
        SCOPED_TRACE(implementation.name);
        choose_implementations(implementation);
        for (SideMix& side : sides)
            side.warnings.count = 0;
        std::thread beside([&] { run_side_mix(sides[0]); });
        run_side_mix(sides[1]);
        beside.join();
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(sides[i].name);
            ASSERT_TRUE(sides[i].opened);
            EXPECT_TRUE(read_whole(sides[i].name + ".bin") == mixed[i]) << "not the whole mix";
            EXPECT_EQ(sides[i].warnings.count, due[i]);
            EXPECT_EQ(sides[i].mix->destination.write_error, 0);
            EXPECT_EQ(sides[i].mix->channels[0].read_error, 0);
        }
    }
    choose_implementations(usable_implementations().front());
}

}  // namespace tavjoin
