// The choice of the file threads from every input that moves it, the
// TAVJOIN_THREADS setting, and the processors free now: on Linux read from
// fake files, over the generic POSIX layer from load averages handed to it.
#include "file_io.h"
#include "file_io_hooks.h"
#include "thread_choice.h"

#include <gtest/gtest.h>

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

#include <unistd.h>
#endif

namespace tavjoin {

namespace {

struct ChoiceCase {
    const char* name;
    // usable, free (0: unknown), live, console a device, finder outruns
    // reads, channels, every channel fits one read, cap (-1: none)
    ThreadChoiceInputs inputs;
    // reads, writes, reads with writes, console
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

// /proc/loadavg under a root of the test's own; nullopt: no such file.
int free_over(const std::optional<std::string>& loadavg, int online)
{
    const fs::path root = fs::path(::testing::TempDir()) / ("thread_choice_test_" + std::to_string(getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "proc");
    if (loadavg)
        std::ofstream(root / "proc/loadavg") << *loadavg;
    const int free = processors_free_now(root.string().c_str(), online);
    fs::remove_all(root);
    return free;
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
