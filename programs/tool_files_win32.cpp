// The tool's layer over the Win32 interface: what it shares with the
// library's file layer is in lib/win32_layer.h.
//
// Exclusive use is the system's own: every file is opened with share mode
// 0, so a second open of a held file fails, by this run or another program.
//
// Names and text are UTF-8 in the rest of Tavjoin and UTF-16 in every call
// to the system, whatever the system's code page: the ...W functions take
// every name a user can type, and names longer than MAX_PATH.
#include "tool_files.h"
#include "win32_layer.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace tavjoin {

namespace {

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

// The stop machinery of the tool's run. The console's events reach the
// whole process, so what their handler (on a thread of the system's own)
// sets is the process's, set up by catch_stops: whether a stop came, and
// the run's flag, its mix's stop token, whose stop the handler requests.
std::atomic<bool> stop_came;
std::atomic<StopFlag*> run_stop;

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
