// Holding files and feeding pipes on Windows: see hold_and_feed.h.
#include "hold_and_feed.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace tavjoin {

Hold hold(const char* name)
{
    // Share mode 0 makes other opens of the file fail until release() closes this handle.
    Hold held{CreateFileA(name, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)};
    EXPECT_NE(held.handle, INVALID_HANDLE_VALUE);
    return held;
}

void release(Hold& held)
{
    CloseHandle(held.handle);
}

// The stream is captured by reference, so it must live until finish() has joined the writer.
PipeFeed feed_pipe(const std::string& stream, const Pause& pause)
{
    PipeFeed feed{"\\\\.\\pipe\\tavjoin_test", {}, -1};
    // Created before the thread starts, so the name can be opened as soon as feed_pipe returns.
    HANDLE server = CreateNamedPipeA(feed.name.c_str(), PIPE_ACCESS_OUTBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096,
                                     4096, 0, nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE);
    feed.writer = std::thread([server, &stream, pause] {
        // Blocks until a client opens the name.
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
    // The open above, if it connected, ended the wait in ConnectNamedPipe; writes then fail for
    // want of a reader and write_in_pieces returns early.
    feed.writer.join();
}

}  // namespace tavjoin
