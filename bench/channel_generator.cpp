// Writes a deterministic channel file to standard output: frames from a
// fixed pseudo-random sequence, so every machine gets the same bytes.
//
//   channel_generator quiet|noisy|never-resync <bytes> <seed>
//
// quiet: no control byte has the noise bit, so no frame warns.
// noisy: every byte is random, so half the frames warn.
// never-resync: frames of 2 and 4 bytes only, laid out so that a walk from
//   frame to frame begun at any byte that is not a frame start never lands
//   on one; every frame warns. See never_resync.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame.h"
#include "never_resync.h"

namespace tavjoin {

namespace {

enum class channel_kind { quiet, noisy, never_resync };

// xorshift64*: small, fast and the same everywhere.
unsigned long long next_random(unsigned long long& state)
{
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
}

}  // namespace

int generate_channel(int argc, char* argv[])
{
    const char* kind_name = argc == 4 ? argv[1] : "";
    channel_kind kind;
    if (std::strcmp(kind_name, "quiet") == 0) {
        kind = channel_kind::quiet;
    } else if (std::strcmp(kind_name, "noisy") == 0) {
        kind = channel_kind::noisy;
    } else if (std::strcmp(kind_name, "never-resync") == 0) {
        kind = channel_kind::never_resync;
    } else {
        std::fprintf(stderr, "usage: channel_generator quiet|noisy|never-resync <bytes> <seed>\n");
        return 2;
    }
    unsigned long long remaining = std::strtoull(argv[2], nullptr, 10);
    unsigned long long state = std::strtoull(argv[3], nullptr, 10) * 0x9E3779B97F4A7C15ULL + 1;

    // Where the current frame is, for never-resync, across blocks.
    std::size_t offset_in_frame = 0;
    std::size_t current_frame_length = 0;
    static unsigned char block[1 << 16];
    while (remaining > 0) {
        std::size_t size = remaining < sizeof block ? static_cast<std::size_t>(remaining) : sizeof block;
        for (std::size_t i = 0; i < size; ++i) {
            unsigned char byte = static_cast<unsigned char>(next_random(state) >> 56);
            switch (kind) {
            case channel_kind::quiet:
                byte &= ~noise_flag;
                break;
            case channel_kind::noisy:
                break;
            case channel_kind::never_resync:
                byte = never_resync_byte(byte, offset_in_frame);
                if (offset_in_frame == 0) {
                    current_frame_length = frame_length(byte);
                }
                offset_in_frame = offset_in_frame + 1 == current_frame_length ? 0 : offset_in_frame + 1;
                break;
            }
            block[i] = byte;
        }
        if (std::fwrite(block, 1, size, stdout) != size) {
            std::perror("channel_generator");
            return 1;
        }
        remaining -= size;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace tavjoin

int main(int argc, char* argv[])
{
    return tavjoin::generate_channel(argc, argv);
}
