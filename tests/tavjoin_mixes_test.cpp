// Mixes side by side in one process, over real files and pipes: each owns
// its state (its channels, rings, file queues, sink and stop token), so two
// that run at once on two threads mix as each would alone, and a stop of
// one, whether it mixes or waits on a live channel, leaves the other to
// finish.
#include "tavjoin_test.h"

#include "implementations.h"

#include <memory>
#ifdef __linux__
#include <sys/syscall.h>
#endif

namespace tavjoin {

namespace {

// A mix's sink that keeps count of the noise frames of what it wrote; it is
// called on the mix's console queue, one call at a time, and read once the
// mix is over. Given a flag, it requests its stop at the first noise frames,
// from that queue: the mix, which has the flag as its stop token, stops some
// blocks into its channels. Given a condition, it holds its first call until
// the condition comes (20 s at most): the mix is under way meanwhile.
struct CountedWarnings : NoiseSink {
    std::uint64_t count = 0;
    StopFlag* stop_at_first = nullptr;
    std::function<bool()> hold_first_until;
};

void count_warnings(NoiseSink& sink, std::uint64_t noise_frames)
{
    CountedWarnings& warnings = static_cast<CountedWarnings&>(sink);
    if (warnings.count == 0 && warnings.hold_first_until) {
        EXPECT_TRUE(wait_until(warnings.hold_first_until)) << "the mix was held for ever";
    }
    warnings.count += noise_frames;
    if (warnings.stop_at_first != nullptr)
        request_stop(*warnings.stop_at_first);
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
    // The channel at live_at, if any, is the pipe of that name instead of a
    // file of the mix's own.
    int live_at = -1;
    std::string live_name;
    int thread_cap = -1;
    std::atomic<bool> ended{false};  // mix_files has given back
    std::atomic<long> thread{0};  // on Linux, the thread that mixes (its id in /proc), once it runs
    // Closed only once no request of a stop may come, which may still be
    // under way as the mix ends.
    ~SideMix() { close_stop_flag(stop); }
};

std::string channel_name(const SideMix& side, std::size_t i)
{
    return static_cast<int>(i) == side.live_at ? side.live_name : side.name + "_" + std::to_string(i) + ".bin";
}

// Opens the mix's files, mixes them on the calling thread and closes them.
void run_side_mix(SideMix& side)
{
#ifdef __linux__
    side.thread = syscall(SYS_gettid);
#endif
    side.warnings.take = count_warnings;
    if (side.stopped)
        side.warnings.stop_at_first = &side.stop;
    if (side.stop.wake.waited == -1) {
        EXPECT_EQ(open_stop_flag(side.stop), 0);
    }
    const FileHandle destination = open_destination((side.name + ".bin").c_str());
    FileHandle channels[max_channels];
    int opened = 0;
    for (std::size_t i = 0; i < side.channels.size(); ++i)
        if ((channels[opened] = open_channel(channel_name(side, i).c_str())) != no_file)
            ++opened;
    // As the run does: the destination left by the case before goes.
    side.opened = destination != no_file && opened == static_cast<int>(side.channels.size()) &&
                  empty_file(destination) == 0;
    if (side.opened)
        mix_files(*side.mix, {&side.warnings, &side.stop, side.thread_cap}, destination, channels, opened);
    side.ended = true;
    for (int i = 0; i < opened; ++i)
        close_file(channels[i]);
    if (destination != no_file)
        close_file(destination);
}

// Whether the mix's thread, still mixing, sleeps in the system, as it does
// in a wait on a pipe (on Windows: is in a read of its live channel); where
// that cannot be told (no /proc), whether it is still mixing.
bool sleeps(SideMix& side)
{
    if (side.ended)
        return false;
#ifdef _WIN32
    return in_live_read(side.stop);
#elif defined(__linux__)
    return thread_sleeps(side.thread.load());
#else
    return true;
#endif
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
            EXPECT_EQ(side.mix->stopped, side.stopped);
            EXPECT_EQ(side.mix->destination.write_error, 0);
            for (std::size_t i = 0; i < side.channels.size(); ++i)
                EXPECT_EQ(side.mix->channels[i].read_error, 0);
        }
    }
}

#ifndef _WIN32
namespace {

// The flag whose stop the handler of SIGUSR1 requests.
StopFlag* flag_of_signal;

void request_stop_of_signal(int)
{
    request_stop(*flag_of_signal);
}

}  // namespace
#endif

// A mix whose live channel (a pipe whose writer holds it open with nothing
// more to send) has given its first frames waits for more, having written
// what it mixed: its token's stop, requested from another thread or from a
// signal handler that runs there, ends the wait. It ends as stopped, its
// destination those first passes with exactly their warnings, while a mix
// of files beside it, in the middle of its run, goes on to its whole mix.
// With one to three channels, the live one at each place; on Linux also
// where poll cannot watch the channel, which pselect then waits on beside
// the token's wake. The stopped mix runs without file threads, so that once
// its destination holds those passes and its thread sleeps, it sleeps in
// the wait itself (on Linux and Windows, which tell). A stop that missed
// the wait would leave it waiting until the writer gives up, after 20 s,
// and sends the rest.
TEST_F(TavjoinRun, AMixWaitingOnALiveChannelStopsAtItsOwnToken)
{
    enum class From { another_thread, signal_handler };
    struct Case {
        int channels;
        int live_at;
        From from;
        bool poll_cannot_watch;
    };
    const Case cases[] = {
        {1, 0, From::another_thread, false}, {2, 0, From::another_thread, false},
        {2, 1, From::another_thread, false}, {3, 0, From::another_thread, false},
        {3, 1, From::another_thread, false}, {3, 2, From::another_thread, false},
#ifndef _WIN32
        {1, 0, From::signal_handler, false}, {3, 1, From::signal_handler, false},
#endif
#ifdef __linux__
        {1, 0, From::another_thread, true}, {2, 1, From::another_thread, true},
        {3, 2, From::signal_handler, true},
#endif
    };
#ifndef _WIN32
    struct sigaction handler{}, before;
    handler.sa_handler = request_stop_of_signal;
    sigemptyset(&handler.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &handler, &before), 0);
#endif
    // Whole frames, all noise: the wait comes between two frames.
    const std::string first = repeated("\x40\x01", 6000);
    const std::string rest = random_stream(20000, 3400);
    std::uint32_t seed = 3410;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, live at " + std::to_string(c.live_at) +
                     (c.from == From::signal_handler ? ", from a signal handler" : "") +
                     (c.poll_cannot_watch ? ", poll cannot watch it" : ""));
        SideMix live, whole;
        live.name = "live";
        live.stopped = false;
        live.thread_cap = 0;
        live.live_at = c.live_at;
        whole.name = "whole";
        whole.stopped = false;
        whole.warnings.hold_first_until = [&live] { return live.ended.load(); };
        std::vector<ModelChannel> model, first_passes;
        for (int i = 0; i < c.channels; ++i) {
            live.channels.push_back(i == c.live_at ? first + rest : random_stream(100000 + 7 * i, seed++));
            if (i != c.live_at)
                write_whole(channel_name(live, i), live.channels.back());
            model.push_back({live.channels.back()});
            first_passes.push_back({i == c.live_at ? first : live.channels.back()});
        }
        for (int i = 0; i < 2; ++i) {
            whole.channels.push_back(random_stream(3 * 1024 * 1024 + 5 * i, seed++));
            write_whole(channel_name(whole, i), whole.channels.back());
        }
        const std::string mixed_first = model_mix(first_passes).destination;
        const ModelRun expected = model_mix(model, mixed_first.size());

        const Pause pause{first.size(), [&live] { return live.ended.load(); }};
        PipeFeed feed = feed_pipe(live.channels[c.live_at], pause);
        live.live_name = feed.name;
#ifdef __linux__
        plant_faults(c.poll_cannot_watch ? std::vector<SystemCallFault>{{feed.name, SystemCall::poll, 0, -1}}
                                         : std::vector<SystemCallFault>{});
#endif
        // Made before the threads that look at it.
        ASSERT_EQ(open_stop_flag(live.stop), 0);
        std::thread beside([&] { run_side_mix(live); });
        std::thread stopper([&] {
            EXPECT_TRUE(wait_until([&] { return size_of("live.bin") == mixed_first.size() && sleeps(live); }))
                << "the mix never waited on its live channel";
            EXPECT_FALSE(live.ended) << "the mix ended before its stop was requested";
#ifndef _WIN32
            if (c.from == From::signal_handler) {
                flag_of_signal = &live.stop;
                raise(SIGUSR1);
                return;
            }
#endif
            request_stop(live.stop);
        });
        run_side_mix(whole);
        stopper.join();
        beside.join();
        finish(feed);
#ifdef __linux__
        plant_faults({});
#endif

        EXPECT_TRUE(*pause.went_on) << "the stop did not end the wait";
        ASSERT_TRUE(live.opened);
        ASSERT_TRUE(whole.opened);
        EXPECT_TRUE(live.mix->stopped);
        EXPECT_TRUE(read_whole("live.bin") == expected.destination)
            << read_whole("live.bin").size() << " bytes, not the " << expected.destination.size()
            << " of the first passes";
        EXPECT_EQ(live.warnings.count, expected.warnings);
        const ModelRun whole_mix = model_mix({{whole.channels[0]}, {whole.channels[1]}});
        EXPECT_FALSE(whole.mix->stopped);
        EXPECT_TRUE(read_whole("whole.bin") == whole_mix.destination) << "the mix beside was cut short";
        EXPECT_EQ(whole.warnings.count, whole_mix.warnings);
        for (const SideMix* side : {&live, &whole}) {
            EXPECT_EQ(side->mix->destination.write_error, 0);
            for (std::size_t i = 0; i < side->channels.size(); ++i)
                EXPECT_EQ(side->mix->channels[i].read_error, 0);
        }
        // A stop that missed its wait takes 20 s a case.
        if (HasFailure())
            break;
    }
#ifndef _WIN32
    sigaction(SIGUSR1, &before, nullptr);
#endif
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
