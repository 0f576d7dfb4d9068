// The run over files: arguments, opening, devices, held files, pipes and
// large files.
#include "tavjoin_test.h"

namespace tavjoin {

namespace {

TEST_F(TavjoinRun, ShowsTheUsageWithTooFewArguments)
{
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"out.bin"}}) {
        RunResult result = run(arguments);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.console, banner + usage);
        EXPECT_FALSE(fs::exists("out.bin"));
    }
}

TEST_F(TavjoinRun, MixesUpToThreeChannelsAndIgnoresFurtherArguments)
{
    const std::size_t length = 2 * channel_buffer_size + 17;
    std::vector<ModelChannel> model;
    for (std::uint32_t i = 0; i < 3; ++i) {
        model.push_back({random_stream(length + i, 7 + i)});
        write_whole("chan" + std::to_string(i + 1), model.back().bytes);
    }
    ModelRun expected = model_mix(model);
    write_whole("out.bin", "old content, longer than nothing");

    RunResult result = run({"out.bin", "chan1", "chan2", "chan3", "missing", "also missing"});

    expect_whole_mix(result, expected);
}

TEST_F(TavjoinRun, EmptyChannelGivesAnEmptyDestination)
{
    write_whole("empty", "");
    RunResult result = run({"out.bin", "empty"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.console, banner);
    EXPECT_TRUE(fs::exists("out.bin"));
    EXPECT_EQ(fs::file_size("out.bin"), 0u);
}

enum class DestinationAfter { absent, empty, kept };

struct OpenFailure {
    const char* name;
    std::vector<std::string> arguments;
    std::string failed;
    DestinationAfter destination_after;
};

// "out.bin" holds "old" and "chan" holds a frame before each run; "folder"
// is a folder; "hard" and "soft" are links to "out.bin" (a symbolic link
// needs rights that Windows seldom gives).
const OpenFailure open_failures[] = {
    {"missing second channel", {"out.bin", "chan", "missing"}, "missing", DestinationAfter::empty},
    {"missing third channel", {"out.bin", "chan", "chan2", "missing"}, "missing", DestinationAfter::empty},
    {"destination in a missing folder", {"nowhere/out.bin", "chan"}, "nowhere/out.bin", DestinationAfter::absent},
    {"same channel twice", {"out.bin", "chan", "chan"}, "chan", DestinationAfter::empty},
    {"channel is a folder", {"out.bin", "folder"}, "folder", DestinationAfter::empty},
    {"destination is a folder", {"folder", "chan"}, "folder", DestinationAfter::absent},
    {"destination named as a channel", {"out.bin", "out.bin"}, "out.bin", DestinationAfter::kept},
    {"destination as a later channel", {"out.bin", "chan", "./out.bin"}, "./out.bin", DestinationAfter::kept},
    {"destination behind a missing channel", {"out.bin", "missing", "out.bin"}, "missing", DestinationAfter::kept},
    {"destination through a hard link", {"out.bin", "hard"}, "hard", DestinationAfter::kept},
#ifndef _WIN32
    {"destination through a symbolic link", {"out.bin", "chan", "soft"}, "soft", DestinationAfter::kept},
#endif
};

TEST_F(TavjoinRun, ReportsTheFileThatFailsToOpen)
{
    for (const OpenFailure& failure : open_failures) {
        SCOPED_TRACE(failure.name);
        write_whole("out.bin", "old");
        write_whole("chan", "\x01");
        write_whole("chan2", "\x01");
        fs::create_directory("folder");
        fs::remove("hard");
        fs::create_hard_link("out.bin", "hard");
#ifndef _WIN32
        fs::remove("soft");
        fs::create_symlink("out.bin", "soft");
#endif

        RunResult result = run(failure.arguments);

        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.console, banner + failure.failed + " not found");
        EXPECT_EQ(read_whole("chan"), "\x01") << "a channel changed";
        switch (failure.destination_after) {
        case DestinationAfter::kept:
            EXPECT_EQ(read_whole("out.bin"), "old");
            break;
        case DestinationAfter::empty:
            EXPECT_EQ(read_whole("out.bin"), "");
            break;
        case DestinationAfter::absent:
            EXPECT_FALSE(fs::is_regular_file(failure.arguments[0]));
            break;
        }
    }
}

TEST_F(TavjoinRun, WritesToDevicesThatHaveNoLength)
{
    write_whole("chan", "\x01\x02");
    for (int round = 0; round < 2; ++round) {
        RunResult result = run({null_device, "chan"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.console, banner);
    }
}

TEST_F(TavjoinRun, LeavesFilesHeldByAnotherProgramAlone)
{
    write_whole("out.bin", "old");
    write_whole("chan", "\x01");
    for (const char* held : {"out.bin", "chan"}) {
        SCOPED_TRACE(held);
        Hold holder = hold(held);
        RunResult result = run({"out.bin", "chan"});
        release(holder);

        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.console, banner + held + " not found");
        // A held destination is left as it was; with only the channel held,
        // the destination is emptied as in any failed open of a channel.
        EXPECT_EQ(read_whole("out.bin"), held == std::string("out.bin") ? "old" : "");
    }
}

TEST_F(TavjoinRun, ReadsAChannelFromAPipeToItsEnd)
{
    std::string stream = random_stream(3 * channel_buffer_size + 1, 42);
    write_whole("chan", random_stream(4 * channel_buffer_size, 43));
    ModelRun expected = model_mix({{read_whole("chan")}, {stream}});

    PipeFeed feed = feed_pipe(stream);
    RunResult result = run({"out.bin", "chan", feed.name});
    finish(feed);

    expect_whole_mix(result, expected);
}

// A live channel: the writer sends the first frames, then waits for the
// mix of them to reach the destination before it sends the rest. Alone, the
// channel is written block by block as read; beside a file, the mix waits
// in the destination's buffer unless it is written before the wait.
TEST_F(TavjoinRun, WritesWhatIsMixedBeforeWaitingOnALiveChannel)
{
    struct LiveCase {
        const char* name;
        std::string first;      // what the live channel sends before it waits
        std::string file;       // the channel beside it, if any
        std::size_t mixed;      // the bytes mixed from them when the run waits
    };
    const LiveCase cases[] = {
        {"alone", "\x01\x40\x4E\x20\x31\x32", "", 6},
        {"beside a file", std::string(10, '\x01'), std::string(3 * channel_buffer_size, '\x02'), 20},
    };
    for (const LiveCase& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string stream = test.first + random_stream(3 * channel_buffer_size, 71);
        std::vector<ModelChannel> model{{stream}};
        if (!test.file.empty()) {
            write_whole("chan", test.file);
            model.push_back({test.file});
        }
        ModelRun expected = model_mix(model);
        const std::size_t mixed = test.mixed;
        Pause pause{test.first.size(), [mixed] { return fs::exists("out.bin") && fs::file_size("out.bin") == mixed; }};

        PipeFeed feed = feed_pipe(stream, pause);
        std::vector<std::string> arguments{"out.bin", feed.name};
        if (!test.file.empty())
            arguments.push_back("chan");
        RunResult result = run(arguments);
        finish(feed);

        EXPECT_TRUE(*pause.went_on) << "the first frames waited for the rest of the channel";
        expect_whole_mix(result, expected);
        fs::remove("out.bin");
    }
}

// The binary itself, on the example channels, as a user runs it.
TEST_F(TavjoinRun, BinaryMixesTheExamplesAndExitsWithItsStatus)
{
    const fs::path examples = TAVJOIN_EXAMPLES;
    std::vector<ModelChannel> model;
    std::string arguments = "out.bin";
    for (const char* name : {"channel1.bin", "channel2.bin", "channel3.bin"}) {
        model.push_back({read_whole(examples / name)});
        arguments += " ";
        arguments += quoted(examples / name);
    }
    ModelRun expected = model_mix(model);
    ASSERT_GT(expected.warnings, 0u);

    EXPECT_EQ(run_binary(arguments), 0);
    EXPECT_EQ(read_whole("console.txt"), as_written(banner + warnings(expected.warnings)));
    EXPECT_EQ(read_whole("out.bin"), expected.destination);

    int status = run_binary("out.bin missing");
#ifdef _WIN32
    EXPECT_EQ(status, -1);
#else
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
#endif
    EXPECT_EQ(read_whole("console.txt"), as_written(banner + "missing not found"));
}

// TAVJOIN_THREADS moves only how many file threads run: none, one, two,
// unset or not a number, the binary gives the same bytes, warnings and
// status, channels longer than the blocks before the threads start
// included, and a run that fails (Linux: a destination that takes no byte)
// ends alike.
TEST_F(TavjoinRun, BinaryMixesAlikeWhateverTheThreadSetting)
{
    std::vector<ModelChannel> model;
    for (std::uint32_t i = 0; i < 3; ++i) {
        model.push_back({random_stream(9 * channel_buffer_size + 5 * i, 120 + i)});
        write_whole("chan" + std::to_string(i + 1), model.back().bytes);
    }
    const ModelRun one = model_mix({model[0]});
    const ModelRun three = model_mix(model);
#ifdef __linux__
    set_thread_setting("0");
    const int failed_status = run_binary("/dev/full chan1 chan2 chan3");
    const std::string failed_console = read_whole("console.txt");
    ASSERT_NE(failed_status, 0);
#endif
    for (const char* setting : {static_cast<const char*>(nullptr), "0", "1", "2", "many"}) {
        SCOPED_TRACE(setting == nullptr ? "unset" : setting);
        set_thread_setting(setting);
        for (const ModelRun* expected : {&one, &three}) {
            fs::remove("out.bin");
            EXPECT_EQ(run_binary(expected == &one ? "out.bin chan1" : "out.bin chan1 chan2 chan3"), 0);
            EXPECT_TRUE(read_whole("console.txt") == as_written(banner + warnings(expected->warnings)));
            EXPECT_TRUE(read_whole("out.bin") == expected->destination);
        }
#ifdef __linux__
        EXPECT_EQ(run_binary("/dev/full chan1 chan2 chan3"), failed_status);
        EXPECT_EQ(read_whole("console.txt"), failed_console);
#endif
    }
    set_thread_setting(nullptr);
}

constexpr std::uintmax_t mebibyte = std::uintmax_t{1} << 20;
constexpr std::uintmax_t gibibyte = std::uintmax_t{1} << 30;

// A file of zeros that takes no room on disk: its whole length is a hole.
void write_sparse(const fs::path& path, std::uintmax_t size)
{
    write_whole(path, "");
    fs::resize_file(path, size);
}

// Files longer than a 32-bit offset can tell: without 64-bit file offsets a
// 32-bit build cannot open them (EOVERFLOW), and takes them for missing.
TEST_F(TavjoinRun, OpensFilesPastFourGibibytes)
{
    const std::uintmax_t big_size = 4 * gibibyte + 1;
    const std::string tiny = "\x40\x07";
    write_whole("tiny", tiny);
    // The mixing stops with the tiny channel, so the first bytes of the big
    // one decide the result.
    ModelRun expected = model_mix({{std::string(16, '\0')}, {tiny}});

    write_sparse("big", big_size);
    RunResult result = run({"out.bin", "big", "tiny"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.console, banner + warnings(expected.warnings));
    EXPECT_EQ(read_whole("out.bin"), expected.destination);
    EXPECT_EQ(fs::file_size("big"), big_size);

    // A big destination is emptied and written like any other.
    write_sparse("old.bin", big_size);
    result = run({"old.bin", "tiny"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.console, banner + warnings(1));
    ASSERT_EQ(fs::file_size("old.bin"), tiny.size());
    EXPECT_EQ(read_whole("old.bin"), tiny);
}

// Two channels of 2400 MiB of zeros, one-byte frames, mix into 4800 MiB of
// zeros: the writing goes on past 2 GiB (EFBIG without 64-bit offsets) and
// past 4 GiB. Only 32-bit systems are at risk, and the run is too slow under
// an emulator, so it runs on those that run natively.
TEST_F(TavjoinRun, MixesADestinationPastFourGibibytes)
{
    if (sizeof(void*) > 4 || std::string(TAVJOIN_EMULATOR) != "")
        GTEST_SKIP() << "runs on 32-bit systems without an emulator";
    const std::uintmax_t channel_size = 2400 * mebibyte;
    write_sparse("chan1", channel_size);
    write_sparse("chan2", channel_size);

    RunResult result = run({"out.bin", "chan1", "chan2"});

    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.console, banner);
    ASSERT_EQ(fs::file_size("out.bin"), 2 * channel_size);
    // Blocks at the start, across 2 GiB and 4 GiB, and at the end.
    const std::size_t block_size = 64 * 1024;
    const std::string zeros(block_size, '\0');
    std::ifstream out("out.bin", std::ios::binary);
    for (std::uintmax_t at : {std::uintmax_t{0}, 2 * gibibyte - block_size / 2, 4 * gibibyte - block_size / 2,
                              2 * channel_size - block_size}) {
        std::string block(block_size, 'x');
        out.seekg(static_cast<std::streamoff>(at));
        out.read(block.data(), static_cast<std::streamsize>(block_size));
        EXPECT_EQ(static_cast<std::size_t>(out.gcount()), block_size) << "at " << at;
        EXPECT_TRUE(block == zeros) << "at " << at;
    }
}

}  // namespace

}  // namespace tavjoin
