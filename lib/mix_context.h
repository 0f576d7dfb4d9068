// What the tool asks of the library's context of mixes of files
// (tavjoin_mix in tavjoin.h) beyond the public calls, and the tests of its
// mix: none of it is exported.
#pragma once

#include "file_io.h"
#include "mix_state.h"
#include "tavjoin.h"

#include <type_traits>

namespace tavjoin {

// The file layer's handle of the API's file, and back: a descriptor, or a
// Windows HANDLE. Templates, so that only the cast of this system's kind of
// file is compiled.
template <class File = tavjoin_file>
FileHandle layer_file(File file)
{
    if constexpr (std::is_pointer_v<File>)
        return reinterpret_cast<FileHandle>(file);
    else
        return static_cast<FileHandle>(file);
}

template <class File = tavjoin_file>
File api_file(FileHandle file)
{
    if constexpr (std::is_pointer_v<File>)
        return reinterpret_cast<File>(file);
    else
        return static_cast<File>(file);
}

// Whether the API's file may be an open one: not TAVJOIN_NO_FILE, nor a
// negative descriptor, nor a NULL HANDLE.
template <class File = tavjoin_file>
bool may_be_open(File file)
{
    if constexpr (std::is_pointer_v<File>)
        return file != nullptr && file != TAVJOIN_NO_FILE;
    else
        return file >= 0;
}

// The mix as the context's last mix left it.
const Mix& mix_of(const tavjoin_mix& context);

// The flag that tavjoin_mix_stop requests: the tool's stop signals request
// it too (catch_stops), which clears it as a run's mixing begins.
StopFlag& stop_flag_of(tavjoin_mix& context);

// Whether handing the warnings over takes time (the tool's console, unless
// it is a device): the choice of threads may then give them a thread, which
// the caller starts itself once warnings_thread_chosen says so. Off in a
// new context.
void set_warnings_take_time(tavjoin_mix& context, bool take_time);

// Whether the choice of the context's mix under way gave its warnings a
// thread: asked on the mix's thread (in the callback).
bool warnings_thread_chosen(const tavjoin_mix& context);

}  // namespace tavjoin
