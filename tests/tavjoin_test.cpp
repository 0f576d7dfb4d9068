#include "file_io.h"
#include "frame_copier.h"
#include "reference_mixer.h"
#include "tavjoin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "system_call_faults.h"

#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

const std::string banner = "Tavrin Mixer 0.1\n";
const std::string usage = "usage:\n\tTavjoin <destfile> <chan1file> [<chan2file>] [<chan3file>]\n";

// A path from UTF-8, the encoding of the names in this file (a std::string
// on Windows would be taken in the ANSI code page).
fs::path utf8_path(const std::string& name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}

std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_whole(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

struct RunResult {
    int status;
    std::string console;
};

// The folder of this run of the suite, named after its process, so that runs
// at the same time (two presets, two checkouts) never share one. No other
// running process has this id: a folder of that name is a past run's leftover.
fs::path run_folder()
{
#ifdef _WIN32
    const unsigned long process = GetCurrentProcessId();
#else
    const long process = getpid();
#endif
    return fs::temp_directory_path() / ("tavjoin_test_" + std::to_string(process));
}

// Each test works in a folder of its own, which is its working directory,
// so that names on the command line are short and relative, as typed.
class TavjoinRun : public testing::Test {
protected:
    void SetUp() override
    {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        folder = run_folder() / test->name();
        fs::remove_all(folder);
        fs::create_directories(folder);
        previous_folder = fs::current_path();
        fs::current_path(folder);
    }
    void TearDown() override
    {
        fs::current_path(previous_folder);
        fs::remove_all(folder);
        // The run's folder goes with its last test; it is kept while not empty.
        std::error_code not_empty;
        fs::remove(folder.parent_path(), not_empty);
    }

    static RunResult run(std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), "Tavjoin");
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        int status = run_tavjoin(static_cast<int>(arguments.size()), argv.data());
        std::fflush(stdout);
        return {status, testing::internal::GetCapturedStdout()};
    }

    fs::path folder;
    fs::path previous_folder;
};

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

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.console == banner + warnings(expected.warnings));
    EXPECT_TRUE(read_whole("out.bin") == expected.destination);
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

enum class Destination { absent, empty, kept };

struct OpenFailure {
    const char* name;
    std::vector<std::string> arguments;
    std::string failed;
    Destination destination_after;
};

// "out.bin" holds "old" and "chan" holds a frame before each run; "folder"
// is a folder; "hard" and "soft" are links to "out.bin" (a symbolic link
// needs rights that Windows seldom gives).
const OpenFailure open_failures[] = {
    {"missing second channel", {"out.bin", "chan", "missing"}, "missing", Destination::empty},
    {"missing third channel", {"out.bin", "chan", "chan2", "missing"}, "missing", Destination::empty},
    {"destination in a missing folder", {"nowhere/out.bin", "chan"}, "nowhere/out.bin", Destination::absent},
    {"same channel twice", {"out.bin", "chan", "chan"}, "chan", Destination::empty},
    {"channel is a folder", {"out.bin", "folder"}, "folder", Destination::empty},
    {"destination is a folder", {"folder", "chan"}, "folder", Destination::absent},
    {"destination named as a channel", {"out.bin", "out.bin"}, "out.bin", Destination::kept},
    {"destination as a later channel", {"out.bin", "chan", "./out.bin"}, "./out.bin", Destination::kept},
    {"destination behind a missing channel", {"out.bin", "missing", "out.bin"}, "missing", Destination::kept},
    {"destination through a hard link", {"out.bin", "hard"}, "hard", Destination::kept},
#ifndef _WIN32
    {"destination through a symbolic link", {"out.bin", "chan", "soft"}, "soft", Destination::kept},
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
        case Destination::kept:
            EXPECT_EQ(read_whole("out.bin"), "old");
            break;
        case Destination::empty:
            EXPECT_EQ(read_whole("out.bin"), "");
            break;
        case Destination::absent:
            EXPECT_FALSE(fs::is_regular_file(failure.arguments[0]));
            break;
        }
    }
}

#ifdef _WIN32
const char null_device[] = "NUL";
#else
const char null_device[] = "/dev/null";
#endif

TEST_F(TavjoinRun, WritesToDevicesThatHaveNoLength)
{
    write_whole("chan", "\x01\x02");
    for (int round = 0; round < 2; ++round) {
        RunResult result = run({null_device, "chan"});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.console, banner);
    }
}

// Holding a file as another program would, and a channel fed through a
// pipe by a thread, in writes of 1000 bytes so that reads come back short:
// each system has its own means.
// A writer that stops after the first `after` bytes of its stream until
// `until` says it may go on, or for 20 s at most; `went_on` tells which.
struct Pause {
    std::size_t after = 0;
    std::function<bool()> until;
    std::shared_ptr<bool> went_on = std::make_shared<bool>(false);
};

// Writes the stream in pieces of 1000 bytes, so that reads come back short,
// pausing where the pause says.
template <class Write>
void write_in_pieces(const std::string& stream, const Pause& pause, Write write_piece)
{
    for (std::size_t at = 0; at < stream.size();) {
        if (pause.until && at == pause.after) {
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!(*pause.went_on = pause.until()) && std::chrono::steady_clock::now() < give_up)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::size_t end = std::min(stream.size(), at < pause.after ? pause.after : at + 1000);
        std::size_t size = std::min<std::size_t>(1000, end - at);
        if (!write_piece(stream.data() + at, size))
            return;
        at += size;
    }
}

#ifdef _WIN32

// On Windows the hold is the open itself: a handle without sharing.
struct Hold {
    HANDLE handle;
};

Hold hold(const char* name)
{
    Hold held{CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
    EXPECT_NE(held.handle, INVALID_HANDLE_VALUE);
    return held;
}

void release(Hold& held)
{
    CloseHandle(held.handle);
}

// A named pipe: it has no file to compare with the destination, and must
// not be opened for the asking, or its one instance would be gone.
struct PipeFeed {
    std::string name;
    std::thread writer;
};

PipeFeed feed_pipe(const std::string& stream, const Pause& pause = {})
{
    PipeFeed feed{"\\\\.\\pipe\\tavjoin_test", {}};
    HANDLE server = CreateNamedPipeA(feed.name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                     4096, 0, nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE);
    feed.writer = std::thread([server, &stream, pause] {
        ConnectNamedPipe(server, nullptr);
        write_in_pieces(stream, pause, [server](const char* bytes, std::size_t size) {
            DWORD written;
            return WriteFile(server, bytes, static_cast<DWORD>(size), &written, nullptr) != 0;
        });
        CloseHandle(server);
    });
    return feed;
}

void finish(PipeFeed& feed)
{
    // Should the run never have connected, the writer must not wait for it.
    CloseHandle(CreateFileA(feed.name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    feed.writer.join();
}

// Ctrl-C while the run waits on a live channel, alone or beside a file (read
// ahead by the file threads): the waiting read is cancelled, what was mixed
// is written, and the run asks to end as stopped. wine gives no console
// event to a process without a console, so the test calls the handler
// itself, as the system would, on a thread of its own.
TEST_F(TavjoinRun, StopsWhileWaitingOnALiveChannelAtCtrlC)
{
    const std::string first = "\x40\x01\x02";
    const std::string stream = first + random_stream(3 * channel_buffer_size, 73);
    const std::string file = repeated("\x01", 3 * channel_buffer_size);
    write_whole("chan", file);
    for (bool beside_a_file : {false, true}) {
        SCOPED_TRACE(beside_a_file ? "beside a file" : "alone");
        const std::string mixed =
            beside_a_file ? model_mix({{file}, {first}}).destination : model_mix({{first}}).destination;
        fs::remove("out.bin");
        std::atomic<bool> run_ended{false};
        bool handled = false;
        // Once the mix of the first frames is written, the run waits on the
        // pipe: Ctrl-C must end the wait before the writer sends any more.
        Pause pause{first.size(), [&] {
            if (!handled && fs::exists("out.bin") && fs::file_size("out.bin") == mixed.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                handled = handle_console_control(CTRL_C_EVENT);
            }
            return run_ended.load();
        }};
        PipeFeed feed = feed_pipe(stream, pause);
        std::vector<std::string> arguments{"out.bin", feed.name};
        if (beside_a_file)
            arguments.insert(arguments.begin() + 1, "chan");
        RunResult result = run(arguments);
        run_ended = true;
        const bool stopped = stop_requested();
        finish(feed);

        EXPECT_TRUE(handled);
        EXPECT_TRUE(*pause.went_on) << "the wait did not end";
        EXPECT_TRUE(stopped);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.console, banner + warnings(1));
        EXPECT_EQ(read_whole("out.bin"), mixed);
    }
}

// Ctrl-C while the mixing thread (this one, once catch_stops has named it)
// waits on an empty pipe ends its read, with no bytes and no error: even when
// a file thread, which reads a channel ahead beside the pipe, reads
// meanwhile, and when the Ctrl-C comes as the read is about to begin, before
// the system has it to cancel. A read the handler missed would wait for
// ever: after 5 s it gets a byte.
TEST_F(TavjoinRun, CtrlCEndsTheMixingThreadsRead)
{
    write_whole("chan", "\x01\x02\x03");
    for (bool before_the_read : {false, true}) {
        SCOPED_TRACE(before_the_read ? "Ctrl-C as the read begins" : "Ctrl-C while a file thread reads");
        HANDLE read_end, write_end;
        ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
        catch_stops();
        std::atomic<bool> read_ended{false};
        std::thread other([&] {
            if (!before_the_read) {
                // Time for the mixing thread to be waiting in its read.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                FileHandle file = open_channel("chan");
                unsigned char bytes[3];
                read_file(file, bytes, sizeof bytes);
                close_file(file);
                handle_console_control(CTRL_C_EVENT);
            }
            for (int i = 0; i < 500 && !read_ended; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            DWORD written;
            if (!read_ended)
                WriteFile(write_end, "x", 1, &written, nullptr);
        });
        if (before_the_read)
            handle_console_control(CTRL_C_EVENT);
        unsigned char byte;
        const ReadResult read = read_file(reinterpret_cast<FileHandle>(read_end), &byte, 1);
        read_ended = true;
        other.join();
        CloseHandle(read_end);
        CloseHandle(write_end);

        EXPECT_TRUE(stop_requested());
        EXPECT_EQ(read.count, 0u) << "the read did not end at Ctrl-C";
        EXPECT_EQ(read.error, 0);
    }
}

// Names that differ only in case reach one file on Windows, and so do the
// device namespace's spellings of its full name: each fails to open as held,
// and the destination keeps its bytes.
TEST_F(TavjoinRun, KnowsTheDestinationUnderAnotherName)
{
    const std::string full = fs::absolute("out.bin").string();
    const std::string full_forward = fs::absolute("out.bin").generic_string();
    for (const std::string& name : {std::string("OUT.BIN"), "\\\\.\\" + full, "//./" + full_forward,
                                    "/\\.\\" + full, "\\\\?\\" + full}) {
        SCOPED_TRACE(name);
        write_whole("out.bin", "old");
        write_whole("chan", "\x01");
        RunResult result = run({"out.bin", "chan", name});
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.console, banner + name + " not found");
        EXPECT_EQ(read_whole("out.bin"), "old");
    }
}

// A name that is not UTF-8 could only be taken with U+FFFD in its place,
// which names another file.
TEST_F(TavjoinRun, RefusesANameThatIsNotUtf8)
{
    write_whole(utf8_path("\xEF\xBF\xBD.bin"), "\x01");
    RunResult result = run({"out.bin", "\xFF.bin"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + "\xFF.bin not found");
}

// Windows reaches a pipe under several spellings of its name. The run opens
// each once, so a server with a single instance serves it.
TEST_F(TavjoinRun, ReadsAPipeUnderEverySpellingOfItsName)
{
    const std::string stream = random_stream(channel_buffer_size + 1, 44);
    const ModelRun expected = model_mix({{stream}});
    for (const char* name : {"\\\\.\\pipe\\tavjoin_test", "//./pipe/tavjoin_test", "\\\\./pipe/tavjoin_test",
                             "/\\.\\pipe\\tavjoin_test", "\\\\?\\pipe\\tavjoin_test"}) {
        SCOPED_TRACE(name);
        PipeFeed feed = feed_pipe(stream);
        RunResult result = run({"out.bin", name});
        finish(feed);

        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.console == banner + warnings(expected.warnings));
        EXPECT_TRUE(read_whole("out.bin") == expected.destination);
    }
}

#else

// Another process takes the file's lock and keeps it until released.
struct Hold {
    pid_t holder;
    int release;
};

Hold hold(const char* name)
{
    int ready[2], done[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        close(done[1]);
        int fd = open(name, O_RDONLY);
        char byte = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(done[0], &byte, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    close(ready[0]);
    return {child, done[1]};
}

void release(Hold& held)
{
    close(held.release);
    waitpid(held.holder, nullptr, 0);
}

// An anonymous pipe, reached by its /dev/fd name as `<(generator)` is.
struct PipeFeed {
    std::string name;
    std::thread writer;
    int read_end;
};

PipeFeed feed_pipe(const std::string& stream, const Pause& pause = {})
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    PipeFeed feed{"/dev/fd/" + std::to_string(ends[0]), {}, ends[0]};
    feed.writer = std::thread([write_end = ends[1], &stream, pause] {
        write_in_pieces(stream, pause, [write_end](const char* bytes, std::size_t size) {
            return write(write_end, bytes, size) == static_cast<ssize_t>(size);
        });
        close(write_end);
    });
    return feed;
}

void finish(PipeFeed& feed)
{
    // Should the run stop early, the writer must not wait for a reader.
    std::signal(SIGPIPE, SIG_IGN);
    close(feed.read_end);
    feed.writer.join();
}

// A device is not held, so a channel may open the destination itself; the
// open files tell it apart.
TEST_F(TavjoinRun, RefusesTheDestinationAsAChannelWhereItIsNotHeld)
{
    RunResult result = run({"/dev/null", "/dev/null"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + "/dev/null not found");
}

TEST_F(TavjoinRun, ReportsAWriteFailureAfterTheWarnings)
{
    write_whole("chan", "\x40\x01\x40\x02");
    RunResult result = run({"/dev/full", "chan"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + warnings(2) + "Error : cannot write /dev/full (No space left on device)\n");
}

TEST_F(TavjoinRun, ReportsAReadFailureAndKeepsWhatCameBefore)
{
    // Reading a process's memory at address 0 fails: a real device error.
    write_whole("chan", "\x40\x01\x02");
    RunResult result = run({"out.bin", "chan", "/proc/self/mem"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + warnings(1) + "Error : cannot read /proc/self/mem (Input/output error)\n");
    EXPECT_EQ(read_whole("out.bin"), "\x40\x01");
}

#endif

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

    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.console == banner + warnings(expected.warnings));
    EXPECT_TRUE(read_whole("out.bin") == expected.destination);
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
        EXPECT_EQ(result.status, 0);
        EXPECT_TRUE(result.console == banner + warnings(expected.warnings));
        EXPECT_TRUE(read_whole("out.bin") == expected.destination);
        fs::remove("out.bin");
    }
}

std::string quoted(const fs::path& path)
{
    return '"' + fs::path(path).make_preferred().string() + '"';
}

// The shell command that starts the binary with the arguments, which may hold
// redirections and pipes of the system's shell (POSIX sh; cmd.exe on Windows).
// A binary built for another machine starts through its emulator.
std::string binary_command(const std::string& arguments)
{
    return TAVJOIN_EMULATOR + quoted(TAVJOIN_BINARY) + " " + arguments;
}

// The command as the system's shell must be given it.
std::string for_shell(const std::string& command)
{
#ifdef _WIN32
    // cmd.exe strips the outer quotes of a command that starts with one.
    return '"' + command + '"';
#else
    return command;
#endif
}

// Runs the command through the system's shell; gives the status as the
// shell reports it.
int run_shell(const std::string& command)
{
#ifdef _WIN32
    // The wide call: the narrow one would take the names to the code page.
    return _wsystem(utf8_path(for_shell(command)).c_str());
#else
    return std::system(for_shell(command).c_str());
#endif
}

// Runs the binary with the arguments, its console output into console.txt
// unless redirected elsewhere; gives the exit status as the shell reports it.
int run_binary(const std::string& arguments, const std::string& redirection = " > console.txt")
{
    return run_shell(binary_command(arguments) + redirection);
}

// Runs the binary with its console output into a pipe; gives what came
// through it, and the exit status as the shell reports it.
RunResult run_binary_into_pipe(const std::string& arguments)
{
#ifdef _WIN32
    FILE* pipe = _wpopen(utf8_path(for_shell(binary_command(arguments))).c_str(), L"rb");
#else
    FILE* pipe = popen(for_shell(binary_command(arguments)).c_str(), "r");
#endif
    EXPECT_NE(pipe, nullptr);
    std::string console;
    char block[4096];
    for (std::size_t count; (count = std::fread(block, 1, sizeof block, pipe)) > 0;)
        console.append(block, count);
#ifdef _WIN32
    return {_pclose(pipe), console};
#else
    return {pclose(pipe), console};
#endif
}

// Console text as a file receives it: Windows ends its lines with \r\n.
std::string as_written(const std::string& text)
{
#ifdef _WIN32
    std::string written;
    for (char c : text)
        written += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return written;
#else
    return text;
#endif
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

#ifndef _WIN32

// Each fault is one a careless file layer would get wrong; "out.bin" holds
// "old" before each run, and the channels are longer than the buffers.
struct LayerFaultCase {
    const char* name;
    std::vector<SystemCallFault> faults;
    std::vector<std::string> arguments;
    int status;
    std::string error_line;  // after the banner and the warnings
    bool mixed;              // out.bin holds the whole mix, else still "old"
};

const LayerFaultCase layer_faults[] = {
    {"short writes", {{"out.bin", SystemCall::write, 0, -1}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"interrupted writes", {{"out.bin", SystemCall::write, EINTR, 3}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"short reads", {{"chan2", SystemCall::read, 0, -1}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"interrupted reads", {{"chan1", SystemCall::read, EINTR, 3}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"interrupted locks", {{"", SystemCall::flock, EINTR, 2}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"a file system that cannot lock", {{"", SystemCall::flock, ENOLCK, -1}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"no locks, and the destination named as a channel",
     {{"", SystemCall::flock, ENOLCK, -1}}, {"out.bin", "chan1", "out.bin"}, -1, "out.bin not found", false},
    {"a destination that fails to close",
     {{"out.bin", SystemCall::close, EIO, 1}}, {"out.bin", "chan1", "chan2"}, -1,
     "Error : cannot write out.bin (Input/output error)\n", true},
    {"a destination that cannot be emptied",
     {{"out.bin", SystemCall::ftruncate, EIO, 1}}, {"out.bin", "chan1", "chan2"}, -1,
     "Error : cannot write out.bin (Input/output error)\n", false},
    {"a channel on another file system with the destination's inode number",
     {{"chan2", SystemCall::fstat, 0, -1, "out.bin"}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"a destination on another file system with standard output's inode number",
     {{"out.bin", SystemCall::fstat, 0, -1, "/dev/stdout"}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
};

TEST_F(TavjoinRun, MendsOrReportsEveryFaultOfTheSystemCalls)
{
    std::vector<ModelChannel> model;
    for (std::uint32_t i = 0; i < 2; ++i) {
        model.push_back({random_stream(2 * channel_buffer_size + 5, 60 + i)});
        write_whole("chan" + std::to_string(i + 1), model.back().bytes);
    }
    const ModelRun expected = model_mix(model);
    for (const LayerFaultCase& test : layer_faults) {
        SCOPED_TRACE(test.name);
        write_whole("out.bin", "old");
        plant_faults(test.faults);
        RunResult result = run(test.arguments);
        std::vector<std::string> left_open = files_left_open();
        plant_faults({});

        EXPECT_EQ(result.status, test.status);
        const std::string warned = test.mixed ? warnings(expected.warnings) : "";
        EXPECT_EQ(result.console, banner + warned + test.error_line);
        EXPECT_TRUE(read_whole("out.bin") == (test.mixed ? expected.destination : "old"));
        EXPECT_TRUE(left_open.empty()) << testing::PrintToString(left_open) << " left open";
    }
}

// A stop that lands just as the run begins to wait on a live channel, after
// it last looked for one, ends the wait: alone, and beside a file read ahead
// by the file threads, which hold the stops back. What was mixed is written,
// and the run asks to end as stopped. A run that lost the stop would wait
// for more of the channel, which comes after 5 s.
TEST_F(TavjoinRun, StopsWhenTheStopLandsJustBeforeAWaitOnALiveChannel)
{
    const std::string first = "\x40\x01\x02";
    const std::string file = repeated("\x01", 3 * channel_buffer_size);
    write_whole("chan", file);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    for (bool beside_a_file : {false, true}) {
        SCOPED_TRACE(beside_a_file ? "beside a file" : "alone");
        const int signal = beside_a_file ? SIGTERM : SIGINT;
        const std::string mixed =
            beside_a_file ? model_mix({{file}, {first}}).destination : model_mix({{first}}).destination;
        fs::remove("out.bin");
        // Opened for reading and writing, so that neither end waits for the other.
        int feed = open("fifo", O_RDWR);
        ASSERT_EQ(write(feed, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        std::atomic<bool> run_ended{false};
        bool more_sent = false;
        std::thread late_writer([&] {
            for (int i = 0; i < 500 && !run_ended; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!run_ended)
                more_sent = write(feed, "\x01", 1) == 1;
        });
        plant_faults({{"fifo", SystemCall::wait, signal, 1}});
        std::vector<std::string> arguments{"out.bin", "fifo"};
        if (beside_a_file)
            arguments.insert(arguments.begin() + 1, "chan");
        RunResult result = run(arguments);
        run_ended = true;
        late_writer.join();
        plant_faults({});
        close(feed);

        EXPECT_FALSE(more_sent) << "the stop was lost: the run waited on";
        EXPECT_TRUE(stop_requested());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.console, banner + warnings(1));
        EXPECT_EQ(read_whole("out.bin"), mixed);
    }
}

// A thread that holds the stop signals back (a file thread) takes none while
// read_file waits on a live channel for it either: a stop that came to it
// stays pending, and the read ends only with the byte that comes later.
TEST_F(TavjoinRun, AThreadThatHoldsTheStopsBackTakesNoneWhileItWaits)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    catch_stops();
    std::atomic<bool> read_ended{false};
    ReadResult read{};
    bool kept_pending = false;
    std::thread holder([&] {
        hold_stop_signals();
        raise(SIGINT);
        unsigned char byte;
        read = read_file(ends[0], &byte, 1);
        read_ended = true;
        // Taken here, so that it reaches no other thread.
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        const timespec at_once{};
        kept_pending = sigtimedwait(&interrupt, nullptr, &at_once) == SIGINT;
    });
    for (int i = 0; i < 20 && !read_ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool ended_early = read_ended;
    EXPECT_EQ(write(ends[1], "x", 1), 1);
    holder.join();
    close(ends[0]);
    close(ends[1]);

    EXPECT_FALSE(ended_early) << "the held thread took the stop";
    EXPECT_EQ(read.count, 1u);
    EXPECT_TRUE(kept_pending);
    EXPECT_FALSE(stop_requested());
}

// Where /dev/null cannot be opened for writing (a root without it, or one
// where it is read-only), a closed standard file stays closed: the
// destination must not take its descriptor, or the console text would land
// in the mix. That is standard output, or standard error once the console
// goes there, standard output being the destination. Writing the console
// fails, and says so where it can.
TEST_F(TavjoinRun, KeepsTheMixCleanWhereAClosedStandardFileCannotBeFilled)
{
    const std::string noisy = repeated("\x40\x01", 1000);
    write_whole("chan", noisy);
    struct ClosedCase {
        const char* name;
        int closed;
        bool output_is_destination;
        const char* said;
    };
    const ClosedCase cases[] = {
        {"standard output closed", STDOUT_FILENO, false, "Error : cannot write standard output (Bad file descriptor)\n"},
        {"standard error closed, standard output the destination", STDERR_FILENO, true, ""},
    };
    for (const ClosedCase& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove("out.bin");
        testing::internal::CaptureStderr();
        const int standard_output = dup(STDOUT_FILENO);
        const int standard_error = dup(STDERR_FILENO);
        if (test.output_is_destination) {
            int out = open("out.bin", O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(out, STDOUT_FILENO);
            close(out);
        }
        close(test.closed);
        plant_faults({{"/dev/null", SystemCall::open, EACCES, -1}});
        char* argv[] = {const_cast<char*>("Tavjoin"), const_cast<char*>("out.bin"), const_cast<char*>("chan"), nullptr};
        const int status = run_tavjoin(3, argv);
        plant_faults({});
        dup2(standard_output, STDOUT_FILENO);
        dup2(standard_error, STDERR_FILENO);
        close(standard_output);
        close(standard_error);
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_EQ(status, -1);
        EXPECT_EQ(said, test.said);
        EXPECT_TRUE(read_whole("out.bin") == noisy) << "the mix holds console text";
    }
}

// Devices are not held: runs share /dev/null, and a run may name it twice.
TEST_F(TavjoinRun, SharesDevicesWithOtherRunsAndWithItself)
{
    write_whole("chan", "\x01\x02");
    Hold holder = hold("/dev/null");
    RunResult shared = run({"/dev/null", "chan"});
    release(holder);
    EXPECT_EQ(shared.status, 0);
    EXPECT_EQ(shared.console, banner);

    RunResult twice = run({"out.bin", "chan", "/dev/null", "/dev/null"});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.console, banner);
    EXPECT_EQ(read_whole("out.bin"), "\x01");
}

// A FIFO destination whose reader leaves after one byte.
TEST_F(TavjoinRun, ReportsADestinationPipeWhoseReaderLeft)
{
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    write_whole("chan", random_stream(4 * destination_buffer_size, 70, false));
    std::thread reader([] {
        int fd = open("fifo", O_RDONLY);
        char byte;
        (void)!read(fd, &byte, 1);
        close(fd);
    });
    RunResult result = run({"fifo", "chan"});
    reader.join();
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + "Error : cannot write fifo (Broken pipe)\n");
}

// The binary in a shell script, where standard output, standard error and
// the limits are the shell's to set; "TAVJOIN " in the script starts it. The
// shell starts with the signals as a user's would, not as the runs in this
// process left them.
int run_in_shell(std::string script)
{
    for (std::size_t at; (at = script.find("TAVJOIN ")) != std::string::npos;)
        script.replace(at, 8, binary_command(""));
    auto broken_pipe = std::signal(SIGPIPE, SIG_DFL);
    auto file_too_large = std::signal(SIGXFSZ, SIG_DFL);
    int status = run_shell(script);
    std::signal(SIGPIPE, broken_pipe);
    std::signal(SIGXFSZ, file_too_large);
    return status;
}

int shell_status(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Standard output that fails or goes away never cuts the mix short, and
// the run says so on standard error.
struct ConsoleCase {
    const char* name;
    const char* script;
    int status;
    const char* standard_error;
    bool mixed = true;  // out.bin holds the whole mix, else it is empty
};

const ConsoleCase console_cases[] = {
    {"a reader that leaves", "(TAVJOIN out.bin noisy 2>stderr.txt; echo $? >status.txt) | head -c 1 >/dev/null", 255,
     "Error : cannot write standard output (Broken pipe)\n"},
    {"a full disk", "TAVJOIN out.bin noisy >/dev/full 2>stderr.txt; echo $? >status.txt", 255,
     "Error : cannot write standard output (No space left on device)\n"},
    {"standard output closed", "TAVJOIN out.bin noisy >&- 2>stderr.txt; echo $? >status.txt", 0, ""},
    {"every standard file closed", "TAVJOIN out.bin noisy <&- >&- 2>&-; echo $? >status.txt", 0, ""},
    // The console goes to standard error, which takes nothing.
    {"standard error closed, standard output the destination",
     "TAVJOIN /dev/stdout noisy >out.bin 2>&-; echo $? >status.txt", 0, ""},
    // A device shows or drops what it is given, whoever writes it: the
    // console stays on standard output.
    {"the null device the destination and standard output",
     "TAVJOIN /dev/null noisy >/dev/null 2>stderr.txt; echo $? >status.txt", 0, "", false},
    // The message written before standard output failed had no line end:
    // on standard error it gets one.
    {"a full disk after a failed open", "TAVJOIN out.bin missing.bin >/dev/full 2>stderr.txt; echo $? >status.txt",
     255, "missing.bin not found\nError : cannot write standard output (No space left on device)\n", false},
};

TEST_F(TavjoinRun, BinaryMixesWholeWhateverBecomesOfStandardOutput)
{
    // Enough warnings to fill any pipe many times over.
    const std::string noisy = repeated("\x40\x01", 400000);
    write_whole("noisy", noisy);
    const std::string mixed = model_mix({{noisy}}).destination;
    for (const ConsoleCase& test : console_cases) {
        SCOPED_TRACE(test.name);
        fs::remove("out.bin");
        write_whole("stderr.txt", "");
        ASSERT_EQ(shell_status(run_in_shell(test.script)), 0);
        EXPECT_EQ(read_whole("status.txt"), std::to_string(test.status) + "\n");
        EXPECT_EQ(read_whole("stderr.txt"), test.standard_error);
        EXPECT_TRUE(read_whole("out.bin") == (test.mixed ? mixed : "")) << "the mix was cut short or holds console text";
    }
}

// A file-size limit is a write error like any other, and what fits stays.
TEST_F(TavjoinRun, BinaryStopsAtAFileSizeLimitAndSaysSo)
{
    const std::string quiet = random_stream(4 * destination_buffer_size, 72, false);
    write_whole("chan", quiet);
    int status = run_in_shell("ulimit -f 1; TAVJOIN out.bin chan >console.txt 2>&1");
    EXPECT_EQ(shell_status(status), 255);
    EXPECT_EQ(read_whole("console.txt"), banner + "Error : cannot write out.bin (File too large)\n");
    EXPECT_TRUE(read_whole("out.bin") == quiet.substr(0, 512));
}

// A console that is a regular file takes the warnings in few large writes:
// every one of them, in order, and where the file reaches a size limit all
// that fitted, then the error, with the mix whole.
TEST_F(TavjoinRun, BinaryWritesEveryWarningToAConsoleFile)
{
    const std::size_t frames = 400000;
    const std::string noisy = repeated("\x40\x01", 2 * frames);
    write_whole("noisy", noisy);
    const std::string warnings = banner + repeated(noise_warning, frames * noise_warning_length);
    const std::size_t limit = 2000 * 512;  // ulimit -f 2000, in blocks of 512 bytes: the mix fits, the warnings do not
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "with a file-size limit" : "whole");
        fs::remove("out.bin");
        write_whole("stderr.txt", "");
        const std::string script = std::string(limited ? "ulimit -f 2000; " : "") +
                                   "TAVJOIN out.bin noisy >console.txt 2>stderr.txt; echo $? >status.txt";
        ASSERT_EQ(shell_status(run_in_shell(script)), 0);
        EXPECT_EQ(read_whole("status.txt"), limited ? "255\n" : "0\n");
        EXPECT_EQ(read_whole("stderr.txt"), limited ? "Error : cannot write standard output (File too large)\n" : "");
        EXPECT_TRUE(read_whole("console.txt") == (limited ? warnings.substr(0, limit) : warnings));
        EXPECT_TRUE(read_whole("out.bin") == noisy);
    }
}

// A destination that is standard output, as a pipe or as the file it was
// sent to: the stream holds the mix alone, and the console text, the banner
// first, goes to standard error.
TEST_F(TavjoinRun, BinaryKeepsTheConsoleOutOfADestinationThatIsStandardOutput)
{
    std::vector<ModelChannel> model;
    for (std::uint32_t i = 0; i < 2; ++i) {
        model.push_back({random_stream(2 * channel_buffer_size, 90 + i)});
        write_whole("chan" + std::to_string(i + 1), model.back().bytes);
    }
    const ModelRun expected = model_mix(model);
    for (const char* script : {"TAVJOIN /dev/stdout chan1 chan2 >mixed.bin 2>console.txt",
                               "TAVJOIN /dev/stdout chan1 chan2 2>console.txt | cat >mixed.bin",
                               "TAVJOIN mixed.bin chan1 chan2 >mixed.bin 2>console.txt"}) {
        SCOPED_TRACE(script);
        fs::remove("mixed.bin");
        EXPECT_EQ(shell_status(run_in_shell(script)), 0);
        EXPECT_TRUE(read_whole("mixed.bin") == expected.destination) << "the mix holds console text";
        EXPECT_TRUE(read_whole("console.txt") == banner + warnings(expected.warnings));
    }
}

// Starts the binary with the arguments, which may hold redirections of the
// shell, in a child process with the signals as a user's shell leaves them;
// in_child runs in the child then, and may change them.
pid_t start_binary(const std::string& arguments, const std::function<void()>& in_child = [] {})
{
    const std::string command = "exec " + binary_command(arguments);
    pid_t child = fork();
    if (child == 0) {
        for (int signal : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGXFSZ})
            std::signal(signal, SIG_DFL);
        in_child();
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return child;
}

// Waits up to 20 s for the condition; gives whether it came.
bool wait_until(const std::function<bool()>& condition)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The child's status as the shell shows it, once it has ended; a child that
// has not ended after 20 s is killed.
int wait_for_exit(pid_t child)
{
    int status = 0;
    if (!wait_until([&] { return waitpid(child, &status, WNOHANG) == child; })) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "the run did not end";
    }
    return shell_status(status);
}

// Whether the process sleeps, as it does waiting for a pipe to take its
// writes; mixing files, it runs.
bool sleeps(pid_t process)
{
    std::string stat = read_whole("/proc/" + std::to_string(process) + "/stat");
    std::size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.compare(after_name, 3, ") S") == 0;
}

// Starts the binary with its standard output into a pipe; gives the child
// and the pipe's end to read.
pid_t start_binary_into_pipe(const std::string& arguments, int& console)
{
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    pid_t child = start_binary(arguments, [&ends] {
        dup2(ends[1], STDOUT_FILENO);
        close(ends[0]);
        close(ends[1]);
    });
    close(ends[1]);
    console = ends[0];
    return child;
}

// The size of the file, or -1 while it does not exist.
std::uintmax_t size_of(const fs::path& path)
{
    std::error_code absent;
    return fs::file_size(path, absent);
}

// Reads the descriptor until it has given at least count bytes, or to its
// end, or until it has given nothing for 20 s.
std::string read_from(int fd, std::size_t count = std::string::npos)
{
    std::string bytes;
    char block[65536];
    while (bytes.size() < count) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 20000) != 1) {
            ADD_FAILURE() << "nothing more came";
            break;
        }
        ssize_t got = read(fd, block, sizeof block);
        if (got <= 0)
            break;
        bytes.append(block, static_cast<std::size_t>(got));
    }
    return bytes;
}

// Starts the binary with its standard output into a pipe, reads the banner
// and the first warning, and reads no more until the run sleeps, waiting
// for the pipe to take its writes. Gives the child, the pipe's end to read
// and what was read.
pid_t start_binary_held_by_its_console(const std::string& arguments, int& console, std::string& said)
{
    pid_t child = start_binary_into_pipe(arguments, console);
    said = read_from(console, banner.size() + noise_warning_length);
    EXPECT_TRUE(wait_until([child] { return sleeps(child); })) << "the run never waited for its console";
    return child;
}

// Ctrl-C or kill while the run mixes regular files: it stops at the next
// block, writes what it mixed, prints exactly the warnings of the frames
// written, and then ends by the signal. The signal comes while the run waits
// for its console, a pipe this test stops reading, to take the warnings of
// the first block written: the middle of a block, where a run killed at once
// would leave warnings unprinted, with more mixed behind it.
TEST_F(TavjoinRun, BinaryStopsCleanlyOnASignal)
{
    std::vector<std::string> channels;
    for (std::uint32_t i = 0; i < 3; ++i) {
        channels.push_back(random_stream(4 * channel_buffer_size, 80 + i));
        write_whole("chan" + std::to_string(i + 1), channels.back());
    }
    const std::size_t whole = model_mix({{channels[0]}, {channels[1]}, {channels[2]}}).destination.size();
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove("out.bin");
        int console;
        std::string said;
        pid_t child = start_binary_held_by_its_console("out.bin chan1 chan2 chan3 2>stderr.txt", console, said);
        kill(child, signal);
        said += read_from(console);
        close(console);
        EXPECT_EQ(wait_for_exit(child), 128 + signal);

        const std::string out = read_whole("out.bin");
        EXPECT_LT(out.size(), whole) << "the run did not stop";
        EXPECT_GT(out.size(), destination_buffer_size) << "what was mixed after the first block was lost";
        const ModelRun expected = model_mix({{channels[0]}, {channels[1]}, {channels[2]}}, out.size());
        EXPECT_TRUE(out == expected.destination) << "not a prefix of the mix";
        EXPECT_TRUE(said == banner + warnings(expected.warnings))
            << (said.size() - banner.size()) / noise_warning_length << " warnings, not " << expected.warnings;
        EXPECT_EQ(read_whole("stderr.txt"), "");
    }
}

// A write that cannot go on (a console nobody reads) would hold a stopped
// run for ever: a second signal ends it at once.
TEST_F(TavjoinRun, BinaryEndsAtOnceOnASecondSignal)
{
    write_whole("noisy", repeated("\x40\x01", 400000));
    int console;
    std::string said;
    pid_t child = start_binary_held_by_its_console("out.bin noisy 2>stderr.txt", console, said);
    kill(child, SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    int status;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the first signal ended the run";
    kill(child, SIGINT);
    EXPECT_EQ(wait_for_exit(child), 128 + SIGINT);
    close(console);
}

// A stop while the run waits on a live channel ends the wait: what was
// mixed is written, and the run ends by the signal, even where its console
// failed and its status would have been -1.
TEST_F(TavjoinRun, BinaryStopsWhileWaitingOnALiveChannel)
{
    struct StopCase {
        const char* console;
        int signal;
        std::string console_said;
        std::string errors_said;
    };
    const StopCase cases[] = {
        {">console.txt", SIGINT, banner + warnings(1), ""},
        {">/dev/full", SIGTERM, "", "Error : cannot write standard output (No space left on device)\n"},
    };
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const std::string first = "\x40\x01\x02";
    for (const StopCase& test : cases) {
        SCOPED_TRACE(test.console);
        fs::remove("out.bin");
        fs::remove("console.txt");
        // Opened for reading and writing, so that neither end waits for the other.
        int feed = open("fifo", O_RDWR);
        ASSERT_EQ(write(feed, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        pid_t child = start_binary(std::string("out.bin fifo ") + test.console + " 2>stderr.txt");
        EXPECT_TRUE(wait_until([&first] { return size_of("out.bin") == first.size(); }));
        kill(child, test.signal);
        EXPECT_EQ(wait_for_exit(child), 128 + test.signal);
        close(feed);
        EXPECT_EQ(read_whole("out.bin"), first);
        EXPECT_EQ(read_whole("console.txt"), test.console_said);
        EXPECT_EQ(read_whole("stderr.txt"), test.errors_said);
    }
}

// A run started with a stop signal ignored (a background job of a script,
// nohup) keeps it ignored: the signal, meant for others, leaves the run
// waiting on its live channel, and it mixes on to the end.
TEST_F(TavjoinRun, BinaryKeepsIgnoringTheStopSignalsItWasStartedToIgnore)
{
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const std::string first = "\x40\x01\x02";
    // Less than the FIFO holds: written at once, whatever the run does.
    const std::string rest = random_stream(60000, 74);
    const ModelRun expected = model_mix({{first + rest}});
    for (int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        fs::remove("out.bin");
        // Not handed to the run, whose channel would then never end.
        int feed = open("fifo", O_RDWR | O_CLOEXEC);
        ASSERT_EQ(write(feed, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        pid_t child = start_binary("out.bin fifo >console.txt 2>stderr.txt", [signal] { std::signal(signal, SIG_IGN); });
        EXPECT_TRUE(wait_until([&first] { return size_of("out.bin") == first.size(); }));
        kill(child, signal);
        ASSERT_EQ(write(feed, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
        close(feed);
        EXPECT_EQ(wait_for_exit(child), 0);
        EXPECT_TRUE(read_whole("out.bin") == expected.destination) << "the mix was cut short";
        EXPECT_TRUE(read_whole("console.txt") == banner + warnings(expected.warnings));
        EXPECT_EQ(read_whole("stderr.txt"), "");
    }
}

// A live channel this test feeds: a FIFO, or a terminal (a pseudo-terminal
// in raw mode, so that its bytes pass as they are, at once). The terminal
// stays open here too, so that it keeps its mode and never hangs up.
struct LiveFeed {
    std::string name;
    int feed = -1;
    int terminal = -1;
};

bool open_live_feed(bool terminal, LiveFeed& live)
{
    if (!terminal) {
        live.name = "fifo";
        // Opened for reading and writing, so that neither end waits for the other.
        return mkfifo("fifo", 0600) == 0 && (live.feed = open("fifo", O_RDWR)) >= 0;
    }
    live.feed = posix_openpt(O_RDWR | O_NOCTTY);
    if (live.feed < 0 || grantpt(live.feed) != 0 || unlockpt(live.feed) != 0 || ptsname(live.feed) == nullptr)
        return false;
    live.name = ptsname(live.feed);
    live.terminal = open(live.name.c_str(), O_RDWR | O_NOCTTY);
    termios mode;
    if (live.terminal < 0 || tcgetattr(live.terminal, &mode) != 0)
        return false;
    cfmakeraw(&mode);
    return tcsetattr(live.terminal, TCSANOW, &mode) == 0;
}

void close_live_feed(LiveFeed& live)
{
    close(live.feed);
    if (live.terminal >= 0)
        close(live.terminal);
}

// The same beside a regular file, with the file threads running: the stop
// still reaches the mixer's thread, whose wait it ends, and what was mixed
// before the wait is written. A terminal may wait like a pipe, so it too is
// read only by the mixer's thread, never ahead on a thread that holds the
// stop back.
TEST_F(TavjoinRun, BinaryStopsWhileWaitingOnALiveChannelBesideAFile)
{
    const std::string first = "\x40\x01";
    const std::string file = repeated("\x01", 3 * channel_buffer_size);
    write_whole("chan", file);
    const ModelRun expected = model_mix({{file}, {first}});
    for (bool terminal : {false, true}) {
        SCOPED_TRACE(terminal ? "a terminal" : "a FIFO");
        LiveFeed live;
        if (!open_live_feed(terminal, live)) {
            close_live_feed(live);
            ADD_FAILURE() << "no live channel here";
            continue;
        }
        for (int signal : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(strsignal(signal));
            fs::remove("out.bin");
            ASSERT_EQ(write(live.feed, first.data(), first.size()), static_cast<ssize_t>(first.size()));
            pid_t child = start_binary("out.bin chan " + live.name + " >console.txt 2>stderr.txt");
            EXPECT_TRUE(wait_until([&expected] { return size_of("out.bin") == expected.destination.size(); }));
            kill(child, signal);
            EXPECT_EQ(wait_for_exit(child), 128 + signal);
            EXPECT_EQ(read_whole("out.bin"), expected.destination);
            EXPECT_EQ(read_whole("console.txt"), banner + warnings(expected.warnings));
            EXPECT_EQ(read_whole("stderr.txt"), "");
            // A run that never waited where it should takes 40 s to give up on.
            if (HasFailure())
                break;
        }
        close_live_feed(live);
    }
}

// A stop that comes while the mix is written before a wait on a live channel
// (here: its warnings, into a console this test does not read yet) is not
// left to wait: the run ends once the write is done.
TEST_F(TavjoinRun, BinaryStopsWhileWritingBeforeAWait)
{
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    int feed = open("fifo", O_RDWR);
    // Less than the FIFO holds, warnings enough to fill the console's pipe.
    const std::string sent = repeated("\x40\x01", 40000);
    ASSERT_EQ(write(feed, sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    const std::string file = repeated("\x40\x02", 200000);
    write_whole("chan", file);
    const ModelRun expected = model_mix({{sent}, {file}});

    int console;
    std::string said;
    pid_t child = start_binary_held_by_its_console("out.bin fifo chan 2>stderr.txt", console, said);
    kill(child, SIGINT);
    said += read_from(console);
    close(console);
    EXPECT_EQ(wait_for_exit(child), 128 + SIGINT);
    close(feed);
    EXPECT_TRUE(read_whole("out.bin") == expected.destination);
    EXPECT_TRUE(said == banner + warnings(expected.warnings));
    EXPECT_EQ(read_whole("stderr.txt"), "");
}

// A terminal that closes hangs up: the kernel sends SIGHUP to the run, the
// leader of the terminal's session, as a shell passes it on to its jobs.
// The run goes on to the end of the mix, and its console fails.
TEST_F(TavjoinRun, BinaryMixesWholeWhenItsTerminalHangsUp)
{
    const std::string noisy = repeated("\x40\x01", 400000);
    write_whole("noisy", noisy);
    int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0 || ptsname(terminal) == nullptr)
        GTEST_SKIP() << "no pseudo-terminal here";
    const std::string terminal_name = ptsname(terminal);
    pid_t child = start_binary("out.bin noisy 2>stderr.txt", [&terminal_name, terminal] {
        close(terminal);
        setsid();
        // The first terminal a session leader opens becomes its own.
        int own = open(terminal_name.c_str(), O_RDWR);
        dup2(own, STDIN_FILENO);
        dup2(own, STDOUT_FILENO);
        close(own);
    });
    // The banner and some warnings: the run is mixing, or waits for the
    // terminal to take more.
    read_from(terminal, 4096);
    close(terminal);
    EXPECT_EQ(wait_for_exit(child), 255);
    EXPECT_EQ(read_whole("stderr.txt"), "Error : cannot write standard output (Input/output error)\n");
    EXPECT_TRUE(read_whole("out.bin") == noisy) << "the mix was cut short";
}

#endif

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

// Names in three scripts, each beside a look-alike that a code page without
// its characters would turn it into ('ä' as 'a'): the run reads and writes
// the files named, never the look-alikes, and messages show names as typed.
// On Windows the suite runs this again under code pages 1252, 1251 and 932.
TEST_F(TavjoinRun, BinaryTakesNamesInAnyScript)
{
#ifdef _WIN32
    if (const char* code_page = std::getenv("TAVJOIN_TEST_CODE_PAGE")) {
        ASSERT_EQ(std::to_string(GetACP()), code_page) << "the locale of that code page is missing";
    }
#endif
    std::vector<ModelChannel> model;
    std::string arguments;
    for (const char* name : {"Kanal_ä.bin", "Канал.bin", "チャンネル.bin"}) {
        model.push_back({random_stream(40 + model.size(), 60 + static_cast<std::uint32_t>(model.size()))});
        write_whole(utf8_path(name), model.back().bytes);
        arguments += std::string(" ") + name;
    }
    ModelRun expected = model_mix(model);
    write_whole("Kanal_a.bin", "\x01\x01\x01");
    write_whole("Ziel_a.bin", "kept");
    write_whole("Fehlt_o.bin", "\x01");

    for (const char* destination : {"Ziel_ä.bin", "Вывод.bin", "出力.bin"}) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(run_binary(destination + arguments), 0);
        EXPECT_EQ(read_whole("console.txt"), as_written(banner + warnings(expected.warnings)));
        EXPECT_TRUE(read_whole(utf8_path(destination)) == expected.destination);
    }
    EXPECT_NE(run_binary("Ziel_ä.bin Fehlt_ö.bin"), 0);
    EXPECT_EQ(read_whole("console.txt"), as_written(banner + "Fehlt_ö.bin not found"));
    EXPECT_EQ(read_whole(utf8_path("Ziel_ä.bin")), "");
    EXPECT_EQ(read_whole("Ziel_a.bin"), "kept");
    EXPECT_EQ(read_whole("Kanal_a.bin"), "\x01\x01\x01");
}

// Names longer than Windows' old limit of 260 characters, relative and, on
// Windows, in full with the \\?\ prefix.
TEST_F(TavjoinRun, BinaryTakesNamesLongerThan260Characters)
{
    std::string folder_name;
    for (char letter : {'a', 'b', 'c', 'd', 'e'})
        folder_name += std::string(60, letter) + "/";
    fs::create_directories(folder_name);
    const std::string channel = folder_name + "chan";
    const std::string destination = folder_name + "out.bin";
    ASSERT_GT(channel.size(), 260u);
    write_whole(channel, "\x40\x01");

    EXPECT_EQ(run_binary(destination + " " + channel), 0);
    EXPECT_EQ(read_whole("console.txt"), as_written(banner + warnings(1)));
    EXPECT_EQ(read_whole(destination), "\x40\x01");
#ifdef _WIN32
    const std::string full = "\\\\?\\" + fs::absolute(folder_name).make_preferred().string();
    EXPECT_EQ(run_binary(full + "copy.bin " + full + "chan"), 0);
    EXPECT_EQ(read_whole(folder_name + "copy.bin"), "\x40\x01");
    // remove_all lists folders through the C runtime, which stops at 260
    // characters: the long names go one by one.
    for (const char* name : {"chan", "out.bin", "copy.bin"})
        DeleteFileW(utf8_path(full + name).c_str());
    fs::path long_folder = utf8_path(full).parent_path();
    for (int depth = 0; depth < 5; ++depth, long_folder = long_folder.parent_path())
        RemoveDirectoryW(long_folder.c_str());
#endif
}

// Standard output on a pipe and on the null device, beside the file above,
// with warnings enough for several blocks of them.
TEST_F(TavjoinRun, BinaryWritesItsConsoleToAPipeAndToTheNullDevice)
{
    std::vector<ModelChannel> model;
    for (std::uint32_t i = 0; i < 2; ++i) {
        model.push_back({random_stream(2 * channel_buffer_size, 50 + i)});
        write_whole("chan" + std::to_string(i + 1), model.back().bytes);
    }
    ModelRun expected = model_mix(model);
    ASSERT_GT(expected.warnings, 10000u);

    RunResult piped = run_binary_into_pipe("out.bin chan1 chan2");
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.console == as_written(banner + warnings(expected.warnings)));
    EXPECT_TRUE(read_whole("out.bin") == expected.destination);

    fs::remove("out.bin");
    EXPECT_EQ(run_binary("out.bin chan1 chan2", std::string(" > ") + null_device), 0);
    EXPECT_TRUE(read_whole("out.bin") == expected.destination);
}

#ifdef _WIN32
// The system's reasons are UTF-8 like every other text, whatever the code
// page: under 1251 and 932 wine gives them in Russian and in Japanese.
TEST(SystemText, ReasonsAreTheSystemsMessagesInUtf8)
{
    const std::string reason = error_text(ERROR_FILE_NOT_FOUND);
    wchar_t message[512];
    ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND,
                             0, message, 512, nullptr),
              0u);
    const std::wstring wide = utf8_path(reason).wstring();
    EXPECT_FALSE(wide.empty());
    EXPECT_EQ(std::wstring(message).substr(0, wide.size()), wide);
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos);
}

// Console text goes in pieces, which never end between the halves of a
// surrogate pair: U+1F600 after 8191 letters would be split by the end of
// the first piece.
TEST(ConsoleOutput, KeepsEveryCharacterWholeAcrossPieces)
{
    for (std::size_t letters : {8190, 8191, 8192, 16383}) {
        SCOPED_TRACE(std::to_string(letters) + " letters");
        const std::wstring text = std::wstring(letters, L'a') + L"\U0001F600 not found";
        for (std::size_t at = 0, piece; at < text.size(); at += piece) {
            piece = console_piece_length(text.data(), text.size(), at);
            ASSERT_GT(piece, 0u);
            ASSERT_LE(at + piece, text.size());
            EXPECT_FALSE(IS_HIGH_SURROGATE(text[at + piece - 1]) && at + piece < text.size())
                << "a piece ends inside a character at " << at + piece;
        }
    }
}

// A destination that is the file standard output was sent to is held by
// the shell's handle: it fails to open, and no mix meets the console text.
TEST_F(TavjoinRun, BinaryRefusesADestinationThatIsStandardOutput)
{
    write_whole("chan", "\x40\x01\x02");
    EXPECT_EQ(run_binary("out.bin chan", " > out.bin"), -1);
    EXPECT_EQ(read_whole("out.bin"), as_written(banner + "out.bin not found"));
}

// A reader that has gone is the error of the write, for the caller to tell.
TEST(ConsoleOutput, GivesTheErrorOfAPipeWhoseReaderHasGone)
{
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    CloseHandle(read_end);
    HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    int error = write_console("lost\n", 5);
    SetStdHandle(STD_OUTPUT_HANDLE, standard_output);
    CloseHandle(write_end);
    EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) << error;
}

// Standard output a pipe whose reader has gone: the mix is made whole, and
// the run says so on standard error and ends with -1.
TEST_F(TavjoinRun, MixesWholeWhenStandardOutputHasNoReader)
{
    const std::string noisy = repeated("\x40\x01", 40000);
    write_whole("chan", noisy);
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    CloseHandle(read_end);
    HANDLE errors = CreateFileA("stderr.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE standard_error = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    SetStdHandle(STD_ERROR_HANDLE, errors);
    char* argv[] = {const_cast<char*>("Tavjoin"), const_cast<char*>("out.bin"), const_cast<char*>("chan"), nullptr};
    int status = run_tavjoin(3, argv);
    SetStdHandle(STD_OUTPUT_HANDLE, standard_output);
    SetStdHandle(STD_ERROR_HANDLE, standard_error);
    CloseHandle(write_end);
    CloseHandle(errors);

    EXPECT_EQ(status, -1);
    const std::string said = read_whole("stderr.txt");
    EXPECT_EQ(said.rfind("Error : cannot write standard output (", 0), 0u) << said;
    EXPECT_TRUE(said.size() > 3 && said.substr(said.size() - 3) == ")\r\n") << said;
    EXPECT_TRUE(read_whole("out.bin") == model_mix({{noisy}}).destination);
}
#endif

}  // namespace
