// Holding files and feeding pipes on POSIX: see hold_and_feed.h.
#include "hold_and_feed.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavjoin {

// Returns only after the child has written its byte, 'y' once flock succeeded, so the lock is
// already held when the caller goes on.
Hold hold(const char* name)
{
    int ready[2], done[2];
    EXPECT_EQ(pipe(ready), 0);
    EXPECT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        // Were this copy of the write end left open, the child's read of done would never see end
        // of file.
        close(done[1]);
        int fd = open(name, O_RDONLY);
        char byte = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
        (void)!write(ready[1], &byte, 1);
        (void)!read(done[0], &byte, 1);
        _exit(0);
    }
    // With the parent's copy closed, a child that dies early makes the read below return 0 instead
    // of blocking.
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
    // The child's read returns at end of file and it exits, dropping the lock; waitpid makes sure
    // of that before returning.
    close(held.release);
    waitpid(held.holder, nullptr, 0);
}

// The thread keeps a reference to the stream, which must outlive finish().
PipeFeed feed_pipe(const std::string& stream, const Pause& pause)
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

}  // namespace tavjoin
