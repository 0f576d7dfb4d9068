// The console: standard output that fails, goes away, is the destination,
// a pipe or the null device, and its text on Windows.
#include "tavjoin_test.h"

namespace tavjoin {

namespace {

#ifndef _WIN32

// Standard output that fails or goes away never cuts the mix short, and
// the run says so on standard error.
struct ConsoleCase {
    const char* name;
    const char* script;
    int status;
    const char* standard_error;
    bool mixed = true;  // out.bin holds the whole mix, else it is empty
};

const ConsoleCase console_cases[] = {
    {"a reader that leaves", "(TAVJOIN out.bin noisy 2>stderr.txt; echo $? >status.txt) | head -c 1 >/dev/null", 255,
     "Error : cannot write standard output (Broken pipe)\n"},
#ifdef __linux__
    {"a full disk", "TAVJOIN out.bin noisy >/dev/full 2>stderr.txt; echo $? >status.txt", 255,
     "Error : cannot write standard output (No space left on device)\n"},
#endif
    {"standard output closed", "TAVJOIN out.bin noisy >&- 2>stderr.txt; echo $? >status.txt", 0, ""},
    {"every standard file closed", "TAVJOIN out.bin noisy <&- >&- 2>&-; echo $? >status.txt", 0, ""},
    // The console goes to standard error, which takes nothing.
    {"standard error closed, standard output the destination",
     "TAVJOIN /dev/stdout noisy >out.bin 2>&-; echo $? >status.txt", 0, ""},
    // A device shows or drops what it is given, whoever writes it: the
    // console stays on standard output.
    {"the null device the destination and standard output",
     "TAVJOIN /dev/null noisy >/dev/null 2>stderr.txt; echo $? >status.txt", 0, "", false},
    // The message written before standard output failed had no line end:
    // on standard error it gets one.
#ifdef __linux__
    {"a full disk after a failed open", "TAVJOIN out.bin missing.bin >/dev/full 2>stderr.txt; echo $? >status.txt",
     255, "missing.bin not found\nError : cannot write standard output (No space left on device)\n", false},
#endif
};

TEST_F(TavjoinRun, BinaryMixesWholeWhateverBecomesOfStandardOutput)
{
    // Enough warnings to fill any pipe many times over.
    const std::string noisy = repeated("\x40\x01", 400000);
    write_whole("noisy", noisy);
    const std::string mixed = model_mix({{noisy}}).destination;
    for (const ConsoleCase& test : console_cases) {
        SCOPED_TRACE(test.name);
        fs::remove("out.bin");
        write_whole("stderr.txt", "");
        ASSERT_EQ(shell_status(run_in_shell(test.script)), 0);
        EXPECT_EQ(read_whole("status.txt"), std::to_string(test.status) + "\n");
        EXPECT_EQ(read_whole("stderr.txt"), test.standard_error);
        EXPECT_TRUE(read_whole("out.bin") == (test.mixed ? mixed : "")) << "the mix was cut short or holds console text";
    }
}

// A file-size limit is a write error like any other, and what fits stays.
TEST_F(TavjoinRun, BinaryStopsAtAFileSizeLimitAndSaysSo)
{
    const std::string quiet = random_stream(4 * destination_buffer_size, 72, false);
    write_whole("chan", quiet);
    int status = run_in_shell("ulimit -f 1; TAVJOIN out.bin chan >console.txt 2>&1");
    EXPECT_EQ(shell_status(status), 255);
    EXPECT_EQ(read_whole("console.txt"), banner + "Error : cannot write out.bin (File too large)\n");
    EXPECT_TRUE(read_whole("out.bin") == quiet.substr(0, 512));
}

// A file-size limit that cuts the mix in its first block and past it, on
// one, two and three channels that one read takes (no file threads) and
// longer (with them): the run warns of the frames the destination holds,
// as the model cut at the same byte.
TEST_F(TavjoinRun, BinaryWarnsOfTheFramesAFileSizeLimitLeft)
{
    for (int count = 1; count <= max_channels; ++count) {
        for (std::size_t length : {std::size_t{5000}, 3 * channel_buffer_size + 1}) {
            std::vector<ModelChannel> model;
            std::string names;
            for (int i = 0; i < count; ++i) {
                model.push_back({random_stream(length, 110 + static_cast<std::uint32_t>(i))});
                write_whole("chan" + std::to_string(i + 1), model.back().bytes);
                names += " chan" + std::to_string(i + 1);
            }
            const std::size_t whole = model_mix(model).destination.size();
            for (std::size_t blocks : {1, 3, 1100}) {  // of 512 bytes
                const std::size_t limit = blocks * 512;
                if (limit >= whole)
                    continue;
                SCOPED_TRACE(std::to_string(count) + " channels of " + std::to_string(length) + " bytes, ulimit -f " +
                             std::to_string(blocks));
                fs::remove("out.bin");
                // The console goes through a pipe, to a file the limit does not hold.
                ASSERT_EQ(shell_status(run_in_shell("(ulimit -f " + std::to_string(blocks) + "; TAVJOIN out.bin" + names +
                                                    " 2>&1; echo $? >status.txt) | cat >console.txt")),
                          0);
                const ModelRun expected = model_mix(model, limit);
                EXPECT_EQ(read_whole("status.txt"), "255\n");
                EXPECT_TRUE(read_whole("out.bin") == expected.destination) << "not the first part of the mix";
                EXPECT_TRUE(read_whole("console.txt") ==
                            banner + warnings(expected.warnings) + "Error : cannot write out.bin (File too large)\n")
                    << "with " << expected.warnings << " warnings due";
            }
        }
    }
}

// A console that is a regular file, written on the console's thread, takes
// every warning, in order, and where the file reaches a size limit all that
// fitted, then the error, with the mix whole.
TEST_F(TavjoinRun, BinaryWritesEveryWarningToAConsoleFile)
{
    const std::size_t frames = 400000;
    const std::string noisy = repeated("\x40\x01", 2 * frames);
    write_whole("noisy", noisy);
    const std::string warnings = banner + repeated(noise_warning, frames * noise_warning_length);
    const std::size_t limit = 2000 * 512;  // ulimit -f 2000, in blocks of 512 bytes: the mix fits, the warnings do not
    for (bool limited : {false, true}) {
        SCOPED_TRACE(limited ? "with a file-size limit" : "whole");
        fs::remove("out.bin");
        write_whole("stderr.txt", "");
        const std::string script = std::string(limited ? "ulimit -f 2000; " : "") +
                                   "TAVJOIN out.bin noisy >console.txt 2>stderr.txt; echo $? >status.txt";
        ASSERT_EQ(shell_status(run_in_shell(script)), 0);
        EXPECT_EQ(read_whole("status.txt"), limited ? "255\n" : "0\n");
        EXPECT_EQ(read_whole("stderr.txt"), limited ? "Error : cannot write standard output (File too large)\n" : "");
        EXPECT_TRUE(read_whole("console.txt") == (limited ? warnings.substr(0, limit) : warnings));
        EXPECT_TRUE(read_whole("out.bin") == noisy);
    }
}

// A destination that is standard output, as a pipe or as the file it was
// sent to: the stream holds the mix alone, and the console text, the banner
// first, goes to standard error.
TEST_F(TavjoinRun, BinaryKeepsTheConsoleOutOfADestinationThatIsStandardOutput)
{
    std::vector<ModelChannel> model;
    for (std::uint32_t i = 0; i < 2; ++i) {
        model.push_back({random_stream(2 * channel_buffer_size, 90 + i)});
        write_whole("chan" + std::to_string(i + 1), model.back().bytes);
    }
    const ModelRun expected = model_mix(model);
    for (const char* script : {"TAVJOIN /dev/stdout chan1 chan2 >mixed.bin 2>console.txt",
                               "TAVJOIN /dev/stdout chan1 chan2 2>console.txt | cat >mixed.bin",
                               "TAVJOIN mixed.bin chan1 chan2 >mixed.bin 2>console.txt"}) {
        SCOPED_TRACE(script);
        fs::remove("mixed.bin");
        EXPECT_EQ(shell_status(run_in_shell(script)), 0);
        EXPECT_TRUE(read_whole("mixed.bin") == expected.destination) << "the mix holds console text";
        EXPECT_TRUE(read_whole("console.txt") == banner + warnings(expected.warnings));
    }
}

#ifdef __linux__
// Standard output that fails for a while, then would take writes again (a
// non-blocking one whose reader was slow: EAGAIN): from its first failure
// the run writes nothing more there, so the console holds what came before
// it (a warning torn by it included), and the run ends with -1, not with
// the status of a later write that would have gone through. The failure in
// the banner, and in the first block of warnings, after a short write. One
// channel, and two; the mix is whole.
TEST_F(TavjoinRun, WritesNothingMoreToAConsoleOnceItFailed)
{
    const std::string noisy = repeated("\x40\x01", 2 * 200000);
    write_whole("noisy1", noisy);
    write_whole("noisy2", repeated("\x40\x02\x01", 3 * 100000));
    struct Case {
        const char* name;
        int short_writes;  // of standard output, before its writes fail
        std::string said;  // what standard output holds then
    };
    const std::string first_warnings = banner + warnings(8192);
    const Case cases[] = {
        {"in the banner", 0, ""},
        {"after a short write of warnings", 1, first_warnings.substr(0, banner.size() + short_count)},
    };
    for (int channels : {1, 2}) {
        std::vector<std::string> arguments{"out.bin", "noisy1"};
        std::vector<ModelChannel> model{{noisy}};
        if (channels == 2) {
            arguments.push_back("noisy2");
            model.push_back({read_whole("noisy2")});
        }
        const std::string mixed = model_mix(model).destination;
        for (const Case& test : cases) {
            SCOPED_TRACE(std::to_string(channels) + " channels, standard output failing " + test.name);
            std::fflush(stdout);
            const int standard_output = dup(STDOUT_FILENO);
            close(STDOUT_FILENO);
            // The banner is one write, shorter than a short one.
            plant_faults({{"console.txt", SystemCall::write, 0, test.short_writes == 0 ? 0 : 1 + test.short_writes},
                          {"console.txt", SystemCall::write, EAGAIN, 3}});
            const int console = open("console.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            testing::internal::CaptureStderr();
            int status = -2;
            if (console == STDOUT_FILENO) {
                std::vector<char*> argv{const_cast<char*>("Tavjoin")};
                for (std::string& argument : arguments)
                    argv.push_back(argument.data());
                argv.push_back(nullptr);
                status = run_tavjoin(static_cast<int>(argv.size()) - 1, argv.data()).status;
            }
            const std::string errors = testing::internal::GetCapturedStderr();
            plant_faults({});
            close(console);
            dup2(standard_output, STDOUT_FILENO);
            close(standard_output);

            ASSERT_EQ(console, STDOUT_FILENO) << "standard output not opened by name";
            EXPECT_EQ(status, -1);
            EXPECT_EQ(errors, "Error : cannot write standard output (Resource temporarily unavailable)\n");
            const std::string said = read_whole("console.txt");
            EXPECT_TRUE(said == test.said) << said.size() << " bytes on standard output, not " << test.said.size();
            EXPECT_TRUE(read_whole("out.bin") == mixed) << "the mix was cut short";
        }
    }
}

#endif  // __linux__

#endif  // !_WIN32

// Standard output on a pipe and on the null device, beside the file above,
// with warnings enough for several blocks of them.
TEST_F(TavjoinRun, BinaryWritesItsConsoleToAPipeAndToTheNullDevice)
{
    std::vector<ModelChannel> model;
    for (std::uint32_t i = 0; i < 2; ++i) {
        model.push_back({random_stream(2 * channel_buffer_size, 50 + i)});
        write_whole("chan" + std::to_string(i + 1), model.back().bytes);
    }
    ModelRun expected = model_mix(model);
    ASSERT_GT(expected.warnings, 10000u);

    RunResult piped = run_binary_into_pipe("out.bin chan1 chan2");
    EXPECT_EQ(piped.status, 0);
    EXPECT_TRUE(piped.console == as_written(banner + warnings(expected.warnings)));
    EXPECT_TRUE(read_whole("out.bin") == expected.destination);

    fs::remove("out.bin");
    EXPECT_EQ(run_binary("out.bin chan1 chan2", std::string(" > ") + null_device), 0);
    EXPECT_TRUE(read_whole("out.bin") == expected.destination);
}

#ifdef _WIN32
// The system's reasons are UTF-8 like every other text, whatever the code
// page: under 1251 and 932 wine gives them in Russian and in Japanese.
TEST(SystemText, ReasonsAreTheSystemsMessagesInUtf8)
{
    const std::string reason = error_text(ERROR_FILE_NOT_FOUND);
    wchar_t message[512];
    ASSERT_NE(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_FILE_NOT_FOUND,
                             0, message, 512, nullptr),
              0u);
    const std::wstring wide = utf8_path(reason).wstring();
    EXPECT_FALSE(wide.empty());
    EXPECT_EQ(std::wstring(message).substr(0, wide.size()), wide);
    EXPECT_EQ(reason.find_first_of("\r\n"), std::string::npos);
}

// Console text goes in pieces, which never end between the halves of a
// surrogate pair: U+1F600 after 8191 letters would be split by the end of
// the first piece.
TEST(ConsoleOutput, KeepsEveryCharacterWholeAcrossPieces)
{
    for (std::size_t letters : {8190, 8191, 8192, 16383}) {
        SCOPED_TRACE(std::to_string(letters) + " letters");
        const std::wstring text = std::wstring(letters, L'a') + L"\U0001F600 not found";
        for (std::size_t at = 0, piece; at < text.size(); at += piece) {
            piece = console_piece_length(text.data(), text.size(), at);
            ASSERT_GT(piece, 0u);
            ASSERT_LE(at + piece, text.size());
            EXPECT_FALSE(IS_HIGH_SURROGATE(text[at + piece - 1]) && at + piece < text.size())
                << "a piece ends inside a character at " << at + piece;
        }
    }
}

// A destination that is the file standard output was sent to is held by
// the shell's handle: it fails to open, and no mix meets the console text.
TEST_F(TavjoinRun, BinaryRefusesADestinationThatIsStandardOutput)
{
    write_whole("chan", "\x40\x01\x02");
    EXPECT_EQ(run_binary("out.bin chan", " > out.bin"), -1);
    EXPECT_EQ(read_whole("out.bin"), as_written(banner + "out.bin not found"));
}

// A reader that has gone is the error of the write, for the caller to tell.
TEST(ConsoleOutput, GivesTheErrorOfAPipeWhoseReaderHasGone)
{
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    CloseHandle(read_end);
    HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    int error = write_console("lost\n", 5);
    SetStdHandle(STD_OUTPUT_HANDLE, standard_output);
    CloseHandle(write_end);
    EXPECT_TRUE(error == ERROR_NO_DATA || error == ERROR_BROKEN_PIPE) << error;
}

// Standard output a pipe whose reader has gone: the mix is made whole, and
// the run says so on standard error and ends with -1.
TEST_F(TavjoinRun, MixesWholeWhenStandardOutputHasNoReader)
{
    const std::string noisy = repeated("\x40\x01", 40000);
    write_whole("chan", noisy);
    HANDLE read_end, write_end;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
    CloseHandle(read_end);
    HANDLE errors = CreateFileA("stderr.txt", GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    HANDLE standard_output = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE standard_error = GetStdHandle(STD_ERROR_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, write_end);
    SetStdHandle(STD_ERROR_HANDLE, errors);
    char* argv[] = {const_cast<char*>("Tavjoin"), const_cast<char*>("out.bin"), const_cast<char*>("chan"), nullptr};
    int status = run_tavjoin(3, argv).status;
    SetStdHandle(STD_OUTPUT_HANDLE, standard_output);
    SetStdHandle(STD_ERROR_HANDLE, standard_error);
    CloseHandle(write_end);
    CloseHandle(errors);

    EXPECT_EQ(status, -1);
    const std::string said = read_whole("stderr.txt");
    EXPECT_EQ(said.rfind("Error : cannot write standard output (", 0), 0u) << said;
    EXPECT_TRUE(said.size() > 3 && said.substr(said.size() - 3) == ")\r\n") << said;
    EXPECT_TRUE(read_whole("out.bin") == model_mix({{noisy}}).destination);
}
#endif

}  // namespace

}  // namespace tavjoin
