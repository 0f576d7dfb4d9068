#include "frame_starts.h"
#include "reference_mixer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Finder = BlockFrames (*)(const unsigned char*, std::size_t, unsigned char*, bool&);

struct StreamCase {
    const char* name;
    std::string bytes;
};

const std::size_t longest = 3 * 4096 * 32 + 5;

// Streams of every kind a finder treats differently: random ones, where
// speculation is repaired within a few frames; ones that never
// resynchronise, where the exact run is needed; and ones that switch.
const StreamCase stream_cases[] = {
    {"random", random_stream(longest, 1)},
    {"random without noise", random_stream(longest, 2, false)},
    {"all 0x00", repeated(std::string(1, '\x00'), longest)},
    {"all 0x20", repeated("\x20", longest)},
    {"all 0x40", repeated("\x40", longest)},
    {"all 0x60", repeated("\x60", longest)},
    {"pairs of plain bytes", repeated("\x20\x01\x02", longest)},
    {"one frame of each length", repeated(std::string("\x00\x40\x41\x20\x21\x22\x60\x61\x62\x63", 10), longest)},
    {"never resynchronising", never_resynchronising_stream(longest, 3)},
    {"random, then never resynchronising, then random",
     random_stream(longest / 3, 4) + never_resynchronising_stream(longest / 3, 5) +
         random_stream(longest - 2 * (longest / 3), 6)},
};

// Lengths around every multiple of the 32 segments the AVX2 finder cuts a
// block into, small and large, with every remainder that matters.
const std::size_t block_sizes[] = {1,    2,    3,    4,    5,    7,    8,    9,     31,    32,     33,
                                   63,   64,   65,   95,   97,   255,  256,  1000,  1023,  1024,   1027,
                                   4096, 4099, 8191, 8197, 40000, 131072, 131075, longest};

std::size_t length_of(char control)
{
    return 1 + (control & 0x20 ? 2 : 0) + (control & 0x40 ? 1 : 0);
}

// One block against the model: its bitmap and its complete frames.
void expect_model_block(const Finder& finder, const std::string& stream, std::size_t size, bool speculate)
{
    const std::string bytes = stream.substr(0, size);
    // The slack past the block holds bytes that would start frames.
    std::vector<unsigned char> block(size + block_slack, 0x60);
    std::copy(bytes.begin(), bytes.end(), block.begin());
    std::vector<unsigned char> starts(start_bitmap_size(size), 0xA5);

    const BlockFrames found = finder(block.data(), size, starts.data(), speculate);

    const std::vector<bool> expected = model_frame_starts(bytes);
    std::size_t last_start = size - 1;
    while (!expected[last_start])
        --last_start;
    const std::size_t frames_end = last_start + length_of(bytes[last_start]) <= size ? size : last_start;
    std::uint64_t noise_frames = 0;
    for (std::size_t i = 0; i < frames_end; ++i)
        noise_frames += expected[i] && (bytes[i] & 0x40);

    std::size_t wrong = 0;
    while (wrong < size && expected[wrong] == ((starts[wrong / 8] >> (wrong % 8) & 1) != 0))
        ++wrong;
    EXPECT_EQ(wrong, size) << "first wrong bit";
    EXPECT_EQ(found.frames_end, frames_end);
    EXPECT_EQ(found.noise_frames, noise_frames);
}

void expect_model_starts(const Finder& finder)
{
    for (const StreamCase& stream : stream_cases) {
        for (std::size_t size : block_sizes) {
            for (bool speculate : {true, false}) {
                SCOPED_TRACE(std::string(stream.name) + ", " + std::to_string(size) + " bytes" +
                             (speculate ? "" : ", run exactly"));
                expect_model_block(finder, stream.bytes, size, speculate);
            }
        }
    }
}

TEST(FrameStarts, PortableFinderMatchesTheModel)
{
    expect_model_starts(find_frame_starts_portable);
}

TEST(FrameStarts, Avx2FinderMatchesTheModel)
{
#ifdef TAVJOIN_AVX2
    if (!avx2_usable())
        GTEST_SKIP() << "this processor or system has no AVX2";
    expect_model_starts(find_frame_starts_avx2);
#else
    GTEST_SKIP() << "built without the AVX2 finder";
#endif
}

// The hint only saves work, but it must follow the data: off after a block
// that never resynchronises, on again after one where guessing would do.
TEST(FrameStarts, Avx2FinderGuessesOnlyWhereGuessingWorks)
{
#ifdef TAVJOIN_AVX2
    if (!avx2_usable())
        GTEST_SKIP() << "this processor or system has no AVX2";
    const std::size_t size = 32 * 1024;
    std::vector<unsigned char> starts(start_bitmap_size(size));
    auto find = [&](const std::string& bytes, bool speculate) {
        std::vector<unsigned char> block(bytes.begin(), bytes.end());
        block.resize(size + block_slack);
        find_frame_starts_avx2(block.data(), size, starts.data(), speculate);
        return speculate;
    };
    EXPECT_FALSE(find(never_resynchronising_stream(size, 7), true));
    EXPECT_FALSE(find(never_resynchronising_stream(size, 8), false));
    EXPECT_TRUE(find(random_stream(size, 9), false));
    EXPECT_TRUE(find(random_stream(size, 10), true));
#else
    GTEST_SKIP() << "built without the AVX2 finder";
#endif
}

}  // namespace
