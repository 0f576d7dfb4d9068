// The file layer over the Win32 file interface.
//
// Exclusive use is the system's own: every file is opened with share mode
// 0, so a second open of a held file fails, by this run or another program.
#include "file_io.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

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

}  // namespace

FileHandle open_destination(const char* name)
{
    // OPEN_ALWAYS, not CREATE_ALWAYS: the content may only go once the run
    // knows the file is none of its channels.
    return file_of(CreateFileA(name, GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr));
}

FileHandle open_channel(const char* name)
{
    return file_of(CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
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
    HANDLE named = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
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

ReadResult read_file(FileHandle file, unsigned char* buffer, std::size_t size)
{
    DWORD count = 0;
    DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
    if (ReadFile(handle_of(file), buffer, wanted, &count, nullptr))
        return {count, 0};
    DWORD error = GetLastError();
    // A pipe whose writer has closed reports the end of its stream this way.
    if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
        return {0, 0};
    return {0, static_cast<int>(error)};
}

int write_file(FileHandle file, const unsigned char* bytes, std::size_t size)
{
    while (size > 0) {
        DWORD written = 0;
        DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size, MAXDWORD));
        if (!WriteFile(handle_of(file), bytes, wanted, &written, nullptr))
            return static_cast<int>(GetLastError());
        if (written == 0)
            return ERROR_WRITE_FAULT;
        bytes += written;
        size -= written;
    }
    return 0;
}

int close_file(FileHandle file)
{
    return CloseHandle(handle_of(file)) ? 0 : static_cast<int>(GetLastError());
}

const char* error_text(int error)
{
    static char text[512];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    if (length == 0) {
        std::snprintf(text, sizeof text, "error %d", error);
        return text;
    }
    // One line: the system's text ends with a line end, and may hold more.
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' || text[length - 1] == ' '))
        text[--length] = '\0';
    for (char* at = text; *at != '\0'; ++at)
        if (*at == '\r' || *at == '\n')
            *at = ' ';
    return text;
}

int write_console(const char* text, std::size_t length)
{
    // Lines end with CR LF, as Windows text does, and the text goes in one
    // write: the C runtime's text mode would split it into writes as short as
    // a byte, which a device such as NUL takes one by one.
    std::string lines;
    lines.reserve(length + length / 8);
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] == '\n')
            lines += '\r';
        lines += text[i];
    }
    return write_file(file_of(GetStdHandle(STD_OUTPUT_HANDLE)), reinterpret_cast<const unsigned char*>(lines.data()),
                      lines.size());
}
