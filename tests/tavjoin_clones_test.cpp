// One channel on a file system that shares blocks (XFS with reflinks,
// btrfs), through the real file layer and its system calls made to fail:
// the destination clones the channel's blocks, and writes them where a
// clone is refused or fails. Elsewhere (ext4, tmpfs) every clone is
// refused, and the same cases check that nothing of the mix changes. CI
// runs them again with the run's folder (TMPDIR) on loop-mounted XFS and
// btrfs images, with TAVJOIN_TEST_CLONES set so that a folder where
// nothing clones fails instead.
#include "tavjoin_test.h"

namespace tavjoin {

namespace {

struct CloneCase {
    const char* name;
    std::vector<SystemCallFault> faults;
    int clones;  // blocks cloned, where the folder shares them; -1: all of them
    int status;
    std::size_t kept;  // bytes the destination holds, the mix's first; -1: all of them
    std::string error_line;
    bool needs_clones;  // the faults are hit only where blocks are cloned
    bool may_hold_more = false;  // past kept, what a clone that failed left
};

const std::size_t whole = static_cast<std::size_t>(-1);

const CloneCase clone_cases[] = {
    {"every block cloned", {}, -1, 0, whole, "", false},
    {"every clone refused", {{"out.bin", SystemCall::clone, EXDEV, -1}}, 0, 0, whole, "", false},
    {"clones refused from the third block on",
     {{"out.bin", SystemCall::clone, 0, 2}, {"out.bin", SystemCall::clone, EOPNOTSUPP, -1}}, 2, 0, whole, "",
     false},
    {"the third clone fails part-way, is undone and written",
     {{"out.bin", SystemCall::clone, 0, 2}, {"out.bin", SystemCall::clone, EIO, 1, "", true}}, 2, 0, whole, "",
     false},
    {"the third clone fails part-way, is undone, and its write fails",
     {{"out.bin", SystemCall::clone, 0, 2},
      {"out.bin", SystemCall::clone, ENOSPC, 1, "", true},
      {"out.bin", SystemCall::write, ENOSPC, -1}},
     2, -1, 2 * channel_buffer_size, "Error : cannot write out.bin (No space left on device)\n", true},
    {"the third clone fails part-way and cannot be undone",
     {{"out.bin", SystemCall::clone, 0, 2},
      {"out.bin", SystemCall::clone, ENOSPC, 1, "", true},
      {"out.bin", SystemCall::ftruncate, EIO, 1}},
     2, -1, 2 * channel_buffer_size, "Error : cannot write out.bin (Input/output error)\n", true, true},
    // Past the fourth block, where a channel on free processors is scanned,
    // and cloned a range of several blocks at once.
    {"clones refused from the fifth block on",
     {{"out.bin", SystemCall::clone, 0, 4}, {"out.bin", SystemCall::clone, EOPNOTSUPP, -1}}, 4, 0, whole, "",
     false},
    {"the fifth clone fails part-way, is undone, and its write fails",
     {{"out.bin", SystemCall::clone, 0, 4},
      {"out.bin", SystemCall::clone, ENOSPC, 1, "", true},
      {"out.bin", SystemCall::write, ENOSPC, -1}},
     4, -1, 4 * channel_buffer_size, "Error : cannot write out.bin (No space left on device)\n", true},
};

// A channel of several blocks, cut inside a noise frame at its end, with
// and without file threads; against the model.
TEST_F(TavjoinRun, ClonesOneChannelWhereTheFileSystemSharesBlocks)
{
    const bool shares = folder_shares_blocks();
    if (std::getenv("TAVJOIN_TEST_CLONES") != nullptr) {
        ASSERT_TRUE(shares) << fs::current_path() << " shares no blocks";
    }
    const std::string bytes =
        random_stream(4 * channel_buffer_size + 2 * longest_scan_range + 9, 970) + "\x60\x01\x02";
    write_whole("chan", bytes);
    for (const char* threads : {"0", "3"}) {
        setenv("TAVJOIN_THREADS", threads, 1);
        for (const CloneCase& test : clone_cases) {
            if (test.needs_clones && !shares)
                continue;
            SCOPED_TRACE(std::string(test.name) + ", at most " + threads + " file threads");
            fs::remove("out.bin");
            plant_faults(test.faults);
            RunResult result = run({"out.bin", "chan"});
            const std::size_t cloned = bytes_cloned();
            std::vector<std::string> left_open = files_left_open();
            plant_faults({});

            const ModelRun expected = model_mix({{bytes}}, test.kept);
            const std::string written = read_whole("out.bin");
            EXPECT_EQ(result.status, test.status);
            EXPECT_TRUE(result.console == banner + warnings(expected.warnings) + test.error_line)
                << "with " << expected.warnings << " warnings due";
            EXPECT_TRUE(written.compare(0, expected.destination.size(), expected.destination) == 0);
            if (!test.may_hold_more) {
                EXPECT_EQ(written.size(), expected.destination.size());
            }
            const std::size_t blocks_cloned = test.clones < 0 ? bytes.size() : test.clones * channel_buffer_size;
            EXPECT_EQ(cloned, shares ? blocks_cloned : 0) << "bytes cloned";
            EXPECT_TRUE(left_open.empty()) << testing::PrintToString(left_open) << " left open";
        }
    }
    unsetenv("TAVJOIN_THREADS");
}

// Through the binary, as a user runs it: the destination is the channel
// whole, beside a read failure part-way, which keeps what came before.
TEST_F(TavjoinRun, BinaryClonesOneChannelAsTheModel)
{
    const std::string bytes = never_resynchronising_stream(3 * channel_buffer_size + 1, 971) + "\x40";
    write_whole("chan", bytes);
    EXPECT_EQ(run_binary("out.bin chan"), 0);
    EXPECT_TRUE(read_whole("console.txt") == banner + warnings(model_mix({{bytes}}).warnings));
    EXPECT_TRUE(read_whole("out.bin") == bytes);
}

}  // namespace

}  // namespace tavjoin
