// The benchmark's producer of a live channel: copies a file to standard
// output, a pipe, in writes of the given size, after setting the pipe's
// capacity to that size, so that a reader on the other end finds at most
// that much at a time, as it would behind a slow or small-buffered producer.
//
//   pipe_feeder <bytes> <file> | ...
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tavjoin {

int feed_pipe(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: pipe_feeder <bytes> <file>\n");
        return 2;
    }
    const long size = std::strtol(argv[1], nullptr, 10);
    if (size <= 0 || size > 1024 * 1024) {
        std::fprintf(stderr, "pipe_feeder: a size of 1 to 1048576 bytes\n");
        return 2;
    }
#ifdef F_SETPIPE_SZ
    // The kernel rounds it up to a page; a standard output that is no pipe stays as it is.
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, static_cast<int>(size));
#endif
    int file = open(argv[2], O_RDONLY);
    if (file < 0) {
        std::fprintf(stderr, "pipe_feeder: cannot open %s (%s)\n", argv[2], std::strerror(errno));
        return 1;
    }
    static char buffer[1024 * 1024];
    for (;;) {
        ssize_t got = read(file, buffer, static_cast<size_t>(size));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            std::fprintf(stderr, "pipe_feeder: cannot read %s (%s)\n", argv[2], std::strerror(errno));
            return 1;
        }
        if (got == 0)
            return 0;
        for (ssize_t written = 0; written < got;) {
            ssize_t put = write(STDOUT_FILENO, buffer + written, static_cast<size_t>(got - written));
            if (put < 0 && errno != EINTR)
                return 1;
            written += put > 0 ? put : 0;
        }
    }
}

}  // namespace tavjoin

int main(int argc, char* argv[])
{
    return tavjoin::feed_pipe(argc, argv);
}
