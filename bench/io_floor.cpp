// The benchmark's I/O floor: the channel files copied one after the other
// into the destination through one 128 KiB buffer, with plain read and write
// calls and no mixing. It is the least any mixer of the same files must do.
//
//   io_floor <destfile> <chan1file> [<chan2file>] [<chan3file>]
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int fail(const char* action, const char* name)
{
    std::fprintf(stderr, "io_floor: cannot %s %s (%s)\n", action, name, std::strerror(errno));
    return 1;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc < 3 || argc > 5) {
        std::fprintf(stderr, "usage: io_floor <destfile> <chan1file> [<chan2file>] [<chan3file>]\n");
        return 2;
    }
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
    return close(destination) == 0 ? 0 : fail("write", destination_name);
}
