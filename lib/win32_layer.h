// What the Win32 layers share: the library's file layer (file_io_win32.cpp)
// and the tool's own (programs/tool_files_win32.cpp) take a FileHandle for
// the system's HANDLE alike.
#pragma once

#include "file_io.h"

#include <windows.h>

namespace tavjoin {

inline HANDLE handle_of(FileHandle file)
{
    return reinterpret_cast<HANDLE>(file);
}

inline FileHandle file_of(HANDLE handle)
{
    return handle == INVALID_HANDLE_VALUE ? no_file : reinterpret_cast<FileHandle>(handle);
}

}  // namespace tavjoin
