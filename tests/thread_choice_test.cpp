// The choice of the file threads from every input that moves it, the
// TAVJOIN_THREADS setting, and the processors free now: on Linux read from
// fake files, over the generic POSIX layer from load averages handed to it.
#include "file_io.h"
#include "file_io_hooks.h"
#include "thread_choice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <string>
#include <thread>

#ifdef TAVJOIN_GENERIC_POSIX_LAYER
#include <cmath>
#include <cstdlib>

#include <unistd.h>
#endif

#ifdef TAVJOIN_LINUX_LAYER
#include <filesystem>
#include <fstream>
#include <optional>

#include <sched.h>
#include <unistd.h>
#endif

namespace tavjoin {

namespace {

struct ChoiceCase {
    const char* name;
    // usable, free (0: unknown), live, console a device, finder outruns
    // reads, channels, every channel fits one read, cap (-1: none), the
    // channel scanned
    ThreadChoiceInputs inputs;
    // reads, writes, reads with writes, console, scanners
    FileThreads threads;
};

constexpr FileThreads none{false, false, false, false};

const ChoiceCase choice_cases[] = {
    {"every channel fits one read", {15, 0, false, false, false, 3, true, -1}, none},
    {"one usable processor", {1, 0, false, false, false, 3, false, -1}, none},
    {"two processors, three channels: one thread reads and writes", {2, 0, false, false, false, 3, false, -1},
     {true, true, true, true}},
    {"three processors, three channels: a thread each", {3, 0, false, false, false, 3, false, -1},
     {true, true, false, true}},
    {"fifteen processors, two channels", {15, 0, false, false, false, 2, false, -1}, {true, true, false, true}},
    {"fifteen usable, one free", {15, 1, false, false, false, 3, false, -1}, none},
    {"fifteen usable, two free", {15, 2, false, false, false, 3, false, -1}, {true, true, true, true}},
    {"two usable, fifteen free", {2, 15, false, false, false, 3, false, -1}, {true, true, true, true}},
    {"one usable, fifteen free", {1, 15, false, false, false, 2, false, -1}, none},
    {"a live channel among three: the files are read ahead", {15, 0, true, false, false, 3, false, -1},
     {true, false, false, false}},
    {"one live channel", {15, 0, true, false, false, 1, false, -1}, none},
    {"a live channel on one processor", {1, 0, true, false, false, 2, false, -1}, none},
    {"a live channel, one processor free", {15, 1, true, false, false, 2, false, -1}, none},
    {"the console a device", {15, 0, false, true, false, 3, false, -1}, {true, true, false, false}},
    {"one channel, the finder outruns the reads", {15, 0, false, false, true, 1, false, -1},
     {false, true, false, true}},
    {"one channel, a slower finder, three processors", {3, 0, false, false, false, 1, false, -1},
     {true, true, false, true}},
    {"one channel, a slower finder, two processors", {2, 0, false, false, false, 1, false, -1},
     {false, true, false, true}},
    {"one channel, a slower finder, two of fifteen free", {15, 2, false, false, false, 1, false, -1},
     {false, true, false, true}},
    {"one channel to a device", {15, 0, false, true, true, 1, false, -1}, {false, true, false, false}},
    {"no threads by the cap", {15, 0, false, false, false, 3, false, 0}, none},
    {"one thread by the cap: it reads and writes", {15, 0, false, false, false, 3, false, 1},
     {true, true, true, false}},
    {"two threads by the cap: the console's goes", {15, 0, false, false, false, 3, false, 2},
     {true, true, false, false}},
    {"a cap of as many threads as chosen", {15, 0, false, false, false, 3, false, 3}, {true, true, false, true}},
    {"one thread by the cap on two processors", {2, 0, false, false, false, 2, false, 1}, {true, true, true, false}},
    {"one channel, one thread by the cap: the mixer reads", {15, 0, false, false, false, 1, false, 1},
     {false, true, false, false}},
    {"one channel, two threads by the cap", {15, 0, false, false, false, 1, false, 2}, {true, true, false, false}},
    {"a live channel within a cap of one", {15, 0, true, false, false, 3, false, 1}, {true, false, false, false}},
    {"a live channel, no threads by the cap", {15, 0, true, false, false, 3, false, 0}, none},
    {"a cap never adds threads", {1, 0, false, false, false, 3, false, 5}, none},
    // One channel whose bytes are only scanned (cloned, or to the null
    // device): a scanner a free processor, four at most, the writes thread
    // beside; the cap takes the console's thread, then scanners down to two,
    // then the writes thread, then the scan.
    {"one scanned channel, fifteen free", {15, 0, false, false, true, 1, false, -1, true},
     {false, true, false, true, max_scanners}},
    {"one scanned channel, three free", {15, 3, false, false, false, 1, false, -1, true},
     {false, true, false, true, 3}},
    {"one scanned channel, two free", {15, 2, false, true, true, 1, false, -1, true}, {false, true, false, false, 2}},
    {"one scanned channel, one free", {15, 1, false, false, true, 1, false, -1, true}, none},
    {"one scanned channel, two usable", {2, 15, false, false, true, 1, false, -1, true},
     {false, true, false, true, 2}},
    {"one scanned channel read whole", {15, 0, false, false, true, 1, true, -1, true}, none},
    {"a scanned channel within a cap of five", {15, 0, false, false, true, 1, false, 5, true},
     {false, true, false, false, 4}},
    {"a scanned channel within a cap of three", {15, 0, false, false, true, 1, false, 3, true},
     {false, true, false, false, 2}},
    {"a scanned channel within a cap of two: the mixer clones", {15, 0, false, false, true, 1, false, 2, true},
     {false, false, false, false, 2}},
    {"a scanned channel within a cap of one: not scanned", {15, 0, false, false, true, 1, false, 1, true},
     {false, true, false, false}},
    {"a scanned channel, no threads by the cap", {15, 0, false, false, true, 1, false, 0, true}, none},
};

TEST(ThreadChoice, FollowsEveryInput)
{
    for (const ChoiceCase& c : choice_cases) {
        SCOPED_TRACE(c.name);
        const FileThreads chosen = choose_file_threads(c.inputs);
        EXPECT_EQ(chosen.reads, c.threads.reads);
        EXPECT_EQ(chosen.writes, c.threads.writes);
        EXPECT_EQ(chosen.reads_with_writes, c.threads.reads_with_writes);
        EXPECT_EQ(chosen.console, c.threads.console);
        EXPECT_EQ(chosen.scanners, c.threads.scanners);
        if (c.inputs.thread_cap >= 0) {
            EXPECT_LE(thread_count(chosen), c.inputs.thread_cap);
        }
    }
}

TEST(ThreadChoice, TakesTheSettingOnlyWhenItIsANumber)
{
    const struct {
        const char* text;
        int cap;
    } cases[] = {
        {nullptr, -1}, {"", -1},  {"0", 0},     {"1", 1},     {"2", 2},       {"007", 7},
        {"99999999999999999999", INT_MAX},   {"two", -1}, {"2x", -1}, {"-1", -1}, {" 2", -1}, {"2 ", -1},
        {"+2", -1},    {"1.5", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
        EXPECT_EQ(thread_cap_setting(c.text), c.cap);
    }
}

#ifdef TAVJOIN_LINUX_LAYER

namespace fs = std::filesystem;

// /proc/loadavg under a root of the test's own, there as long as it lives;
// nullopt: no such file.
struct FakeLoadavg {
    const fs::path root = fs::path(::testing::TempDir()) / ("thread_choice_test_" + std::to_string(getpid()));
    const std::string root_text = root.string();

    explicit FakeLoadavg(const std::optional<std::string>& loadavg)
    {
        fs::remove_all(root);
        fs::create_directories(root / "proc");
        if (loadavg)
            std::ofstream(root / "proc/loadavg") << *loadavg;
    }
    ~FakeLoadavg() { fs::remove_all(root); }
};

int free_over(const std::optional<std::string>& loadavg, int online)
{
    return processors_free_now(FakeLoadavg(loadavg).root_text.c_str(), online);
}

TEST(ProcessorsFree, AreTheOnlineLessTheOtherRunningTasks)
{
    const struct {
        const char* name;
        std::optional<std::string> loadavg;
        int online;
        int free;
    } cases[] = {
        {"this run alone", "0.52 0.58 0.59 1/278 12686\n", 15, 15},
        {"three others", "0.52 0.58 0.59 4/278 12686\n", 15, 12},
        {"as many others as processors", "14.90 7.00 3.10 16/300 12686\n", 15, 1},
        {"more others than processors", "30.00 20.00 10.00 41/300 12686\n", 15, 1},
        {"one processor", "1.00 1.00 1.00 1/90 12686\n", 1, 1},
        {"three-digit loads, thousands of tasks", "123.45 117.20 101.07 1030/12345 4194303\n", 2048, 1019},
        {"four-digit loads, the most tasks there can be", "1843.21 1790.33 1512.04 4102/4194304 4194304\n", 4096, 1},
        {"no file", std::nullopt, 15, 0},
        {"an empty file", "", 15, 0},
        {"no fields", "garbage\n", 15, 0},
        {"no running count", "0.52 0.58 0.59 /278 12686\n", 15, 0},
        {"no one running, not even this run", "0.52 0.58 0.59 0/278 12686\n", 15, 0},
        {"no total", "0.52 0.58 0.59 4 12686\n", 15, 0},
        {"a total that is no number", "0.52 0.58 0.59 4/x 12686\n", 15, 0},
        {"a count that is no number", "0.52 0.58 0.59 x/278 12686\n", 15, 0},
        {"the file cut short", "0.52 0.58 0.59 4/", 15, 0},
        {"no online processors told", "0.52 0.58 0.59 4/278 12686\n", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(free_over(c.loadavg, c.online), c.free);
    }
}

// The real system: Linux always has /proc/loadavg.
TEST(ProcessorsFree, AreAtLeastThisRunsOwnOnTheRealSystem)
{
    EXPECT_GE(processors_free_since(look_at_load()), 1);
}

// The other tasks run on any processor online, so the free ones are counted
// from those online, not from the few a run may use: under taskset on one
// processor of a host with one other task running, all but one are free.
TEST(ProcessorsFree, AreCountedFromThoseOnlineWhateverTheRunMayUse)
{
    const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    cpu_set_t affinity, one;
    ASSERT_EQ(sched_getaffinity(0, sizeof affinity, &affinity), 0);
    if (online < 3)
        GTEST_SKIP() << "fewer than three processors online";
    CPU_ZERO(&one);
    for (int processor = 0; CPU_COUNT(&one) == 0; ++processor)
        if (CPU_ISSET(processor, &affinity))
            CPU_SET(processor, &one);
    const FakeLoadavg load("0.52 0.58 0.59 2/278 12686\n");
    read_load_under(load.root_text.c_str());
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const int usable = usable_processors();
    const int free = processors_free_since(look_at_load());
    sched_setaffinity(0, sizeof affinity, &affinity);
    read_load_under("");
    EXPECT_EQ(usable, 1);
    EXPECT_EQ(free, online - 1);
}

#endif

#ifdef TAVJOIN_GENERIC_POSIX_LAYER

TEST(ProcessorsFree, AreTheOnlineLessTheLoadOfTheLastMinute)
{
    const struct {
        const char* name;
        double load;
        int online;
        int free;
    } cases[] = {
        {"an idle machine", 0.0, 15, 15},
        {"a little work, rounded away", 0.49, 15, 15},
        {"two and a half others, rounded up", 2.5, 15, 12},
        {"three others", 3.2, 15, 12},
        {"as much load as processors", 15.0, 15, 1},
        {"more load than processors", 40.0, 15, 1},
        {"a load too large to count", 1e300, 15, 1},
        {"one processor", 1.0, 1, 1},
        {"no load told", -1.0, 15, 0},
        {"a load that is no number", std::nan(""), 15, 0},
        {"no online processors told", 0.5, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(processors_free_under(c.load, c.online), c.free);
    }
}

// Where the system tells no load the choice is made as before there was
// one: from the usable processors alone.
TEST(ProcessorsFree, UnknownLeavesTheChoiceToTheUsableProcessors)
{
    const ThreadChoiceInputs unknown{15, processors_free_under(-1.0, 15), false, false, false, 3, false, -1};
    EXPECT_EQ(thread_count(choose_file_threads(unknown)), 3);
}

// The real system's answer is that of its load average (read again until
// it held still across the look).
TEST(ProcessorsFree, AreThoseOfTheSystemsLoadAverage)
{
    const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int attempt = 0; attempt < 10; ++attempt) {
        double before = -1, after = -1;
        ASSERT_EQ(getloadavg(&before, 1), 1);
        const int free = processors_free_since(look_at_load());
        ASSERT_EQ(getloadavg(&after, 1), 1);
        if (before != after)
            continue;
        EXPECT_EQ(free, processors_free_under(before, online));
        EXPECT_GE(free, 1);
        return;
    }
    FAIL() << "the load average never held still";
}

#endif

#ifdef _WIN32
struct SystemTimes {
    std::uint64_t idle, kernel, user;  // the kernel's time holds the idle
};

LoadLook load_of(const SystemTimes& times)
{
    const auto file_time = [](std::uint64_t count) {
        return FILETIME{static_cast<DWORD>(count), static_cast<DWORD>(count >> 32)};
    };
    return load_of_system_times(file_time(times.idle), file_time(times.kernel), file_time(times.user));
}

// Between two looks, in 100 ns, on a system up for a while: counts past 32
// bits, whose low halves wrap between the looks.
TEST(ProcessorsFree, AreTheIdleBetweenTwoSamplesOfTheSystemTimesAndThisRunsOwn)
{
    constexpr std::uint64_t second = 10'000'000;
    const SystemTimes earlier{0x5'ffff'0000, 0x9'ffff'0000, 0x2'ffff'8000};
    // The times a second later, on processors of which idle were idle on
    // average and the busy ones spent their time as user_share of user.
    const auto later = [&](std::uint64_t processors, double idle, double user_share) {
        const auto busy = static_cast<std::uint64_t>((processors - idle) * second);
        const auto user = static_cast<std::uint64_t>(busy * user_share);
        const auto idle_time = static_cast<std::uint64_t>(idle * second);
        return SystemTimes{earlier.idle + idle_time, earlier.kernel + idle_time + busy - user, earlier.user + user};
    };
    const struct {
        const char* name;
        SystemTimes earlier;
        SystemTimes now;
        std::uint64_t processors;
        int free;
    } cases[] = {
        {"half of 16 idle, the busy in user time", earlier, later(16, 8, 1.0), 16, 9},
        {"a quarter of 16 idle, the busy mostly in user time", earlier, later(16, 4, 0.8), 16, 5},
        {"3.9 of 16 idle: whole processors", earlier, later(16, 3.9, 0.5), 16, 4},
        {"all busy: this run's own", earlier, later(16, 0, 0.5), 16, 1},
        {"all idle: all of them", earlier, later(16, 16, 0), 16, 16},
        {"one of two idle", earlier, later(2, 1, 0.5), 2, 2},
        {"no earlier look", {0, 0, 0}, later(16, 8, 0.5), 16, 0},
        {"the same clock tick", earlier, earlier, 16, 0},
        {"the idle count gone back", earlier, {earlier.idle - 1, earlier.kernel + second, earlier.user}, 16, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(processors_free_between(load_of(c.earlier), load_of(c.now), c.processors), c.free);
    }
}

// The times fed to look_at_load: a first look, then every one later, with
// half the processors idle meanwhile.
int fed_looks;

BOOL feed_times(FILETIME* idle, FILETIME* kernel, FILETIME* user)
{
    const std::uint64_t processors = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    const std::uint64_t ticks = fed_looks++ == 0 ? 0 : 1'000'000;
    const std::uint64_t idle_time = 0x5'ffff'0000 + processors / 2 * ticks;
    const std::uint64_t kernel_time = 0x9'ffff'0000 + processors / 2 * ticks;
    const std::uint64_t user_time = 0x2'ffff'8000 + (processors - processors / 2) * ticks;
    for (auto [count, time] : {std::pair{idle_time, idle}, std::pair{kernel_time, kernel}, std::pair{user_time, user}})
        *time = {static_cast<DWORD>(count), static_cast<DWORD>(count >> 32)};
    return TRUE;
}

// A look, and the free processors since it, each from the system's times.
TEST(ProcessorsFree, AreThoseOfTheSystemTimesAtEachLook)
{
    fed_looks = 0;
    take_system_times_from(feed_times);
    const LoadLook earlier = look_at_load();
    const int free = processors_free_since(earlier);
    take_system_times_from(nullptr);
    const int processors = static_cast<int>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
    EXPECT_EQ(fed_looks, 2);
    EXPECT_EQ(free, std::min(processors, processors / 2 + 1));
}

// Windows tells the idle time between two looks, and nothing before a first.
TEST(ProcessorsFree, AreTheIdleSinceAnEarlierLookAndThisRunsOwn)
{
    EXPECT_EQ(processors_free_since({0, 0}), 0);
    const LoadLook earlier = look_at_load();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int free = processors_free_since(earlier);
    EXPECT_GE(free, 1);
    EXPECT_LE(free, static_cast<int>(std::thread::hardware_concurrency()));
}
#endif

}  // namespace

}  // namespace tavjoin
