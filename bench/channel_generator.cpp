// Writes a deterministic channel file to standard output: frames from a
// fixed pseudo-random sequence, so every machine gets the same bytes.
//
//   channel_generator plain|random <bytes> <seed>
//
// "plain" frames carry no noise field; "random" control bytes are any byte.
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// xorshift64*: small, fast and the same everywhere.
unsigned long long next_random(unsigned long long& state)
{
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 4 || (std::strcmp(argv[1], "plain") != 0 && std::strcmp(argv[1], "random") != 0)) {
        std::fprintf(stderr, "usage: channel_generator plain|random <bytes> <seed>\n");
        return 2;
    }
    const bool with_noise = std::strcmp(argv[1], "random") == 0;
    unsigned long long remaining = std::strtoull(argv[2], nullptr, 10);
    unsigned long long state = std::strtoull(argv[3], nullptr, 10) * 0x9E3779B97F4A7C15ULL + 1;

    static unsigned char block[1 << 16];
    while (remaining > 0) {
        std::size_t size = remaining < sizeof block ? static_cast<std::size_t>(remaining) : sizeof block;
        for (std::size_t i = 0; i < size; ++i) {
            unsigned char byte = static_cast<unsigned char>(next_random(state) >> 56);
            block[i] = with_noise ? byte : static_cast<unsigned char>(byte & ~0x40u);
        }
        if (std::fwrite(block, 1, size, stdout) != size) {
            std::perror("channel_generator");
            return 1;
        }
        remaining -= size;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
