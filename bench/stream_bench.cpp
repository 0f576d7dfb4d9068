// Times the library's streaming mix from memory to memory: the channel files
// are read whole into memory first, then mixed through tavjoin.h in pieces
// of the given size, for every channel's bytes and for the room, which is
// used again once full (the mix goes nowhere). Prints the mix's wall time
// in seconds; the bytes mixed and the warnings go to standard error.
//
//   stream_bench <piece bytes> <chan1file> [<chan2file>] [<chan3file>]
#include "tavjoin.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tavjoin {

namespace {

bool read_whole(const char* name, std::vector<unsigned char>& bytes)
{
    std::FILE* file = std::fopen(name, "rb");
    if (file == nullptr)
        return false;
    unsigned char block[1 << 16];
    for (std::size_t size; (size = std::fread(block, 1, sizeof block, file)) > 0;)
        bytes.insert(bytes.end(), block, block + size);
    const bool read = std::ferror(file) == 0;
    std::fclose(file);
    return read;
}

}  // namespace

int bench_stream(int argc, char* argv[])
{
    const int count = argc - 2;
    const std::size_t piece = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 0;
    if (count < 1 || count > 3 || piece == 0) {
        std::fprintf(stderr, "usage: stream_bench <piece bytes> <chan1file> [<chan2file>] [<chan3file>]\n");
        return 2;
    }
    std::vector<unsigned char> channels[3];
    for (int i = 0; i < count; ++i)
        if (!read_whole(argv[i + 2], channels[i])) {
            std::fprintf(stderr, "stream_bench: cannot read %s\n", argv[i + 2]);
            return 1;
        }
    std::vector<unsigned char> room(piece);
    tavjoin_stream* stream = tavjoin_stream_create(count);
    if (stream == nullptr)
        return 1;
    tavjoin_in in[3] = {};
    std::size_t handed[3] = {};
    tavjoin_out out{room.data(), room.size(), 0};
    unsigned long long mixed = 0;

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const std::size_t result = tavjoin_stream_mix(stream, &out, in);
        if (result == TAVJOIN_DONE || tavjoin_is_error(result)) {
            mixed += out.pos;
            break;
        }
        if (result == TAVJOIN_NEEDS_ROOM) {
            mixed += out.pos;
            out.pos = 0;
            continue;
        }
        const std::size_t i = result - TAVJOIN_NEEDS_CHANNEL(0);
        const std::size_t size = std::min(piece, channels[i].size() - handed[i]);
        if (size == 0)
            tavjoin_stream_end_channel(stream, static_cast<int>(i));
        in[i] = {channels[i].data() + handed[i], size, 0};
        handed[i] += size;
    }
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;

    std::fprintf(stderr, "%llu bytes mixed, %llu warnings\n", mixed, tavjoin_stream_warnings(stream));
    std::printf("%.6f\n", seconds.count());
    tavjoin_stream_free(stream);
    return 0;
}

}  // namespace tavjoin

int main(int argc, char* argv[])
{
    return tavjoin::bench_stream(argc, argv);
}
