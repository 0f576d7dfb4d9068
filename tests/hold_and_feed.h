// Holding a file as another program would, and a channel fed through a
// pipe by a thread, in writes of 1000 bytes so that reads come back short:
// each system has its own means (hold_and_feed_posix.cpp and
// hold_and_feed_win32.cpp), behind these few calls.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#ifndef _WIN32
#include <sys/types.h>
#endif

namespace tavjoin {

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

// Another program's hold on a file, until released. On POSIX another process
// takes the file's lock and keeps it; on Windows the hold is the open itself,
// a handle without sharing.
struct Hold {
#ifdef _WIN32
    void* handle;
#else
    pid_t holder;
    int release;
#endif
};

Hold hold(const char* name);
void release(Hold& held);

// A channel fed through a pipe, by its name. On POSIX an anonymous pipe,
// reached by its /dev/fd name as `<(generator)` is. On Windows a named pipe:
// it has no file to compare with the destination, and must not be opened
// for the asking, or its one instance would be gone.
struct PipeFeed {
    std::string name;
    std::thread writer;
    int read_end;  // POSIX: the end the run reads; unused on Windows
};

PipeFeed feed_pipe(const std::string& stream, const Pause& pause = {});
void finish(PipeFeed& feed);

}  // namespace tavjoin
