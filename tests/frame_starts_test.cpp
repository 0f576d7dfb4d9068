#include "frame_starts.h"
#include "implementations.h"
#include "reference_mixer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavjoin {

namespace {

using Finder = BlockFrames (*)(const unsigned char*, std::size_t, unsigned, unsigned char*, bool&, FinderScratch&);

struct StreamCase {
    const char* name;
    std::string bytes;
};

const std::size_t longest = 3 * 4096 * 32 + 5;

// Streams of every kind a finder treats differently: random ones, where
// speculation is repaired within a few frames; ones that never
// resynchronise, where the exact run is needed and its four chains become
// two (or stay three or four: all 0x20, all 0x60); and ones that switch.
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
    // The true chain on odd bytes: the exact run's two chains pair the
    // entry states the other way.
    {"never resynchronising, a byte late", std::string(1, '\x00') + never_resynchronising_stream(longest - 1, 11)},
    {"random, then never resynchronising, then random",
     random_stream(longest / 3, 4) + never_resynchronising_stream(longest / 3, 5) +
         random_stream(longest - 2 * (longest / 3), 6)},
};

// Lengths around every multiple of the 16 and 32 segments the vector finders
// cut a block into, small and large, with every remainder that matters.
const std::size_t block_sizes[] = {1,    2,    3,    4,    5,    7,    8,    9,     31,    32,     33,
                                   63,   64,   65,   95,   97,   255,  256,  511,  512,  1000,  1023,  1024,   1027,
                                   4096, 4099, 8191, 8197, 40000, 131072, 131075, 262144, longest};

// The block of a stream that begins at first, against the model: its
// bitmap, its exit state and its noise warnings.
void expect_model_block(const Finder& finder, const std::string& stream, std::size_t first, std::size_t size,
                        bool speculate, FinderScratch& scratch)
{
    const std::string bytes = stream.substr(first, size);
    // The slack past the block holds bytes that would start frames.
    std::vector<unsigned char> block(size + block_slack, 0x60);
    std::copy(bytes.begin(), bytes.end(), block.begin());
    std::vector<unsigned char> starts(start_bitmap_size(size), 0xA5);
    const ModelBlock expected = model_block(stream, first, size);

    const BlockFrames found = finder(block.data(), size, expected.entry_state, starts.data(), speculate, scratch);

    std::size_t wrong = 0;
    while (wrong < size && is_start(expected.starts.data(), wrong) == is_start(starts.data(), wrong))
        ++wrong;
    EXPECT_EQ(wrong, size) << "first wrong bit";
    EXPECT_EQ(found.exit_state, expected.exit_state);
    EXPECT_EQ(found.noise_frames, expected.noise_frames);
    EXPECT_EQ(found.noise_warning_waits, expected.noise_warning_waits);
}

// Blocks from the stream's start, and from a few bytes on, so that every
// entry state is met.
void expect_model_starts(const Finder& finder)
{
    const auto scratch = std::make_unique<FinderScratch>();
    for (const StreamCase& stream : stream_cases) {
        for (std::size_t size : block_sizes) {
            for (std::size_t first : {0, 1, 2, 3, 5}) {
                for (bool speculate : {true, false}) {
                    SCOPED_TRACE(std::string(stream.name) + ", " + std::to_string(size) + " bytes from " +
                                 std::to_string(first) + (speculate ? "" : ", run exactly"));
                    expect_model_block(finder, stream.bytes, first, std::min(size, longest - first), speculate,
                                       *scratch);
                }
            }
        }
    }
}

TEST(FrameStarts, EveryFinderMatchesTheModel)
{
    for (const Implementations& implementation : usable_implementations()) {
        SCOPED_TRACE(implementation.name);
        expect_model_starts(implementation.find_frame_starts);
    }
}

// The hint only saves work, but it must follow the data: off after a block
// that never resynchronises, on again after one where guessing would do.
TEST(FrameStarts, VectorFindersGuessOnlyWhereGuessingWorks)
{
    const std::size_t size = 32 * 1024;
    std::vector<unsigned char> starts(start_bitmap_size(size));
    const auto scratch = std::make_unique<FinderScratch>();
    for (const Implementations& implementation : usable_implementations()) {
        if (implementation.find_frame_starts == find_frame_starts_portable)
            continue;
        SCOPED_TRACE(implementation.name);
        auto find = [&](const std::string& bytes, bool speculate) {
            std::vector<unsigned char> block(bytes.begin(), bytes.end());
            block.resize(size + block_slack);
            implementation.find_frame_starts(block.data(), size, 0, starts.data(), speculate, *scratch);
            return speculate;
        };
        EXPECT_FALSE(find(never_resynchronising_stream(size, 7), true));
        EXPECT_FALSE(find(never_resynchronising_stream(size, 8), false));
        EXPECT_TRUE(find(random_stream(size, 9), false));
        EXPECT_TRUE(find(random_stream(size, 10), true));
    }
}

// A finder works only in the room its caller lends: streams found at once
// on threads, each with its own bitmap and scratch, come out as found
// alone. The streams never resynchronise, so every block takes the exact
// run, the one that keeps columns in the scratch, and each thread's columns
// differ from the others'.
TEST(FrameStarts, FindersOnSeveralThreadsAtOnceMatchTheModel)
{
    const std::size_t size = 48 * 1024 + 5;
    const int rounds = 8;
    std::vector<std::string> streams;
    for (std::uint32_t seed = 21; seed < 24; ++seed)
        streams.push_back(std::string(seed % 2, '\x00') + never_resynchronising_stream(size, seed));
    for (const Implementations& implementation : usable_implementations()) {
        SCOPED_TRACE(implementation.name);
        std::atomic<int> wrong_blocks{0};
        std::vector<std::thread> threads;
        for (const std::string& stream : streams)
            threads.emplace_back([&implementation, &stream, &wrong_blocks, size] {
                const ModelBlock expected = model_block(stream, 0, size);
                std::vector<unsigned char> block(stream.begin(), stream.begin() + size);
                block.resize(size + block_slack);
                std::vector<unsigned char> starts(start_bitmap_size(size));
                const auto scratch = std::make_unique<FinderScratch>();
                for (int round = 0; round < rounds; ++round) {
                    bool speculate = false;
                    const BlockFrames found = implementation.find_frame_starts(
                        block.data(), size, expected.entry_state, starts.data(), speculate, *scratch);
                    bool same = found.exit_state == expected.exit_state &&
                                found.noise_frames == expected.noise_frames;
                    for (std::size_t i = 0; same && i < size; ++i)
                        same = is_start(starts.data(), i) == is_start(expected.starts.data(), i);
                    wrong_blocks += !same;
                }
            });
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(wrong_blocks, 0);
    }
}

// What the build has and this processor runs, told apart from the
// implementations themselves: AVX2 exactly where the processor has it (asked
// here of the compiler's check directly), then the 16-byte vectors where the
// build has them, then the portable path. TAVJOIN_TEST_IMPLEMENTATION, where
// set, names the one that must be chosen: the test run under an emulated
// processor without AVX2 says so.
TEST(Implementations, TheFastestThatRunsIsChosen)
{
    std::vector<std::string> expected;
#ifdef TAVJOIN_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        expected.push_back("AVX2");
#endif
#ifdef TAVJOIN_VECTORS
    expected.push_back("16-byte vectors");
#endif
    expected.push_back("portable");
    std::vector<std::string> usable;
    for (const Implementations& implementation : usable_implementations())
        usable.push_back(implementation.name);
    EXPECT_EQ(usable, expected);
    EXPECT_EQ(chosen_implementations().name, expected.front());
    if (const char* named = std::getenv("TAVJOIN_TEST_IMPLEMENTATION")) {
        EXPECT_EQ(chosen_implementations().name, std::string(named));
    }
}

}  // namespace

}  // namespace tavjoin
