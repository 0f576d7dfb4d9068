// The file layer over the Win32 file interface.
//
// Exclusive use is the system's own: every file is opened with share mode
// 0, so a second open of a held file fails, by this run or another program.
//
// Names and text are UTF-8 in the rest of Tavjoin and UTF-16 in every call
// to the system, whatever the system's code page: the ...W functions take
// every name a user can type, and names longer than MAX_PATH.
#include "file_io.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

namespace tavjoin {

namespace {

HANDLE handle_of(FileHandle file)
{
    return reinterpret_cast<HANDLE>(file);
}

FileHandle file_of(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? no_file : reinterpret_cast<FileHandle>(handle);
}

bool same_identity(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b)
{
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

std::string utf8_of(const wchar_t* text, int length)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, length, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// What is not UTF-8 becomes U+FFFD.
std::wstring wide_of(const char* text, std::size_t length)
{
    int size = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(length), wide.data(), size);
    return wide;
}

// A name as the system takes it, or an empty one, which opens nothing, when
// it holds U+FFFD: that stands for bytes that are not UTF-8, or for half a
// surrogate pair on the command line, which UTF-8 cannot carry, and would
// reach a file named with U+FFFD instead. (A name that truly holds U+FFFD is
// refused with them: refusing never loses a byte.)
std::wstring system_name(const char* name)
{
    std::wstring wide = wide_of(name, std::strlen(name));
    if (wide.find(L'\uFFFD') != std::wstring::npos)
        return {};
    return wide;
}

HANDLE open_named(const char* name, DWORD access, DWORD sharing, DWORD disposition, DWORD flags)
{
    std::wstring wide = system_name(name);
    if (wide.empty())
        return INVALID_HANDLE_VALUE;
    return CreateFileW(wide.c_str(), access, sharing, nullptr, disposition, flags, nullptr);
}

// The record of a stop flag's wake (StopWake::waited points to it): the
// thread that reads a live channel for the flag's mix, and whether it is in
// a read, which a stop cancels. A read waiting on a pipe or a console is not
// interrupted as a POSIX one by a signal, and an anonymous pipe cannot be
// read overlapped, beside an event: the read is cancelled, and fails with
// ERROR_OPERATION_ABORTED. The stop
// cancels holding the lock, which the reading thread takes to leave its
// read: a read that ends meanwhile is not followed by a write before the
// cancel is done, and a write is never cancelled, so that what was mixed is
// written whole. The file threads' reads, of files that never wait, are
// handed no token and leave it alone: they would hide a wait of the mix's
// thread.
struct LiveRead {
    SRWLOCK lock = SRWLOCK_INIT;
    HANDLE thread = nullptr;  // the last thread that read, kept open: its id stays its own
    DWORD thread_id = 0;
    bool in_read = false;
};

LiveRead* live_read_of(const StopToken& stop)
{
    return stop.wake.waited == -1 ? nullptr : reinterpret_cast<LiveRead*>(stop.wake.waited);
}

// Cancels the read of the record's thread, if it is in one. The read may be
// marked but not yet begun, which a cancel misses (ERROR_NOT_FOUND): the
// cancel is made again until it lands or the read is left.
void cancel_read(LiveRead& read)
{
    for (;;) {
        AcquireSRWLockExclusive(&read.lock);
        const bool done = !read.in_read || CancelSynchronousIo(read.thread) || GetLastError() != ERROR_NOT_FOUND;
        ReleaseSRWLockExclusive(&read.lock);
        if (done)
            return;
        Sleep(1);
    }
}

// The stop machinery of the tool's run. The console's events reach the
// whole process, so what their handler (on a thread of the system's own)
// sets is the process's, set up by catch_stops: whether a stop came, and
// the run's flag, its mix's stop token, whose stop the handler requests.
std::atomic<bool> stop_came;
std::atomic<StopFlag*> run_stop;

}  // namespace

// The calling thread begins a read for the token's mix, unless a stop was
// requested: then the read must not begin, since no cancel would come for
// it. Outside the anonymous namespace, as leave_read, for the tests alone
// (tests/file_io_hooks.h): a test puts a stop between the mark and the read.
bool enter_read(StopToken& stop)
{
    LiveRead* read = live_read_of(stop);
    if (read == nullptr)
        return !stop.requested(stop);
    AcquireSRWLockExclusive(&read->lock);
    const bool may_read = !stop.requested(stop);
    if (may_read && read->thread_id != GetCurrentThreadId()) {
        if (read->thread != nullptr)
            CloseHandle(read->thread);
        read->thread = nullptr;
        DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &read->thread, 0, FALSE,
                        DUPLICATE_SAME_ACCESS);
        read->thread_id = GetCurrentThreadId();
    }
    read->in_read = may_read;
    ReleaseSRWLockExclusive(&read->lock);
    return may_read;
}

void leave_read(StopToken& stop)
{
    LiveRead* read = live_read_of(stop);
    if (read == nullptr)
        return;
    AcquireSRWLockExclusive(&read->lock);
    read->in_read = false;
    ReleaseSRWLockExclusive(&read->lock);
}

// Outside the anonymous namespace for the tests alone (tests/file_io_hooks.h).
bool in_live_read(StopToken& stop)
{
    LiveRead* read = live_read_of(stop);
    if (read == nullptr)
        return false;
    AcquireSRWLockExclusive(&read->lock);
    const bool reading = read->in_read;
    ReleaseSRWLockExclusive(&read->lock);
    return reading;
}

int open_stop_flag(StopFlag& flag)
{
    flag.requested = stop_flag_set;
    flag.set.store(false, std::memory_order_relaxed);
    LiveRead* read = new (std::nothrow) LiveRead;
    if (read == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    flag.wake.waited = reinterpret_cast<std::intptr_t>(read);
    return 0;
}

void close_stop_flag(StopFlag& flag)
{
    LiveRead* read = live_read_of(flag);
    if (read != nullptr && read->thread != nullptr)
        CloseHandle(read->thread);
    delete read;
    flag.wake = {};
}

void request_stop(StopFlag& flag)
{
    flag.set.store(true, std::memory_order_relaxed);
    if (LiveRead* read = live_read_of(flag))
        cancel_read(*read);
}

void clear_stop_flag(StopFlag& flag)
{
    // A cancel reaches only a read under way: nothing of it is left.
    flag.set.store(false, std::memory_order_relaxed);
}

namespace {

// How long the handler of the console's closing waits, at most, for the
// mixing thread to end the process: the system ends it as soon as the
// handler returns, and by itself some 5 s after the event in any case.
constexpr DWORD close_grace_ms = 10000;

// Where the console text goes.
DWORD console_handle = STD_OUTPUT_HANDLE;

}  // namespace

// The handler of the console's control events, on the system's thread.
// Outside the anonymous namespace for the tests alone
// (tests/file_io_hooks.h): wine gives no event to a process without a console.
bool handle_console_control(unsigned long event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return false;
    if (stop_came.exchange(true))
        end_as_stopped();
    request_stop(*run_stop.load());
    // The console goes when this returns: the mixing thread writes what it
    // mixed meanwhile and ends the process itself.
    if (event == CTRL_CLOSE_EVENT)
        Sleep(close_grace_ms);
    return true;
}

namespace {

BOOL WINAPI take_console_event(DWORD event)
{
    return handle_console_control(event);
}

}  // namespace

// How much of the text goes in one write: older consoles refuse long ones.
// Outside the anonymous namespace for the tests alone (tests/file_io_hooks.h).
std::size_t console_piece_length(const wchar_t* text, std::size_t length, std::size_t at)
{
    constexpr std::size_t longest_write = 8192;
    std::size_t count = std::min(length - at, longest_write);
    if (at + count < length && IS_HIGH_SURROGATE(text[at + count - 1]))
        --count;
    return count;
}

Arguments program_arguments(int argc, char* argv[])
{
    static std::vector<std::string> values;
    static std::vector<char*> pointers;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    // Only when memory runs out before the run begins: the names in the code
    // page are then all there is.
    if (wide == nullptr)
        return {argc, argv};
    for (int i = 0; i < count; ++i)
        values.push_back(utf8_of(wide[i], static_cast<int>(std::wcslen(wide[i]))));
    LocalFree(wide);
    for (std::string& value : values)
        pointers.push_back(value.data());
    pointers.push_back(nullptr);
    return {count, pointers.data()};
}

FileHandle open_destination(const char* name)
{
    // OPEN_ALWAYS, not CREATE_ALWAYS: the content may only go once the run
    // knows the file is none of its channels.
    return file_of(open_named(name, GENERIC_WRITE, 0, OPEN_ALWAYS, 0));
}

FileHandle open_channel(const char* name)
{
    return file_of(open_named(name, GENERIC_READ, 0, OPEN_EXISTING, 0));
}

bool same_file(FileHandle a, FileHandle b)
{
    // A file whose identity the system does not give (a pipe) is none other.
    BY_HANDLE_FILE_INFORMATION info_a, info_b;
    return GetFileInformationByHandle(handle_of(a), &info_a) && GetFileInformationByHandle(handle_of(b), &info_b) &&
           same_identity(info_a, info_b);
}

bool names_same_file(const char* name, FileHandle file)
{
    // A handle with no access rights only identifies the file, which every
    // sharing mode allows, even while this run holds it. Every spelling of
    // a name (\\.\D:\..., \\?\D:\..., //./D:/...) reaches the file itself.
    HANDLE named = open_named(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS);
    if (named == INVALID_HANDLE_VALUE)
        return false;
    bool same = same_file(file_of(named), file);
    CloseHandle(named);
    return same;
}

int empty_file(FileHandle file)
{
    HANDLE handle = handle_of(file);
    if (GetFileType(handle) != FILE_TYPE_DISK)
        return 0;
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))
        return static_cast<int>(GetLastError());
    return 0;
}

// A live file's read is marked in its token's record for the time it may
// wait, so that a stop cancels it.
ReadResult read_file(FileHandle file, unsigned char* buffer, std::size_t size, StopToken* live_stop)
{
    DWORD count = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (live_stop != nullptr && !enter_read(*live_stop))
        return {0, 0, true};
    BOOL read = ReadFile(handle_of(file), buffer, wanted, &count, nullptr);
    if (live_stop != nullptr)
        leave_read(*live_stop);
    if (read)
        return {count, 0};
    DWORD error = GetLastError();
    // A pipe whose writer has closed reports the end of its stream this way.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return {0, 0};
    if (error == ERROR_OPERATION_ABORTED && live_stop != nullptr && live_stop->requested(*live_stop))
        return {0, 0, true};
    return {0, static_cast<int>(error)};
}

// A read with an offset in its OVERLAPPED: on a handle opened for
// synchronous reads, as every one here is, it waits for its bytes and
// leaves the position past them.
ReadResult read_file_at(FileHandle file, unsigned char* buffer, std::size_t size, std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD count = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (ReadFile(handle_of(file), buffer, wanted, &count, &at))
        return {count, 0};
    DWORD error = GetLastError();
    if (error == ERROR_HANDLE_EOF)
        return {0, 0};
    return {0, static_cast<int>(error)};
}

bool reads_can_ever_wait(FileHandle file)
{
    return GetFileType(handle_of(file)) != FILE_TYPE_DISK;
}

bool read_would_wait_now(FileHandle file)
{
    HANDLE handle = handle_of(file);
    switch (GetFileType(handle)) {
    case FILE_TYPE_PIPE: {
        // A pipe whose writer has left fails to peek: its read ends at once.
        DWORD available = 0;
        return PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) && available == 0;
    }
    case FILE_TYPE_CHAR:
        return true;
    default:
        return false;
    }
}

bool regular_file_at_most(FileHandle file, std::uint64_t size)
{
    LARGE_INTEGER length;
    return GetFileType(handle_of(file)) == FILE_TYPE_DISK && GetFileSizeEx(handle_of(file), &length) &&
           static_cast<std::uint64_t>(length.QuadPart) <= size;
}

namespace {

// The call that writes a file: WriteFile, unless a test has put another in
// its place, whose writes come back short or fail part-way.
using WriteFileCall = decltype(&WriteFile);
WriteFileCall write_file_call = WriteFile;

}  // namespace

// Outside the anonymous namespace, for the tests alone (tests/file_io_hooks.h).
void replace_write_file(WriteFileCall call)
{
    write_file_call = call != nullptr ? call : WriteFile;
}

WriteResult write_file(FileHandle file, const unsigned char* bytes, std::size_t size)
{
    std::size_t written = 0;
    while (written < size) {
        DWORD count = 0;
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size - written, MAXDWORD));
        if (!write_file_call(handle_of(file), bytes + written, wanted, &count, nullptr))
            return {written, static_cast<int>(GetLastError())};
        if (count == 0)
            return {written, ERROR_WRITE_FAULT};
        written += count;
    }
    return {written, 0};
}

// NUL is not told apart: every block to it is written, as before.
bool discards_writes(FileHandle)
{
    return false;
}

// ReFS shares blocks (FSCTL_DUPLICATE_EXTENTS_TO_FILE), NTFS does not, and
// neither is built: every block is written.
CloneResult clone_range(FileHandle, FileHandle, std::uint64_t, std::size_t)
{
    return {CloneAnswer::refused, ERROR_NOT_SUPPORTED};
}

int close_file(FileHandle file)
{
    return CloseHandle(handle_of(file)) ? 0 : static_cast<int>(GetLastError());
}

const char* error_text(int error)
{
    // The thread's own: mixes on several threads may each report an error.
    thread_local std::string text;
    wchar_t* message = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&message), 0,
                                  nullptr);
    if (length == 0) {
        text = "error " + std::to_string(error);
        return text.c_str();
    }
    // One line: the system's text ends with a line end, and may hold more.
    while (length > 0 && (message[length - 1] == L'\r' || message[length - 1] == L'\n' || message[length - 1] == L' '))
        --length;
    std::replace_if(message, message + length, [](wchar_t c) { return c == L'\r' || c == L'\n'; }, L' ');
    text = utf8_of(message, static_cast<int>(length));
    LocalFree(message);
    return text.c_str();
}

namespace {

// Writes to a console in pieces (see console_piece_length).
int write_wide_console(HANDLE console, const std::wstring& text)
{
    for (std::size_t at = 0; at < text.size();) {
        std::size_t count = console_piece_length(text.data(), text.size(), at);
        DWORD written = 0;
        if (!WriteConsoleW(console, text.data() + at, static_cast<DWORD>(count), &written, nullptr))
            return static_cast<int>(GetLastError());
        if (written == 0)
            return ERROR_WRITE_FAULT;
        at += written;
    }
    return 0;
}

// Writes text to a standard handle. Lines end with CR LF, as Windows text
// does, and the text goes in one write: the C runtime's text mode would split
// it into writes as short as a byte, which a device such as NUL takes one by
// one. A standard handle the process was started without takes nothing, as a
// closed one on POSIX systems reads /dev/null.
int write_text(DWORD standard_handle, const char* text, std::size_t length)
{
    HANDLE output = GetStdHandle(standard_handle);
    if (output == nullptr || output == INVALID_HANDLE_VALUE)
        return 0;
    // Kept from one call to the next (warnings come in many blocks of one
    // size), and the thread's own: mixes on several threads each print.
    thread_local std::string lines;
    lines.clear();
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\n')
            lines += '\r';
        lines += text[i];
    }
    // A console shows UTF-16, whatever its code page; files and pipes take
    // the UTF-8 bytes as they are.
    DWORD mode;
    if (GetConsoleMode(output, &mode))
        return write_wide_console(output, wide_of(lines.data(), lines.size()));
    return write_file(file_of(output), reinterpret_cast<const unsigned char*>(lines.data()), lines.size()).error;
}

}  // namespace

void prepare_process()
{
    // Windows ends no process for a reader that left, and never hands a
    // standard handle to a file the run opens.
    console_handle = STD_OUTPUT_HANDLE;
}

void catch_stops(StopFlag& flag)
{
    if (flag.wake.waited == -1)
        open_stop_flag(flag);
    else
        flag.set.store(false, std::memory_order_relaxed);
    run_stop = &flag;
    stop_came = false;
    // The handler stays for the run: added once.
    static bool added = SetConsoleCtrlHandler(take_console_event, TRUE);
    (void)added;
}

bool stop_requested()
{
    return stop_came.load();
}

void end_as_stopped()
{
    ExitProcess(STATUS_CONTROL_C_EXIT);
}

bool is_standard_output(FileHandle)
{
    // Never: the file that standard output is stays open in its handle, for
    // writing, so a destination opened without sharing fails to open on it
    // (it is held); a destination named after a pipe connects an instance
    // of its own, another stream than standard output's.
    return false;
}

void move_console_to_standard_error()
{
    console_handle = STD_ERROR_HANDLE;
}

// The console's control events come on a thread of the system's own, which
// cancels the mixing thread's wait itself: no thread of the run takes them.
void hold_stop_signals() {}
void release_stop_signals() {}

// The processors that a hard CPU rate cap lets a job keep busy, of
// processors in all, or 0 without one. The rate is in hundredths of a
// percent of all the system's processors; a weighted share sets no limit.
// Outside the anonymous namespace below for the tests alone
// (tests/file_io_hooks.h): wine caps no job.
int processors_of_cpu_rate(const JOBOBJECT_CPU_RATE_CONTROL_INFORMATION& rate, std::uint64_t processors)
{
    constexpr DWORD hard_cap = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    if ((rate.ControlFlags & hard_cap) != hard_cap)
        return 0;
    return static_cast<int>(std::max<std::uint64_t>(1, (rate.CpuRate * processors + 9999) / 10000));
}

namespace {

// The processors that the hard CPU rate cap of the process's job object
// (what a container's CPU limit sets) lets it keep busy, or 0 without one.
// A process in no job gets no answer.
int job_processor_limit()
{
    JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
    if (!QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr))
        return 0;
    return processors_of_cpu_rate(rate, GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

}  // namespace

int usable_processors()
{
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        return 1;
    const int allowed = std::popcount(static_cast<std::uint64_t>(process_mask));
    const int limit = job_processor_limit();
    return limit == 0 ? allowed : std::min(allowed, limit);
}

namespace {

std::uint64_t file_time_count(const FILETIME& time)
{
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// What look_at_load asks for the processors' times instead of
// GetSystemTimes: nothing but in the tests.
using SystemTimesCall = BOOL (*)(FILETIME* idle, FILETIME* kernel, FILETIME* user);
std::atomic<SystemTimesCall> system_times_for_tests{nullptr};

}  // namespace

// Outside the anonymous namespace, this and the two below, for the tests
// alone (tests/file_io_hooks.h): wine's times are the host's, which no test
// sets.
void take_system_times_from(SystemTimesCall call)
{
    system_times_for_tests = call;
}

LoadLook load_of_system_times(const FILETIME& idle, const FILETIME& kernel, const FILETIME& user)
{
    // The kernel's time holds the idle time.
    return {file_time_count(idle), file_time_count(kernel) + file_time_count(user)};
}

int processors_free_between(const LoadLook& earlier, const LoadLook& now, std::uint64_t processors)
{
    // The counts move once a clock tick (some 15.6 ms, or wine's 10): a look
    // in the same tick as the earlier one tells nothing.
    if (earlier.total == 0 || now.total <= earlier.total || now.idle < earlier.idle)
        return 0;
    const std::uint64_t idle = std::min(now.idle - earlier.idle, now.total - earlier.total);
    // The idle processors, and this run's own, which was busy meanwhile.
    const std::uint64_t idle_processors = idle * processors / (now.total - earlier.total);
    return static_cast<int>(std::min(processors, idle_processors + 1));
}

// Windows counts no tasks waiting to run that is cheap to ask, only where
// the processors' time went: the idle share between two looks.
LoadLook look_at_load()
{
    FILETIME idle, kernel, user;
    const SystemTimesCall call = system_times_for_tests;
    if (!(call != nullptr ? call(&idle, &kernel, &user) : GetSystemTimes(&idle, &kernel, &user)))
        return {0, 0};
    return load_of_system_times(idle, kernel, user);
}

int processors_free_since(const LoadLook& earlier)
{
    return processors_free_between(earlier, look_at_load(), GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
}

bool console_is_device()
{
    return GetFileType(GetStdHandle(console_handle)) == FILE_TYPE_CHAR;
}

int write_console(const char* text, std::size_t length)
{
    return write_text(console_handle, text, length);
}

void write_standard_error(const char* text, std::size_t length)
{
    write_text(STD_ERROR_HANDLE, text, length);
}

}  // namespace tavjoin
