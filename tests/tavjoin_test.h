// The whole run, in process and through the binary: what every test file
// of tavjoin_test shares (the fixture, the files, the binary and its shell).
#pragma once

#include "file_io.h"
#include "file_io_hooks.h"
#include "frame.h"
#include "frame_copier.h"
#include "hold_and_feed.h"
#include "reference_mixer.h"
#include "run.h"
#include "tool_files.h"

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

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace tavjoin {

namespace fs = std::filesystem;

inline const std::string banner = "Tavrin Mixer 0.1\n";
inline const std::string usage = "usage:\n\tTavjoin <destfile> <chan1file> [<chan2file>] [<chan3file>]\n";

// A path from UTF-8, the encoding of the names in this file (a std::string
// on Windows would be taken in the ANSI code page).
inline fs::path utf8_path(const std::string& name)
{
    return fs::path(std::u8string(name.begin(), name.end()));
}

inline std::string read_whole(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_whole(const fs::path& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Waits up to 20 s for the condition; gives whether it came.
inline bool wait_until(const std::function<bool()>& condition)
{
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The size of the file, or -1 while it does not exist.
inline std::uintmax_t size_of(const fs::path& path)
{
    std::error_code absent;
    return fs::file_size(path, absent);
}

struct RunResult {
    int status;
    std::string console;
    bool stopped = false;  // the run's mix was stopped: the tool would end as stopped
};

// A run that mixed the whole of the model's mix into out.bin: status 0, the
// banner and the model's warnings on the console, and the model's bytes.
inline void expect_whole_mix(const RunResult& result, const ModelRun& expected)
{
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(result.console == banner + warnings(expected.warnings));
    EXPECT_TRUE(read_whole("out.bin") == expected.destination);
}

// The folder of this run of the suite, named after its process, so that runs
// at the same time (two presets, two checkouts) never share one. No other
// running process has this id: a folder of that name is a past run's leftover.
inline fs::path run_folder()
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
        const RunOutcome outcome = run_tavjoin(static_cast<int>(arguments.size()), argv.data());
        std::fflush(stdout);
        return {outcome.status, testing::internal::GetCapturedStdout(), outcome.stopped};
    }

    fs::path folder;
    fs::path previous_folder;
};


#ifdef _WIN32
inline constexpr char null_device[] = "NUL";
#else
inline constexpr char null_device[] = "/dev/null";
#endif

inline std::string quoted(const fs::path& path)
{
    return '"' + fs::path(path).make_preferred().string() + '"';
}

// The shell command that starts the binary with the arguments, which may hold
// redirections and pipes of the system's shell (POSIX sh; cmd.exe on Windows).
// A binary built for another machine starts through its emulator.
inline std::string binary_command(const std::string& arguments)
{
    return TAVJOIN_EMULATOR + quoted(TAVJOIN_BINARY) + " " + arguments;
}

// The command as the system's shell must be given it.
inline std::string for_shell(const std::string& command)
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
inline int run_shell(const std::string& command)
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
inline int run_binary(const std::string& arguments, const std::string& redirection = " > console.txt")
{
    return run_shell(binary_command(arguments) + redirection);
}

// Runs the binary with its console output into a pipe; gives what came
// through it, and the exit status as the shell reports it.
inline RunResult run_binary_into_pipe(const std::string& arguments)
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
inline std::string as_written(const std::string& text)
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

// TAVJOIN_THREADS for this process's runs and the binaries it starts;
// nullptr unsets it.
inline void set_thread_setting(const char* value)
{
#ifdef _WIN32
    _putenv_s("TAVJOIN_THREADS", value == nullptr ? "" : value);
#else
    if (value == nullptr)
        unsetenv("TAVJOIN_THREADS");
    else
        setenv("TAVJOIN_THREADS", value, 1);
#endif
}

#ifndef _WIN32
// The binary in a shell script, where standard output, standard error and
// the limits are the shell's to set; "TAVJOIN " in the script starts it. The
// shell starts with the signals as a user's would, not as the runs in this
// process left them.
inline int run_in_shell(std::string script)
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

inline int shell_status(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
#endif

#ifdef __linux__
// Whether the thread (its id in /proc, as syscall(SYS_gettid) gives it)
// sleeps in the system, as in a wait on a pipe; where /proc cannot tell,
// true.
inline bool thread_sleeps(long thread)
{
    if (!fs::exists("/proc/self/task"))
        return true;
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    const std::size_t after_name = line.rfind(')');
    return after_name != std::string::npos && line.compare(after_name, 3, ") S") == 0;
}

// Whether the file system of the working folder shares blocks between files
// (XFS with reflinks, btrfs): there a mix of one channel is cloned.
inline bool folder_shares_blocks()
{
    write_whole("probe", std::string(4096, '\x01'));
    const int source = open("probe", O_RDONLY | O_CLOEXEC);
    const int destination = open("probe.clone", O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    const bool shares = source >= 0 && destination >= 0 && ioctl(destination, FICLONE, source) == 0;
    close(source);
    close(destination);
    fs::remove("probe");
    fs::remove("probe.clone");
    return shares;
}
#endif

}  // namespace tavjoin
