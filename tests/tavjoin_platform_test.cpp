// What each system adds: Windows' names and pipes, POSIX devices, Linux's
// system calls made to fail, names in any script and of any length.
#include "tavjoin_test.h"

namespace tavjoin {

namespace {

#ifdef _WIN32

// Names that differ only in case reach one file on Windows, and so do the
// device namespace's spellings of its full name: each fails to open as held,
// and the destination keeps its bytes.
TEST_F(TavjoinRun, KnowsTheDestinationUnderAnotherName)
{
    const std::string full = fs::absolute("out.bin").string();
    const std::string full_forward = fs::absolute("out.bin").generic_string();
    for (const std::string& name : {std::string("OUT.BIN"), "\\\\.\\" + full, "//./" + full_forward,
                                    "/\\.\\" + full, "\\\\?\\" + full}) {
        SCOPED_TRACE(name);
        write_whole("out.bin", "old");
        write_whole("chan", "\x01");
        RunResult result = run({"out.bin", "chan", name});
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.console, banner + name + " not found");
        EXPECT_EQ(read_whole("out.bin"), "old");
    }
}

// A name that is not UTF-8 could only be taken with U+FFFD in its place,
// which names another file.
TEST_F(TavjoinRun, RefusesANameThatIsNotUtf8)
{
    write_whole(utf8_path("\xEF\xBF\xBD.bin"), "\x01");
    RunResult result = run({"out.bin", "\xFF.bin"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + "\xFF.bin not found");
}

// Windows reaches a pipe under several spellings of its name. The run opens
// each once, so a server with a single instance serves it.
TEST_F(TavjoinRun, ReadsAPipeUnderEverySpellingOfItsName)
{
    const std::string stream = random_stream(channel_buffer_size + 1, 44);
    const ModelRun expected = model_mix({{stream}});
    for (const char* name : {"\\\\.\\pipe\\tavjoin_test", "//./pipe/tavjoin_test", "\\\\./pipe/tavjoin_test",
                             "/\\.\\pipe\\tavjoin_test", "\\\\?\\pipe\\tavjoin_test"}) {
        SCOPED_TRACE(name);
        PipeFeed feed = feed_pipe(stream);
        RunResult result = run({"out.bin", name});
        finish(feed);

        expect_whole_mix(result, expected);
    }
}

// A job's hard cap of CPU rate counts as the processors it keeps busy,
// rounded up as a quota is: a cap of 1.5 processors leaves a run two.
TEST(JobProcessors, CountTheHardCapOfTheCpuRateRoundedUp)
{
    struct RateCase {
        DWORD flags;
        DWORD rate;  // hundredths of a percent of all the processors
        std::uint64_t processors;
        int limit;
    };
    constexpr DWORD enabled = JOB_OBJECT_CPU_RATE_CONTROL_ENABLE;
    constexpr DWORD hard_cap = enabled | JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP;
    const RateCase cases[] = {
        {hard_cap, 1875, 8, 2},     // 1.5 processors
        {hard_cap, 5000, 4, 2},     // 2 exactly
        {hard_cap, 5001, 4, 3},     // a little over 2
        {hard_cap, 10000, 16, 16},  // all of them
        {hard_cap, 1, 64, 1},       // a sliver: at least one
        {enabled, 5000, 4, 0},      // a cap the job may go past
        {enabled | JOB_OBJECT_CPU_RATE_CONTROL_WEIGHT_BASED, 5, 4, 0},  // a share
        {0, 5000, 4, 0},            // no control
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " of " + std::to_string(c.processors) + ", flags " +
                     std::to_string(c.flags));
        JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
        rate.ControlFlags = c.flags;
        rate.CpuRate = c.rate;
        EXPECT_EQ(processors_of_cpu_rate(rate, c.processors), c.limit);
    }
}

// The writes of one file, made through the replacement of WriteFile below:
// they come back short (short_write bytes at most), short_writes times,
// then each fails with error (0: never).
struct WriteFaults {
    HANDLE file;
    int short_writes;
    DWORD error;
};
WriteFaults write_faults;
constexpr DWORD short_write = 1000;

BOOL WINAPI write_file_with_faults(HANDLE file, LPCVOID bytes, DWORD size, LPDWORD written, LPOVERLAPPED overlapped)
{
    if (file != write_faults.file)
        return WriteFile(file, bytes, size, written, overlapped);
    if (write_faults.short_writes == 0 && write_faults.error != 0) {
        *written = 0;
        SetLastError(write_faults.error);
        return FALSE;
    }
    if (write_faults.short_writes > 0)
        --write_faults.short_writes;
    return WriteFile(file, bytes, std::min(size, short_write), written, overlapped);
}

// A mix's sink that counts the noise frames of what it wrote.
struct CountedNoise : NoiseSink {
    std::uint64_t count = 0;
};

void count_noise(NoiseSink& sink, std::uint64_t noise_frames)
{
    static_cast<CountedNoise&>(sink).count += noise_frames;
}

// A destination whose writes come back short, for ever or a few times and
// then fail (the file layer's loop sees both): the mix is the model's, byte
// for byte, and where a write failed it warns of the frames the
// destination took, no more, as the model cut at the same byte. One, two
// and three channels that one read takes and longer, with the file threads
// and without; the failure in the first block and past it.
TEST_F(TavjoinRun, MixesOverShortWritesAndWarnsOfWhatAWriteThatFailsPartWayLeft)
{
    for (int count = 1; count <= max_channels; ++count) {
        for (std::size_t length : {std::size_t{6000}, 3 * channel_buffer_size + 5}) {
            std::vector<ModelChannel> model;
            for (int i = 0; i < count; ++i) {
                model.push_back({random_stream(length, 130 + static_cast<std::uint32_t>(i))});
                write_whole("chan" + std::to_string(i + 1), model.back().bytes);
            }
            const ModelRun whole = model_mix(model);
            for (int thread_cap : {0, -1}) {
                for (int short_writes : {-1, 0, 1, 3, 600}) {  // -1: short for ever
                    if (short_writes >= 0 && static_cast<std::size_t>(short_writes) * short_write >= whole.destination.size())
                        continue;
                    SCOPED_TRACE(std::to_string(count) + " channels of " + std::to_string(length) + " bytes, " +
                                 (thread_cap == 0 ? "no threads, " : "") + std::to_string(short_writes) +
                                 " short writes");
                    const FileHandle destination = open_destination("out.bin");
                    ASSERT_NE(destination, no_file);
                    ASSERT_EQ(empty_file(destination), 0);
                    FileHandle channels[max_channels];
                    for (int i = 0; i < count; ++i)
                        ASSERT_NE(channels[i] = open_channel(("chan" + std::to_string(i + 1)).c_str()), no_file);
                    auto mix = std::make_unique<Mix>();
                    CountedNoise noise;
                    noise.take = count_noise;
                    StopFlag stop = stop_flag();
                    write_faults = {reinterpret_cast<HANDLE>(destination), short_writes,
                                    short_writes < 0 ? 0u : static_cast<DWORD>(ERROR_DISK_FULL)};
                    replace_write_file(write_file_with_faults);
                    mix_files(*mix, {&noise, &stop, thread_cap}, destination, channels, count);
                    replace_write_file(nullptr);
                    for (int i = 0; i < count; ++i)
                        close_file(channels[i]);
                    EXPECT_EQ(close_file(destination), 0);

                    const std::string written = read_whole("out.bin");
                    const ModelRun expected = short_writes < 0 ? whole : model_mix(model, written.size());
                    if (short_writes >= 0) {
                        EXPECT_EQ(mix->destination.write_error, static_cast<int>(ERROR_DISK_FULL));
                        EXPECT_LE(written.size(), static_cast<std::size_t>(short_writes) * short_write);
                    } else {
                        EXPECT_EQ(mix->destination.write_error, 0);
                    }
                    EXPECT_TRUE(written == expected.destination)
                        << written.size() << " bytes, not the first part of the mix";
                    EXPECT_EQ(noise.count, expected.warnings);
                }
            }
        }
    }
}

#else

// A device is not held, so a channel may open the destination itself; the
// open files tell it apart.
TEST_F(TavjoinRun, RefusesTheDestinationAsAChannelWhereItIsNotHeld)
{
    RunResult result = run({"/dev/null", "/dev/null"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + "/dev/null not found");
}

#ifdef __linux__
// Linux's devices: /dev/full fails every write, /proc/self/mem a read.

// Nothing was written, so no frame warns.
TEST_F(TavjoinRun, ReportsAWriteFailureWithNoWarningOfFramesNotWritten)
{
    write_whole("chan", "\x40\x01\x60\x01\x02\x03\x40");
    RunResult result = run({"/dev/full", "chan"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + "Error : cannot write /dev/full (No space left on device)\n");
}

TEST_F(TavjoinRun, ReportsAReadFailureAndKeepsWhatCameBefore)
{
    // Reading a process's memory at address 0 fails: a real device error.
    write_whole("chan", "\x40\x01\x02");
    RunResult result = run({"out.bin", "chan", "/proc/self/mem"});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + warnings(1) + "Error : cannot read /proc/self/mem (Input/output error)\n");
    EXPECT_EQ(read_whole("out.bin"), "\x40\x01");
}

// A read that fails behind a write that fails, the write's bytes still in
// the destination's buffer: the mix writes them before it would read, so
// the write's error ends the run alone. A frame of the first channel, then
// the read of the second.
TEST_F(TavjoinRun, ReportsOnlyTheWriteFailureThatCameBeforeAFailedRead)
{
    for (const char* frame : {"\x00", "\x40\x01"}) {
        SCOPED_TRACE(frame[0] == '\0' ? "a quiet frame" : "a noise frame");
        write_whole("z", std::string(frame, frame[0] == '\0' ? 1 : 2));
        RunResult result = run({"/dev/full", "z", "/proc/self/mem"});
        EXPECT_EQ(result.status, -1);
        EXPECT_EQ(result.console, banner + "Error : cannot write /dev/full (No space left on device)\n");
    }
}

#endif  // __linux__

#endif

#ifdef __linux__

// On Linux alone: the system calls are wrapped by glibc's names (see
// tests/CMakeLists.txt), and the cases use /dev/full and /proc.

// Each fault is one a careless file layer would get wrong; "out.bin" holds
// "old" before each run, and the channels are longer than the buffers.
struct LayerFaultCase {
    const char* name;
    std::vector<SystemCallFault> faults;
    std::vector<std::string> arguments;
    int status;
    std::string error_line;  // after the banner and the warnings
    bool mixed;              // out.bin holds the whole mix, else still "old"
};

const LayerFaultCase layer_faults[] = {
    {"short writes", {{"out.bin", SystemCall::write, 0, -1}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"interrupted writes", {{"out.bin", SystemCall::write, EINTR, 3}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"short reads", {{"chan2", SystemCall::read, 0, -1}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"interrupted reads", {{"chan1", SystemCall::read, EINTR, 3}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"interrupted locks", {{"", SystemCall::flock, EINTR, 2}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"a file system that cannot lock", {{"", SystemCall::flock, ENOLCK, -1}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"no locks, and the destination named as a channel",
     {{"", SystemCall::flock, ENOLCK, -1}}, {"out.bin", "chan1", "out.bin"}, -1, "out.bin not found", false},
    {"a destination that fails to close",
     {{"out.bin", SystemCall::close, EIO, 1}}, {"out.bin", "chan1", "chan2"}, -1,
     "Error : cannot write out.bin (Input/output error)\n", true},
    {"a destination that cannot be emptied",
     {{"out.bin", SystemCall::ftruncate, EIO, 1}}, {"out.bin", "chan1", "chan2"}, -1,
     "Error : cannot write out.bin (Input/output error)\n", false},
    {"a channel on another file system with the destination's inode number",
     {{"chan2", SystemCall::fstat, 0, -1, "out.bin"}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
    {"a destination on another file system with standard output's inode number",
     {{"out.bin", SystemCall::fstat, 0, -1, "/dev/stdout"}}, {"out.bin", "chan1", "chan2"}, 0, "", true},
};

TEST_F(TavjoinRun, MendsOrReportsEveryFaultOfTheSystemCalls)
{
    std::vector<ModelChannel> model;
    for (std::uint32_t i = 0; i < 2; ++i) {
        model.push_back({random_stream(2 * channel_buffer_size + 5, 60 + i)});
        write_whole("chan" + std::to_string(i + 1), model.back().bytes);
    }
    const ModelRun expected = model_mix(model);
    for (const LayerFaultCase& test : layer_faults) {
        SCOPED_TRACE(test.name);
        write_whole("out.bin", "old");
        plant_faults(test.faults);
        RunResult result = run(test.arguments);
        std::vector<std::string> left_open = files_left_open();
        plant_faults({});

        EXPECT_EQ(result.status, test.status);
        const std::string warned = test.mixed ? warnings(expected.warnings) : "";
        EXPECT_EQ(result.console, banner + warned + test.error_line);
        EXPECT_TRUE(read_whole("out.bin") == (test.mixed ? expected.destination : "old"));
        EXPECT_TRUE(left_open.empty()) << testing::PrintToString(left_open) << " left open";
    }
}

// A channel whose noise frames lie across the ends of the writes that a
// destination failing after short writes takes (short_count bytes each):
// one whose noise byte falls past the end, and one cut after each byte of
// its control and pair fields; noise frames all along.
std::string noise_across_short_writes(std::size_t length)
{
    const std::pair<std::size_t, std::string> placed[] = {
        {short_count - 1, "\x40\x4E"},
        {2 * short_count - 1, "\x60\x01\x02\x4E"},
        {3 * short_count - 2, "\x60\x01\x02\x4E"},
        {4 * short_count - 3, "\x60\x01\x02\x4E"},
    };
    using namespace std::string_literals;
    std::string bytes;
    // Quiet one-byte frames, and a noise frame where it fits.
    auto fill_to = [&bytes](std::size_t end) {
        while (bytes.size() < end)
            bytes += bytes.size() % 7 == 0 && bytes.size() + 2 <= end ? "\x40\x4E"s : "\x00"s;
    };
    for (const auto& [at, frame] : placed) {
        fill_to(at);
        bytes += frame;
    }
    fill_to(length);
    return bytes;
}

// A destination whose writes come back short a few times, then fail (the
// file layer's loop sees both): the run warns of the frames the
// destination took and no more, as the model cut at the same byte. One,
// two and three channels, that one read takes (no file threads) and
// longer (with them); the failure in the first block and past it.
TEST_F(TavjoinRun, WarnsOfTheFramesAWriteThatFailsPartWayLeft)
{
    for (int count = 1; count <= max_channels; ++count) {
        for (std::size_t length : {std::size_t{6000}, 3 * channel_buffer_size + 5}) {
            std::vector<ModelChannel> model;
            std::vector<std::string> arguments{"out.bin"};
            for (int i = 0; i < count; ++i) {
                const std::string name = "chan" + std::to_string(i + 1);
                model.push_back({i == 0 ? noise_across_short_writes(length)
                                        : random_stream(length, 80 + static_cast<std::uint32_t>(i))});
                write_whole(name, model.back().bytes);
                arguments.push_back(name);
            }
            const std::size_t whole = model_mix(model).destination.size();
            for (int short_writes : {0, 1, 2, 3, 4, 600}) {
                if (static_cast<std::size_t>(short_writes) * short_count >= whole)
                    continue;
                SCOPED_TRACE(std::to_string(count) + " channels of " + std::to_string(length) + " bytes, " +
                             std::to_string(short_writes) + " short writes");
                // Where the file system shares blocks one channel would be
                // cloned, not written: the clones are refused here.
                plant_faults({{"out.bin", SystemCall::write, 0, short_writes},
                              {"out.bin", SystemCall::write, ENOSPC, -1},
                              {"out.bin", SystemCall::clone, EOPNOTSUPP, -1}});
                RunResult result = run(arguments);
                plant_faults({});

                const std::string written = read_whole("out.bin");
                const ModelRun expected = model_mix(model, written.size());
                EXPECT_EQ(result.status, -1);
                EXPECT_LE(written.size(), static_cast<std::size_t>(short_writes) * short_count);
                EXPECT_TRUE(written == expected.destination) << "not the first part of the mix";
                EXPECT_TRUE(result.console == banner + warnings(expected.warnings) +
                                                  "Error : cannot write out.bin (No space left on device)\n")
                    << "with " << expected.warnings << " warnings due";
            }
        }
    }
}

// A read that fails (after short reads) behind a write that fails part-way
// (after short writes), in the first block of the destination and past it:
// the bytes mixed before the read are written first, so the run warns of
// those the destination took and reports the write's error alone.
TEST_F(TavjoinRun, ReportsOnlyTheWriteFailureWhenTheReadBehindItFailsToo)
{
    std::vector<ModelChannel> model{{random_stream(3 * channel_buffer_size + 5, 120)},
                                    {random_stream(3 * channel_buffer_size + 5, 121)}};
    write_whole("chan1", model[0].bytes);
    write_whole("chan2", model[1].bytes);
    struct Case {
        int short_reads;   // of chan2, before its reads fail
        int short_writes;  // of out.bin, before its writes fail
    };
    for (const Case& test : {Case{3, 2}, Case{300, 550}}) {
        SCOPED_TRACE(std::to_string(test.short_reads) + " short reads, " + std::to_string(test.short_writes) +
                     " short writes");
        const std::size_t read_fails_at = static_cast<std::size_t>(test.short_reads) * short_count;
        const std::size_t mixed_before_the_read =
            model_mix({model[0], {model[1].bytes.substr(0, read_fails_at), true}}).destination.size();
        plant_faults({{"chan2", SystemCall::read, 0, test.short_reads},
                      {"chan2", SystemCall::read, EIO, -1},
                      {"out.bin", SystemCall::write, 0, test.short_writes},
                      {"out.bin", SystemCall::write, ENOSPC, -1}});
        RunResult result = run({"out.bin", "chan1", "chan2"});
        plant_faults({});

        // Each block's last short write may be shorter still.
        const std::string written = read_whole("out.bin");
        EXPECT_LE(written.size(), static_cast<std::size_t>(test.short_writes) * short_count);
        EXPECT_GE(written.size() + short_count, static_cast<std::size_t>(test.short_writes) * short_count);
        ASSERT_LT(written.size(), mixed_before_the_read) << "the write did not fail before the read";
        const ModelRun expected = model_mix(model, written.size());
        EXPECT_EQ(result.status, -1);
        EXPECT_TRUE(written == expected.destination) << "not the first part of the mix";
        EXPECT_TRUE(result.console ==
                    banner + warnings(expected.warnings) + "Error : cannot write out.bin (No space left on device)\n")
            << "with " << expected.warnings << " warnings due";
    }
}

// Where /dev/null cannot be opened for writing (a root without it, or one
// where it is read-only), a closed standard file stays closed: the
// destination must not take its descriptor, or the console text would land
// in the mix. That is standard output, or standard error once the console
// goes there, standard output being the destination. Writing the console
// fails, and says so where it can.
TEST_F(TavjoinRun, KeepsTheMixCleanWhereAClosedStandardFileCannotBeFilled)
{
    const std::string noisy = repeated("\x40\x01", 1000);
    write_whole("chan", noisy);
    struct ClosedCase {
        const char* name;
        int closed;
        bool output_is_destination;
        const char* said;
    };
    const ClosedCase cases[] = {
        {"standard output closed", STDOUT_FILENO, false, "Error : cannot write standard output (Bad file descriptor)\n"},
        {"standard error closed, standard output the destination", STDERR_FILENO, true, ""},
    };
    for (const ClosedCase& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove("out.bin");
        testing::internal::CaptureStderr();
        const int standard_output = dup(STDOUT_FILENO);
        const int standard_error = dup(STDERR_FILENO);
        if (test.output_is_destination) {
            int out = open("out.bin", O_WRONLY | O_CREAT | O_TRUNC, 0666);
            dup2(out, STDOUT_FILENO);
            close(out);
        }
        close(test.closed);
        plant_faults({{"/dev/null", SystemCall::open, EACCES, -1}});
        char* argv[] = {const_cast<char*>("Tavjoin"), const_cast<char*>("out.bin"), const_cast<char*>("chan"), nullptr};
        const int status = run_tavjoin(3, argv).status;
        plant_faults({});
        dup2(standard_output, STDOUT_FILENO);
        dup2(standard_error, STDERR_FILENO);
        close(standard_output);
        close(standard_error);
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_EQ(status, -1);
        EXPECT_EQ(said, test.said);
        EXPECT_TRUE(read_whole("out.bin") == noisy) << "the mix holds console text";
    }
}

// Devices are not held: runs share /dev/null, and a run may name it twice.
TEST_F(TavjoinRun, SharesDevicesWithOtherRunsAndWithItself)
{
    write_whole("chan", "\x01\x02");
    Hold holder = hold("/dev/null");
    RunResult shared = run({"/dev/null", "chan"});
    release(holder);
    EXPECT_EQ(shared.status, 0);
    EXPECT_EQ(shared.console, banner);

    RunResult twice = run({"out.bin", "chan", "/dev/null", "/dev/null"});
    EXPECT_EQ(twice.status, 0);
    EXPECT_EQ(twice.console, banner);
    EXPECT_EQ(read_whole("out.bin"), "\x01");
}

// A FIFO destination whose reader leaves after one byte.
TEST_F(TavjoinRun, ReportsADestinationPipeWhoseReaderLeft)
{
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    write_whole("chan", random_stream(4 * destination_buffer_size, 70, false));
    std::thread reader([] {
        int fd = open("fifo", O_RDONLY);
        char byte;
        (void)!read(fd, &byte, 1);
        close(fd);
    });
    RunResult result = run({"fifo", "chan"});
    reader.join();
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.console, banner + "Error : cannot write fifo (Broken pipe)\n");
}

// A live channel that poll cannot watch (it answers POLLNVAL, as macOS's does
// for a terminal) is looked at and waited on with select: what was mixed is
// written before the wait, alone and beside a file. Taken for ready, the
// channel would be read at once, with nothing written before. (A stop that
// lands just before such a wait: StopsWhenTheStopLandsJustBeforeAWait...)
TEST_F(TavjoinRun, WaitsOnALiveChannelThatPollCannotWatch)
{
    const std::string first = "\x40\x01\x02";
    const std::string file = repeated("\x01", 3 * channel_buffer_size);
    write_whole("chan", file);
    for (bool beside_a_file : {false, true}) {
        SCOPED_TRACE(beside_a_file ? "beside a file" : "alone");
        const std::string stream = first + random_stream(3 * channel_buffer_size, 75);
        std::vector<ModelChannel> model{{stream}};
        if (beside_a_file)
            model.insert(model.begin(), {file});
        const ModelRun expected = model_mix(model);
        const std::size_t mixed = model_mix(beside_a_file ? std::vector<ModelChannel>{{file}, {first}}
                                                          : std::vector<ModelChannel>{{first}})
                                      .destination.size();
        Pause pause{first.size(), [mixed] { return fs::exists("out.bin") && fs::file_size("out.bin") == mixed; }};
        PipeFeed feed = feed_pipe(stream, pause);
        std::vector<std::string> arguments{"out.bin", feed.name};
        if (beside_a_file)
            arguments.insert(arguments.begin() + 1, "chan");
        plant_faults({{feed.name, SystemCall::poll, 0, -1}});
        RunResult result = run(arguments);
        plant_faults({});
        finish(feed);

        EXPECT_TRUE(*pause.went_on) << "the first frames waited for the rest of the channel";
        expect_whole_mix(result, expected);
        fs::remove("out.bin");
    }
}

#endif  // __linux__

// Names in three scripts, each beside a look-alike that a code page without
// its characters would turn it into ('ä' as 'a'): the run reads and writes
// the files named, never the look-alikes, and messages show names as typed.
// On Windows the suite runs this again under code pages 1252, 1251 and 932.
TEST_F(TavjoinRun, BinaryTakesNamesInAnyScript)
{
#ifdef _WIN32
    if (const char* code_page = std::getenv("TAVJOIN_TEST_CODE_PAGE")) {
        ASSERT_EQ(std::to_string(GetACP()), code_page) << "the locale of that code page is missing";
    }
#endif
    std::vector<ModelChannel> model;
    std::string arguments;
    for (const char* name : {"Kanal_ä.bin", "Канал.bin", "チャンネル.bin"}) {
        model.push_back({random_stream(40 + model.size(), 60 + static_cast<std::uint32_t>(model.size()))});
        write_whole(utf8_path(name), model.back().bytes);
        arguments += std::string(" ") + name;
    }
    ModelRun expected = model_mix(model);
    write_whole("Kanal_a.bin", "\x01\x01\x01");
    write_whole("Ziel_a.bin", "kept");
    write_whole("Fehlt_o.bin", "\x01");

    for (const char* destination : {"Ziel_ä.bin", "Вывод.bin", "出力.bin"}) {
        SCOPED_TRACE(destination);
        EXPECT_EQ(run_binary(destination + arguments), 0);
        EXPECT_EQ(read_whole("console.txt"), as_written(banner + warnings(expected.warnings)));
        EXPECT_TRUE(read_whole(utf8_path(destination)) == expected.destination);
    }
    EXPECT_NE(run_binary("Ziel_ä.bin Fehlt_ö.bin"), 0);
    EXPECT_EQ(read_whole("console.txt"), as_written(banner + "Fehlt_ö.bin not found"));
    EXPECT_EQ(read_whole(utf8_path("Ziel_ä.bin")), "");
    EXPECT_EQ(read_whole("Ziel_a.bin"), "kept");
    EXPECT_EQ(read_whole("Kanal_a.bin"), "\x01\x01\x01");
}

// Names longer than Windows' old limit of 260 characters, relative and, on
// Windows, in full with the \\?\ prefix.
TEST_F(TavjoinRun, BinaryTakesNamesLongerThan260Characters)
{
    std::string folder_name;
    for (char letter : {'a', 'b', 'c', 'd', 'e'})
        folder_name += std::string(60, letter) + "/";
    fs::create_directories(folder_name);
    const std::string channel = folder_name + "chan";
    const std::string destination = folder_name + "out.bin";
    ASSERT_GT(channel.size(), 260u);
    write_whole(channel, "\x40\x01");

    EXPECT_EQ(run_binary(destination + " " + channel), 0);
    EXPECT_EQ(read_whole("console.txt"), as_written(banner + warnings(1)));
    EXPECT_EQ(read_whole(destination), "\x40\x01");
#ifdef _WIN32
    const std::string full = "\\\\?\\" + fs::absolute(folder_name).make_preferred().string();
    EXPECT_EQ(run_binary(full + "copy.bin " + full + "chan"), 0);
    EXPECT_EQ(read_whole(folder_name + "copy.bin"), "\x40\x01");
    // remove_all lists folders through the C runtime, which stops at 260
    // characters: the long names go one by one.
    for (const char* name : {"chan", "out.bin", "copy.bin"})
        DeleteFileW(utf8_path(full + name).c_str());
    fs::path long_folder = utf8_path(full).parent_path();
    for (int depth = 0; depth < 5; ++depth, long_folder = long_folder.parent_path())
        RemoveDirectoryW(long_folder.c_str());
#endif
}

}  // namespace

}  // namespace tavjoin
