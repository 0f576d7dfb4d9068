// One channel into a destination that clones its blocks, over the fake file
// layer: the clones, the writes where they are refused or fail, the reads
// that fail and the stops, with and without the file threads, with every
// frame finder, against the one-byte model.
#include "fake_mixing.h"
#include "frame.h"
#include "implementations.h"
#include "thread_choice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavjoin {

namespace {

const std::size_t unlimited = std::numeric_limits<std::size_t>::max();
const std::size_t block = channel_buffer_size;

// A destination on a file system that shares blocks, failing as told.
struct CloningDestination {
    std::size_t clone_fails_at = unlimited;
    bool undo_fails = false;
    std::size_t fails_at = unlimited;  // its writes (and clones) fail here
};

FakeFile cloning_destination(const CloningDestination& setting)
{
    FakeFile destination;
    destination.clones = true;
    destination.clone_fails_at = setting.clone_fails_at;
    destination.undo_fails = setting.undo_fails;
    destination.fails_at = setting.fails_at;
    return destination;
}

// A destination that fails as told, and what the mix into it must be.
struct FailureCase {
    const char* name;
    CloningDestination destination;
    std::size_t kept;  // bytes the destination holds; unlimited: the whole mix
    int write_error;
};

// The channel mixed into the case's destination: the model's mix cut at
// the bytes kept, exactly their warnings, the write error, no read error.
FakeMix expect_mix_as_the_case_says(const std::string& bytes, const FailureCase& test,
                                    bool clones_exclude_reads = false)
{
    std::vector<FakeFile> inputs{{bytes}};
    FakeFile output = cloning_destination(test.destination);
    output.clones_exclude_reads = clones_exclude_reads;
    FakeMix mix = mix_fake_files(inputs, output);

    const ModelRun expected = model_of(inputs, test.kept);
    EXPECT_TRUE(output.content == expected.destination) << output.content.size() << " bytes";
    EXPECT_TRUE(mix.console == warnings(expected.warnings))
        << mix.console.size() / noise_warning_length << " warnings, not " << expected.warnings;
    EXPECT_EQ(mix.write_error, test.write_error);
    EXPECT_EQ(mix.read_errors[0], 0);
    return mix;
}

// The channels of the tests: every kind the finders treat differently, cut
// inside a frame at their ends (a noise frame that warns, one that does
// not), longer than a few blocks.
std::vector<std::string> channels()
{
    const std::size_t length = 5 * block + 3;
    return {
        random_stream(length, 900) + "\x60\x01\x02",
        never_resynchronising_stream(length, 901) + "\x60\x01",
        repeated("\x40\x41\x20\x21\x22\x00", length) + "\x40",
    };
}

struct FakeProcessors {
    explicit FakeProcessors(int count) { fake_processors = count; }
    ~FakeProcessors() { fake_processors = 1; }
};

// Where the file system shares blocks the destination is the channel's
// bytes, whole, every block cloned and none written: the warnings are the
// model's. Read whole and read short, with and without the file threads.
TEST(OneChannelClones, ShareEveryBlockAndWarnAsTheModel)
{
    for (const std::string& bytes : channels()) {
        const ModelRun expected = model_of({FakeFile{bytes}});
        for (int processors : {1, 3}) {
            FakeProcessors usable(processors);
            for (std::size_t longest_read : {unlimited, std::size_t{4093}}) {
                for (const Implementations& implementation : usable_implementations()) {
                    SCOPED_TRACE(std::string(implementation.name) + ", " + std::to_string(processors) +
                                 " processors, read by " + std::to_string(longest_read));
                    choose_implementations(implementation);
                    std::vector<FakeFile> inputs{{bytes}};
                    inputs[0].longest_read = longest_read;
                    FakeFile output = cloning_destination({});
                    FakeMix mix = mix_fake_files(inputs, output);

                    EXPECT_TRUE(output.content == expected.destination);
                    EXPECT_TRUE(mix.console == warnings(expected.warnings));
                    EXPECT_EQ(mix.write_error, 0);
                    EXPECT_EQ(mix.read_errors[0], 0);
                    // Read short, a block is what one read gave, and a range a
                    // block whole: at least one clone a block either way.
                    EXPECT_EQ(output.written_by_writes, 0u) << "blocks were written, not cloned";
                    EXPECT_GE(output.clones_made, bytes.size() / block) << "blocks were written, not cloned";
                }
            }
        }
    }
    choose_implementations(usable_implementations().front());
}

// A clone that fails is undone, and that block and every one after it are
// written: the mix is whole, or, where the write fails too, cut there with
// the warnings of what was written and the write's error. One whose undoing
// fails ends the mix with its error and the warnings of the blocks cloned
// before it alone.
TEST(OneChannelClones, WriteWhereAFailedCloneIsUndoneAndStopWhereItIsNot)
{
    const FailureCase cases[] = {
        {"the first clone fails", {0}, unlimited, 0},
        {"the third clone fails", {2 * block + 5}, unlimited, 0},
        {"the last clone fails", {5 * block + 1}, unlimited, 0},
        {"the disk is full", {unlimited, false, 2 * block + 7}, 2 * block + 7, EIO},
        {"the disk is full in the first block", {unlimited, false, 1}, 1, EIO},
        {"the third clone fails, not undone", {2 * block + 5, true}, 2 * block, EIO},
        {"the first clone fails, not undone", {0, true}, 0, EIO},
    };
    for (const std::string& bytes : channels()) {
        for (int processors : {1, 3}) {
            FakeProcessors usable(processors);
            for (const FailureCase& test : cases) {
                SCOPED_TRACE(std::string(test.name) + ", " + std::to_string(processors) + " processors");
                expect_mix_as_the_case_says(bytes, test);
            }
        }
    }
}

// A read that fails after blocks were cloned: the destination holds the
// bytes read before it, with their warnings, and the read error stays; a
// stop ends the mix at a block with the warnings of what was cloned.
TEST(OneChannelClones, StopAtAFailedReadOrAStopWithTheWarningsOfWhatWasCloned)
{
    for (const std::string& bytes : channels()) {
        for (int processors : {1, 3}) {
            FakeProcessors usable(processors);
            for (std::size_t fails_at : {std::size_t{0}, block, 3 * block + 2}) {
                SCOPED_TRACE("read fails at " + std::to_string(fails_at) + ", " + std::to_string(processors) +
                             " processors");
                std::vector<FakeFile> inputs{{bytes}};
                inputs[0].fails_at = fails_at;
                FakeFile output = cloning_destination({});
                FakeMix mix = mix_fake_files(inputs, output);

                const ModelRun expected = model_of(inputs);
                EXPECT_TRUE(output.content == expected.destination);
                EXPECT_TRUE(mix.console == warnings(expected.warnings));
                EXPECT_EQ(mix.read_errors[0], EIO);
                EXPECT_EQ(mix.write_error, 0);
            }
            for (std::size_t stop_at : {0, 1, 3}) {
                SCOPED_TRACE("stopped at the block read " + std::to_string(stop_at) + ", " +
                             std::to_string(processors) + " processors");
                std::vector<FakeFile> inputs{{bytes}};
                FakeFile output = cloning_destination({});
                FakeMix mix = mix_fake_files(inputs, output, unlimited, stop_at);

                EXPECT_LT(output.content.size(), bytes.size()) << "the mix did not stop";
                const ModelRun expected = model_of(inputs, output.content.size());
                EXPECT_TRUE(output.content == expected.destination) << "not a prefix of the mix";
                EXPECT_TRUE(mix.console == warnings(expected.warnings));
                EXPECT_EQ(mix.write_error, 0);
                EXPECT_EQ(mix.read_errors[0], 0);
            }
        }
    }
}

// Where processors are free after the first blocks, one channel into a
// destination that clones, or into the null device, is scanned on threads,
// in ranges: the channels of the scans, every kind the finders treat
// differently, longer than many ranges and cut inside a frame at the end.
// The frames of the repeated pattern are 2, 3 and 1 bytes long, so ranges
// whose lengths differ by one put their borders at every offset inside
// each.
std::vector<std::string> scanned_channels()
{
    const std::size_t length = 4 * block + 3 * longest_scan_range + 1;
    return {
        random_stream(length, 920, false) + "\x20\x01",
        random_stream(length, 921) + "\x60\x01\x02",
        never_resynchronising_stream(length, 922) + "\x60\x01",
        repeated("\x40\x41\x20\x21\x22\x00", length) + "\x40",
    };
}

// Where a scanned channel goes: the null device, or a file system that
// shares blocks and reads beside its clones (btrfs), or one whose clones
// and reads wait for each other (XFS), which clones in chunks.
enum class ScannedInto { null_device, clones_beside_reads, clones_apart_from_reads };
const ScannedInto every_scanned_destination[] = {ScannedInto::null_device, ScannedInto::clones_beside_reads,
                                                 ScannedInto::clones_apart_from_reads};

std::string name_of(ScannedInto into)
{
    switch (into) {
    case ScannedInto::null_device:
        return ", the null device";
    case ScannedInto::clones_beside_reads:
        return ", cloned beside the reads";
    case ScannedInto::clones_apart_from_reads:
        return ", cloned apart from the reads";
    }
    return "";
}

FakeFile scanned_destination(ScannedInto into)
{
    FakeFile destination = cloning_destination({});
    destination.discards = into == ScannedInto::null_device;
    destination.clones_exclude_reads = into == ScannedInto::clones_apart_from_reads;
    return destination;
}

// What a scan that ran, its threads from the fourth block, left: the
// model's destination and warnings, no byte written, none handed to the
// null device.
void expect_scanned(const FakeMix& mix, const FakeFile& output, const ModelRun& expected, int scanners)
{
    EXPECT_EQ(mix.threads.started_at_block, 4);
    EXPECT_EQ(mix.threads.started.scanners, scanners) << "scanners started";
    if (output.discards) {
        EXPECT_EQ(output.offered, 0u) << "bytes handed to the null device";
    } else {
        EXPECT_TRUE(output.content == expected.destination) << output.content.size() << " bytes";
        EXPECT_EQ(output.written_by_writes, 0u) << "blocks were written, not cloned";
    }
    EXPECT_TRUE(mix.console == warnings(expected.warnings))
        << mix.console.size() / noise_warning_length << " warnings, not " << expected.warnings;
}

// Every finder, one scanner a free processor up to four, ranges of every
// length from the longest down to a few thousand bytes, read whole and
// short.
TEST(OneChannelScan, FindsTheWarningsOfTheModelWithAnyScannersAndRanges)
{
    struct ScanCase {
        int processors;
        std::size_t range;
        std::size_t longest_read;
    };
    const std::size_t longest = longest_scan_range;
    const ScanCase cases[] = {
        {2, longest, unlimited}, {3, longest, 4093},  {15, longest - 1, unlimited}, {4, block, unlimited},
        {3, 4093, unlimited},    {4, 4094, 1000},     {2, 4095, unlimited},         {4, 4097, unlimited},
    };
    for (const std::string& bytes : scanned_channels()) {
        const ModelRun expected = model_of({FakeFile{bytes}});
        for (const Implementations& implementation : usable_implementations()) {
            choose_implementations(implementation);
            for (const ScanCase& test : cases) {
                FakeProcessors usable(test.processors);
                for (ScannedInto into : every_scanned_destination) {
                    SCOPED_TRACE(std::string(implementation.name) + ", " + std::to_string(test.processors) +
                                 " processors, ranges of " + std::to_string(test.range) + ", read by " +
                                 std::to_string(test.longest_read) + name_of(into));
                    std::vector<FakeFile> inputs{{bytes}};
                    inputs[0].longest_read = test.longest_read;
                    FakeFile output = scanned_destination(into);
                    FakeMix mix = mix_fake_files(inputs, output, unlimited, unlimited, test.range);

                    expect_scanned(mix, output, expected, std::min(test.processors, max_scanners));
                    EXPECT_EQ(mix.write_error, 0);
                    EXPECT_EQ(mix.read_errors[0], 0);
                }
            }
        }
    }
    choose_implementations(usable_implementations().front());
}

// A read that fails inside a range, at its first byte or at the channel's
// last: the bytes before it with their warnings, then the read error.
TEST(OneChannelScan, StopsAtAFailedReadWithTheWarningsOfTheBytesBeforeIt)
{
    const std::size_t scanned_from = 4 * block;  // the threads start at the fourth block: scanned from the fifth
    for (const std::string& bytes : scanned_channels()) {
        for (std::size_t range : {longest_scan_range, std::size_t{4093}}) {
            for (std::size_t fails_at : {scanned_from, scanned_from + 1, scanned_from + range + 2,
                                         scanned_from + 2 * block + 3, bytes.size() - 1}) {
                if (fails_at >= bytes.size())
                    continue;
                for (ScannedInto into : every_scanned_destination) {
                    SCOPED_TRACE("ranges of " + std::to_string(range) + ", read fails at " +
                                 std::to_string(fails_at) + name_of(into));
                    FakeProcessors usable(4);
                    std::vector<FakeFile> inputs{{bytes}};
                    inputs[0].fails_at = fails_at;
                    FakeFile output = scanned_destination(into);
                    FakeMix mix = mix_fake_files(inputs, output, unlimited, unlimited, range);

                    expect_scanned(mix, output, model_of(inputs), max_scanners);
                    EXPECT_EQ(mix.read_errors[0], EIO);
                    EXPECT_EQ(mix.write_error, 0);
                }
            }
        }
    }
}

// A stop ends the scan between two ranges: the destination a prefix of the
// mix, with the warnings of what it holds, long before the channel's end.
TEST(OneChannelScan, StopsBetweenRangesWithTheWarningsOfWhatWasCloned)
{
    for (const std::string& bytes : scanned_channels()) {
        for (std::size_t stop_at : {5, 6, 9, 40}) {
            for (ScannedInto into : {ScannedInto::clones_beside_reads, ScannedInto::clones_apart_from_reads}) {
                SCOPED_TRACE("stopped at the stop's ask " + std::to_string(stop_at) + name_of(into));
                FakeProcessors usable(4);
                std::vector<FakeFile> inputs{{bytes}};
                FakeFile output = scanned_destination(into);
                FakeMix mix = mix_fake_files(inputs, output, unlimited, stop_at, 4093);

                EXPECT_GE(output.content.size(), 4 * block) << "the stop came before the scan";
                EXPECT_LT(output.content.size(), 4 * block + 40 * 4093) << "the scan did not stop between ranges";
                const ModelRun expected = model_of(inputs, output.content.size());
                EXPECT_TRUE(output.content == expected.destination) << "not a prefix of the mix";
                EXPECT_TRUE(mix.console == warnings(expected.warnings));
                EXPECT_EQ(mix.threads.started.scanners, max_scanners);
                EXPECT_EQ(mix.write_error, 0);
                EXPECT_EQ(mix.read_errors[0], 0);
            }
        }
    }
}

// A chunk is cloned only once every read of it has returned, those past the
// channel's end included, and the next chunk is read only once the clone
// has: on XFS a clone and the reads of its source wait for each other.
// Reads and clones that take their time overlap where either comes too
// soon.
TEST(OneChannelScan, ClonesNoChunkWhileAReadIsUnderWay)
{
    FakeProcessors usable(4);
    const std::string bytes = scanned_channels()[1];
    for (std::size_t range : {longest_scan_range, std::size_t{4093}}) {
        SCOPED_TRACE("ranges of " + std::to_string(range));
        std::vector<FakeFile> inputs{{bytes}};
        inputs[0].read_at_time = std::chrono::microseconds(200);
        FakeFile output = scanned_destination(ScannedInto::clones_apart_from_reads);
        output.clone_time = std::chrono::microseconds(200);
        FakeMix mix = mix_fake_files(inputs, output, unlimited, unlimited, range);

        expect_scanned(mix, output, model_of(inputs), max_scanners);
        EXPECT_GT(output.clones_made, 6u) << "the chunks were not cloned";
        EXPECT_EQ(fake_reads_beside_clones, 0u) << "reads and clones under way at once";
    }
}

// A clone refused or failed while the channel is scanned: from there on the
// ranges are written, from the scanners' buffers (where the clones wait for
// the reads, from the refused chunk's first byte, read again), and the mix
// is whole, or cut where the write fails, or where a failed clone cannot be
// undone, with the warnings of the bytes cloned before it.
TEST(OneChannelScan, WritesFromWhereACloneIsRefused)
{
    const FailureCase cases[] = {
        {"the first range's clone fails", {4 * block + 1}, unlimited, 0},
        {"the third range's clone fails", {4 * block + 2 * longest_scan_range + 5}, unlimited, 0},
        {"the disk is full in the second range", {unlimited, false, 4 * block + longest_scan_range + 7},
         4 * block + longest_scan_range + 7, EIO},
        {"the second range's clone fails, not undone", {4 * block + longest_scan_range + 5, true},
         4 * block + longest_scan_range, EIO},
    };
    for (const std::string& bytes : scanned_channels()) {
        for (const FailureCase& test : cases) {
            for (bool clones_exclude_reads : {false, true}) {
                SCOPED_TRACE(std::string(test.name) + (clones_exclude_reads ? ", cloned apart from the reads" : ""));
                FakeProcessors usable(3);
                const FakeMix mix = expect_mix_as_the_case_says(bytes, test, clones_exclude_reads);
                EXPECT_EQ(mix.threads.started.scanners, 3);
            }
        }
    }
}

// A destination that neither clones nor discards is written as before,
// never scanned; nor is a channel whose first clones were refused.
TEST(OneChannelScan, IsNotChosenWhereTheBytesMustBeWritten)
{
    FakeProcessors usable(4);
    const std::string bytes = random_stream(6 * block, 930);
    for (bool clones : {false, true}) {
        std::vector<FakeFile> inputs{{bytes}};
        FakeFile output = cloning_destination({clones ? std::size_t{2 * block + 1} : unlimited});
        output.clones = clones;
        FakeMix mix = mix_fake_files(inputs, output);
        EXPECT_EQ(mix.threads.started_at_block, 4);
        EXPECT_EQ(mix.threads.started.scanners, 0);
        EXPECT_TRUE(output.content == bytes);
        EXPECT_TRUE(mix.console == warnings(model_of(inputs).warnings));
    }
}

// Two channels, and a live one, are never cloned: their destination is not
// a channel's bytes in order.
TEST(OneChannelClones, AreNeverTriedForTwoChannelsOrALiveOne)
{
    for (bool live : {false, true}) {
        std::vector<FakeFile> inputs{{random_stream(3 * block, 910)}};
        if (live)
            inputs[0].live = true;
        else
            inputs.push_back({random_stream(3 * block, 911)});
        FakeFile output = cloning_destination({});
        FakeMix mix = mix_fake_files(inputs, output);
        EXPECT_TRUE(output.content == model_of(inputs).destination);
        EXPECT_EQ(output.clones_made, 0u);
    }
}

}  // namespace

}  // namespace tavjoin
