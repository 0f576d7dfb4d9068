// Stops: Ctrl-C on Windows, signals on POSIX systems, while the run mixes
// and while it waits.
#include "tavjoin_test.h"

#include "file_queue.h"

namespace tavjoin {

namespace {

// What the stops of the tests that call catch_stops themselves set, as the
// run's own flag would be.
StopFlag test_stop = stop_flag();

#ifdef _WIN32

// Writes a byte into the pipe after 5 s, unless its read has ended by then:
// a read that a Ctrl-C missed would wait for ever.
void send_a_byte_unless_read(HANDLE pipe_write_end, const std::atomic<bool>& read_ended)
{
    for (int i = 0; i < 500 && !read_ended; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    DWORD written;
    if (!read_ended)
        WriteFile(pipe_write_end, "x", 1, &written, nullptr);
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
        finish(feed);

        EXPECT_TRUE(handled);
        EXPECT_TRUE(*pause.went_on) << "the wait did not end";
        EXPECT_TRUE(result.stopped);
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
        catch_stops(test_stop);
        std::atomic<bool> read_ended{false};
        std::thread other([&] {
            if (!before_the_read) {
                // Time for the mixing thread to be waiting in its read.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                FileHandle file = open_channel("chan");
                unsigned char bytes[3];
                read_file(file, bytes, sizeof bytes, nullptr);
                close_file(file);
                handle_console_control(CTRL_C_EVENT);
            }
            send_a_byte_unless_read(write_end, read_ended);
        });
        if (before_the_read)
            handle_console_control(CTRL_C_EVENT);
        unsigned char byte;
        const ReadResult read = read_file(reinterpret_cast<FileHandle>(read_end), &byte, 1, &test_stop);
        read_ended = true;
        other.join();
        CloseHandle(read_end);
        CloseHandle(write_end);

        EXPECT_TRUE(stop_requested());
        EXPECT_EQ(read.count, 0u) << "the read did not end at Ctrl-C";
        EXPECT_EQ(read.error, 0);
        EXPECT_TRUE(read.stopped);
    }
}

// A Ctrl-C that comes once the mixing thread has marked itself in a read,
// but before ReadFile has begun, finds no read to cancel: the handler cancels
// again until the read has begun, and ends it.
TEST(ConsoleControl, CtrlCEndsAReadThatHadNotBegunWhenItCame)
{
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    catch_stops(test_stop);
    ASSERT_TRUE(enter_read(test_stop));
    std::thread handler([] { handle_console_control(CTRL_C_EVENT); });
    std::atomic<bool> read_ended{false};
    std::thread late_writer([&] { send_a_byte_unless_read(write_end, read_ended); });
    // The handler tries its first cancel as soon as it has asked for the
    // stop, and misses the read that has not begun; then again and again.
    for (int i = 0; i < 5000 && !stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    unsigned char byte;
    DWORD count = 0;
    const bool read = ReadFile(read_end, &byte, 1, &count, nullptr);
    const DWORD error = read ? 0 : GetLastError();
    leave_read(test_stop);
    read_ended = true;
    handler.join();
    late_writer.join();
    CloseHandle(read_end);
    CloseHandle(write_end);

    EXPECT_FALSE(read) << "the read did not end at Ctrl-C";
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_OPERATION_ABORTED));
}

// A second request to stop, for a run that a write holds (a reader that
// stopped reading), ends the process at once; the first does not.
TEST(ConsoleControlDeathTest, ASecondCtrlCEndsTheRun)
{
    EXPECT_EXIT(
        {
            catch_stops(test_stop);
            handle_console_control(CTRL_C_EVENT);
            std::fputs("went on after the first\n", stderr);
            handle_console_control(CTRL_BREAK_EVENT);
        },
        testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "went on after the first");
}

// The system ends the process as soon as the handler of the console's
// closing returns: the handler waits, while the mixing thread writes what it
// mixed and ends the process itself.
TEST(ConsoleControlDeathTest, TheClosingOfTheConsoleLeavesTheRunTimeToEnd)
{
    EXPECT_EXIT(
        {
            catch_stops(test_stop);
            static std::atomic<bool> handler_returned{false};
            std::thread([] {
                handle_console_control(CTRL_CLOSE_EVENT);
                handler_returned = true;
            }).detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            if (handler_returned || !stop_requested()) {
                std::fputs("the handler returned before the run had ended\n", stderr);
                std::_Exit(1);
            }
            end_as_stopped();
        },
        testing::ExitedWithCode(static_cast<int>(STATUS_CONTROL_C_EXIT)), "");
}

#endif

#ifndef _WIN32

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
#ifdef __linux__
    std::string stat = read_whole("/proc/" + std::to_string(process) + "/stat");
    std::size_t after_name = stat.rfind(')');
    return after_name != std::string::npos && stat.compare(after_name, 3, ") S") == 0;
#else
    // No /proc: ps tells the state, its first letter S for a sleep.
    FILE* ps = popen(("ps -o state= -p " + std::to_string(process)).c_str(), "r");
    char state[16] = "";
    const bool read = ps != nullptr && std::fgets(state, sizeof state, ps) != nullptr;
    if (ps != nullptr)
        pclose(ps);
    return read && state[0] == 'S';
#endif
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

// Sends the held run the signal, reads what it says until it closes its
// console, and gives its exit status.
int stop_held_binary(pid_t child, int signal, int console, std::string& said)
{
    kill(child, signal);
    said += read_from(console);
    close(console);
    return wait_for_exit(child);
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
        EXPECT_EQ(stop_held_binary(child, signal, console, said), 128 + signal);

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

// How many threads the process runs now (an emulator's own among them).
int threads_of(pid_t process)
{
    std::error_code gone;
    int count = 0;
    for (fs::directory_iterator task("/proc/" + std::to_string(process) + "/task", gone), end; !gone && task != end;
         task.increment(gone))
        ++count;
    return count;
}

// The same once the file threads run, which start after the first four
// blocks and then read the channels ahead: the stop is seen where the mixer
// takes a block read ahead. The destination is a FIFO this test reads, and
// stops reading once megabytes have come, far past the first blocks: the
// run, its threads started, waits for it to take more, and the signal
// comes. Then the test reads to the end: the run stops within a block or
// two, not at the end of its channels. With a thread each, and with one
// that reads and writes. Where the processors are all busy the run starts
// no threads, and is run again a while later.
TEST_F(TavjoinRun, BinaryStopsCleanlyOnASignalOnceItsThreadsRun)
{
    std::vector<ModelChannel> model;
    for (std::uint32_t i = 0; i < 3; ++i) {
        model.push_back({random_stream(16 * channel_buffer_size + i, 85 + i)});
        write_whole("chan" + std::to_string(i + 1), model.back().bytes);
    }
    const std::size_t whole = model_mix(model).destination.size();
    const std::size_t read_before_the_stop = 12 * channel_buffer_size;
    ASSERT_EQ(mkfifo("out.fifo", 0600), 0);
    struct StopCase {
        int signal;
        const char* threads;  // TAVJOIN_THREADS: 1 for one thread that reads and writes
    };
    for (const StopCase& test : {StopCase{SIGINT, ""}, StopCase{SIGTERM, ""}, StopCase{SIGINT, "1"}}) {
        const int signal = test.signal;
        SCOPED_TRACE(std::string(strsignal(signal)) + ", TAVJOIN_THREADS=" + test.threads);
        bool threads_ran = false;
        for (int run = 0; run < 20 && !threads_ran && !HasFailure(); ++run) {
            // Spaced out, so that a burst of other work may pass.
            if (run > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            pid_t child = start_binary("out.fifo chan1 chan2 chan3 >console.txt 2>stderr.txt",
                                       [&test] { setenv("TAVJOIN_THREADS", test.threads, 1); });
            const int destination = open("out.fifo", O_RDONLY);
            std::string out = read_from(destination, read_before_the_stop);
            // A file thread beside the mixer's reads the channels ahead, with
            // the writes or on its own. (Under an emulator, whose own thread
            // counts too, a run without them may pass for one with them.)
            threads_ran = threads_of(child) >= 2;
            kill(child, signal);
            out += read_from(destination);
            close(destination);
            EXPECT_EQ(wait_for_exit(child), 128 + signal);
            if (!threads_ran)
                continue;

            EXPECT_GE(out.size(), read_before_the_stop);
            EXPECT_LT(out.size(), whole) << "the run did not stop";
            const ModelRun expected = model_mix(model, out.size());
            EXPECT_TRUE(out == expected.destination) << "not a prefix of the mix";
            const std::string said = read_whole("console.txt");
            EXPECT_TRUE(said == banner + warnings(expected.warnings))
                << (said.size() - banner.size()) / noise_warning_length << " warnings, not " << expected.warnings;
            EXPECT_EQ(read_whole("stderr.txt"), "");
        }
        if (!threads_ran && !HasFailure())
            GTEST_SKIP() << "no run started its file threads: the processors are busy";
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
#ifdef __linux__
        {">/dev/full", SIGTERM, "", "Error : cannot write standard output (No space left on device)\n"},
#endif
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
    EXPECT_EQ(stop_held_binary(child, SIGINT, console, said), 128 + SIGINT);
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


#ifdef __linux__
// A stop that lands just as the run begins to wait on a live channel, after
// it last looked for one, ends the wait: alone, and beside a file read ahead
// by the file threads, which hold the stops back, and where poll cannot
// watch the channel. What was mixed is written, and the run asks to end as
// stopped. A run that lost the stop would wait for more of the channel,
// which comes after 5 s.
TEST_F(TavjoinRun, StopsWhenTheStopLandsJustBeforeAWaitOnALiveChannel)
{
    const std::string first = "\x40\x01\x02";
    const std::string file = repeated("\x01", 3 * channel_buffer_size);
    write_whole("chan", file);
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    // Where poll cannot watch the channel (POLLNVAL, as macOS's poll answers
    // for a terminal), the wait is select's, which the stop must end too.
    for (const auto& [beside_a_file, poll_watches] : {std::pair{false, true}, {true, true}, {false, false}, {true, false}}) {
        SCOPED_TRACE(std::string(beside_a_file ? "beside a file" : "alone") +
                     (poll_watches ? "" : ", a channel that poll cannot watch"));
        const int signal = beside_a_file ? SIGTERM : SIGINT;
        const std::string mixed =
            beside_a_file ? model_mix({{file}, {first}}).destination : model_mix({{first}}).destination;
        fs::remove("out.bin");
        // Opened for reading and writing, so that neither end waits for the other.
        int feed = open("fifo", O_RDWR);
        ASSERT_EQ(write(feed, first.data(), first.size()), static_cast<ssize_t>(first.size()));
        std::atomic<bool> run_ended{false};
        bool more_sent = false;
        // A run that lost the stop gets one more byte, then the end of the
        // channel: it fails the test instead of waiting for ever.
        std::thread late_writer([&] {
            for (int i = 0; i < 500 && !run_ended; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (!run_ended) {
                more_sent = write(feed, "\x01", 1) == 1;
                close(feed);
                feed = -1;
            }
        });
        std::vector<SystemCallFault> faults{{"fifo", SystemCall::wait, signal, 1}};
        if (!poll_watches)
            faults.push_back({"fifo", SystemCall::poll, 0, -1});
        plant_faults(faults);
        std::vector<std::string> arguments{"out.bin", "fifo"};
        if (beside_a_file)
            arguments.insert(arguments.begin() + 1, "chan");
        RunResult result = run(arguments);
        run_ended = true;
        late_writer.join();
        plant_faults({});
        if (feed >= 0)
            close(feed);

        EXPECT_FALSE(more_sent) << "the stop was lost: the run waited on";
        EXPECT_TRUE(result.stopped);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.console, banner + warnings(1));
        EXPECT_EQ(read_whole("out.bin"), mixed);
    }
}
#endif  // __linux__: the system calls made to fail

// A thread that holds the stop signals back (a file thread) takes none while
// read_file waits on a live channel for it either: a stop that came to it
// stays pending, and the read ends only with the byte that comes later.
TEST_F(TavjoinRun, AThreadThatHoldsTheStopsBackTakesNoneWhileItWaits)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    catch_stops(test_stop);
    std::atomic<bool> read_ended{false};
    ReadResult read{};
    bool kept_pending = false;
    std::thread holder([&] {
        hold_stop_signals();
        raise(SIGINT);
        unsigned char byte;
        read = read_file(ends[0], &byte, 1, &test_stop);
        read_ended = true;
        // Taken here, so that it reaches no other thread.
        sigset_t interrupt, pending;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, SIGINT);
        int taken = 0;
        kept_pending = sigpending(&pending) == 0 && sigismember(&pending, SIGINT) == 1 &&
                       sigwait(&interrupt, &taken) == 0 && taken == SIGINT;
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

#endif  // !_WIN32

#ifndef _WIN32

// A file queue's thread holds the stop signals back from its start, so that
// a stop always reaches the mixer's thread; the thread that started it lets
// them through as before. A job on the queue's thread reads its mask there.
struct MaskJob : FileJob {
    sigset_t mask;
};

bool read_signal_mask(FileJob& job)
{
    pthread_sigmask(SIG_BLOCK, nullptr, &static_cast<MaskJob&>(job).mask);
    return true;
}

TEST(FileThreads, HoldTheStopSignalsBack)
{
    sigset_t starter_mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &starter_mask);
    ASSERT_FALSE(sigismember(&starter_mask, SIGINT) || sigismember(&starter_mask, SIGTERM));
    FileQueue queue;
    start_file_queue(queue);
    ASSERT_TRUE(start_file_thread(queue));
    pthread_sigmask(SIG_BLOCK, nullptr, &starter_mask);
    MaskJob job;
    job.perform = read_signal_mask;
    job.ticket = 0;
    submit_file_job(queue, job);
    EXPECT_TRUE(wait_for_file_job(queue, job));
    stop_file_thread(queue);

    for (int signal : {SIGINT, SIGTERM}) {
        EXPECT_TRUE(sigismember(&job.mask, signal)) << "the file thread lets signal " << signal << " through";
        EXPECT_FALSE(sigismember(&starter_mask, signal)) << "the starting thread holds signal " << signal << " back";
    }
}

#endif

}  // namespace

}  // namespace tavjoin
