// The benchmark's I/O floor: the channel files copied one after the other
// into the destination through one 128 KiB buffer, with plain read and write
// calls and no mixing. It is the least any mixer of the same files must do.
// With --warnings, a second thread meanwhile writes that many noise warning
// lines to standard output, 8192 lines a write: the least a mix that warns
// so often must do to a log file.
//
//   io_floor [--warnings <count>] <destfile> <chan1file> [<chan2file>] [<chan3file>]
#include "frame.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace tavjoin {

namespace {

int fail(const char* action, const char* name)
{
    std::fprintf(stderr, "io_floor: cannot %s %s (%s)\n", action, name, std::strerror(errno));
    // At once: the thread of the warnings may still run.
    std::exit(1);
}

void write_warnings(unsigned long long count)
{
    constexpr std::size_t lines_per_write = 8192;
    static char block[lines_per_write * noise_warning_length];
    for (std::size_t i = 0; i < lines_per_write; ++i)
        std::memcpy(block + i * noise_warning_length, noise_warning, noise_warning_length);
    while (count > 0) {
        std::size_t lines = count < lines_per_write ? static_cast<std::size_t>(count) : lines_per_write;
        for (std::size_t written = 0; written < lines * noise_warning_length;) {
            ssize_t put = write(STDOUT_FILENO, block + written, lines * noise_warning_length - written);
            if (put < 0 && errno != EINTR)
                return;
            written += put > 0 ? static_cast<std::size_t>(put) : 0;
        }
        count -= lines;
    }
}

}  // namespace

int copy_as_floor(int argc, char* argv[])
{
    unsigned long long warnings = 0;
    if (argc > 2 && std::strcmp(argv[1], "--warnings") == 0) {
        warnings = std::strtoull(argv[2], nullptr, 10);
        argc -= 2;
        argv += 2;
    }
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: io_floor [--warnings <count>] <destfile> <chan1file> [<chan2file>] [<chan3file>]\n");
        return 2;
    }
    std::thread log(write_warnings, warnings);
    const char* destination_name = argv[1];
    int destination = open(destination_name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (destination < 0) {
        return fail("open", destination_name);
    }
    static char buffer[128 * 1024];
    for (int argument = 2; argument < argc; ++argument) {
        const char* channel_name = argv[argument];
        int channel = open(channel_name, O_RDONLY);
        if (channel < 0) {
            return fail("open", channel_name);
        }
        for (;;) {
            ssize_t got = read(channel, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return fail("read", channel_name);
            }
            if (got == 0) {
                break;
            }
            for (ssize_t written = 0; written < got;) {
                ssize_t put = write(destination, buffer + written, static_cast<size_t>(got - written));
                if (put < 0 && errno != EINTR) {
                    return fail("write", destination_name);
                }
                written += put > 0 ? put : 0;
            }
        }
        close(channel);
    }
    log.join();
    return close(destination) == 0 ? 0 : fail("write", destination_name);
}

}  // namespace tavjoin

int main(int argc, char* argv[])
{
    return tavjoin::copy_as_floor(argc, argv);
}
