#include "run.h"

#include "console_warnings.h"
#include "file_io.h"
#include "mix_context.h"
#include "tavjoin.h"
#include "thread_choice.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace tavjoin {

namespace {

constexpr char banner[] = "Tavrin Mixer 0.1\n";
constexpr char usage[] = "usage:\n\tTavjoin <destfile> <chan1file> [<chan2file>] [<chan3file>]\n";

// The tool's one context of mixes, made by the first run that mixes and
// kept for the process: the stop signals request the stop of its flag
// (catch_stops), for as long as their handlers stay.
tavjoin_mix* mixes;

// The run's console, which prints the mix's warnings too. Once a write to
// standard output has failed, nothing more is written there: the mixing
// goes on, the messages go to standard error, and the run ends with -1.
ConsoleWarnings console;
ConsolePrinter printer;

void print(const char* text)
{
    if (console.error == 0)
        console.error = write_console(text, std::strlen(text));
}

// Writes a failure message of one or more pieces to standard output or,
// once that has failed, whole to standard error, on a line of its own.
void report(std::initializer_list<const char*> pieces)
{
    for (const char* piece : pieces)
        print(piece);
    if (console.error == 0)
        return;
    for (const char* piece : pieces)
        write_standard_error(piece, std::strlen(piece));
    const char* last = *(pieces.end() - 1);
    if (last[std::strlen(last) - 1] != '\n')
        write_standard_error("\n", 1);
}

// Kept word for word, with no line end, for the scripts that read it.
void report_not_found(const char* name)
{
    report({name, " not found"});
}

void report_error(const char* action, const char* name, int error)
{
    report({"Error : cannot ", action, " ", name, " (", error_text(error), ")\n"});
}

// The run's status once standard output has had its say: a console that
// failed could not be given every message, so the run did not do all it
// promised.
int finish(int status)
{
    if (console.error == 0)
        return status;
    const char* reason = error_text(console.error);
    for (const char* piece : {"Error : cannot write standard output (", reason, ")\n"})
        write_standard_error(piece, std::strlen(piece));
    return -1;
}

// Opens the channels in order, up to the first that fails to open or is the
// destination's own file (which the system could not hold); gives how many
// were opened. The open files are compared, not their names: no name is
// opened twice, and a pipe is never connected to only to be compared.
int open_channels(char* const channel_names[], int channel_count, FileHandle destination_file,
                  FileHandle channel_files[])
{
    for (int i = 0; i < channel_count; ++i) {
        channel_files[i] = open_channel(channel_names[i]);
        if (channel_files[i] == no_file)
            return i;
        if (same_file(channel_files[i], destination_file)) {
            close_file(channel_files[i]);
            return i;
        }
    }
    return channel_count;
}

// Whether one of the names reaches the destination's own file.
bool names_destination(char* const names[], int count, FileHandle destination_file)
{
    for (int i = 0; i < count; ++i)
        if (names_same_file(names[i], destination_file))
            return true;
    return false;
}

void close_channels(const FileHandle channel_files[], int count)
{
    for (int i = 0; i < count; ++i)
        close_file(channel_files[i]);
}

// What making the channels ready beside the held destination came to: the
// channels are all open, or they and the destination are all closed and
// these say why.
struct ChannelsReady {
    FileHandle files[max_channels];
    int failed_channel;  // the first that failed to open or is the destination, else -1
    int empty_error;     // the error of emptying the destination, else 0
};

// The run's promise about its files, without a word on the console: the
// destination is held, its content untouched, while the channels open; its
// bytes go only once every channel is open and none is it. After any other
// failure it is left existing and empty; it keeps its bytes when it is the
// channel that failed or one named after it (those opened before are known
// to be other files).
ChannelsReady ready_channels(char* const channel_names[], int channel_count, FileHandle destination_file)
{
    ChannelsReady ready{{}, -1, 0};
    const int opened = open_channels(channel_names, channel_count, destination_file, ready.files);
    if (opened < channel_count) {
        close_channels(ready.files, opened);
        ready.failed_channel = opened;
        if (!names_destination(channel_names + opened, channel_count - opened, destination_file))
            ready.empty_error = empty_file(destination_file);
        close_file(destination_file);
        return ready;
    }
    ready.empty_error = empty_file(destination_file);
    if (ready.empty_error != 0) {
        close_file(destination_file);
        close_channels(ready.files, channel_count);
    }
    return ready;
}

bool is_ready(const ChannelsReady& ready)
{
    return ready.failed_channel < 0 && ready.empty_error == 0;
}

// Says why the channels are not ready: the destination that could not be
// emptied first, then the channel that failed.
void report_unready(const ChannelsReady& ready, const char* destination_name, char* const channel_names[])
{
    if (ready.empty_error != 0)
        report_error("write", destination_name, ready.empty_error);
    if (ready.failed_channel >= 0)
        report_not_found(channel_names[ready.failed_channel]);
}

// Closes the run's files once mixed. Gives the error of the destination's
// close: a destination whose close fails may not hold what was written.
int close_run_files(FileHandle destination_file, const FileHandle channel_files[], int channel_count)
{
    const int close_error = close_file(destination_file);
    close_channels(channel_files, channel_count);
    return close_error;
}

// Mixes the channels into the destination through the library's API, with
// the threads TAVJOIN_THREADS allows, its warnings printed on the console
// as they are written. From here a stop (Ctrl-C, kill) ends the mix at the
// next block, and the run writes what it mixed.
tavjoin_mix_result mix_run_files(FileHandle destination_file, const FileHandle channel_files[], int channel_count)
{
    catch_stops(stop_flag_of(*mixes));
    tavjoin_mix_set_threads(mixes, thread_cap_setting(std::getenv("TAVJOIN_THREADS")));
    set_warnings_take_time(*mixes, !console_is_device());
    start_printing(printer, console, *mixes);
    tavjoin_mix_set_warnings(mixes, print_mix_warnings, &printer);
    tavjoin_file channels[max_channels];
    for (int i = 0; i < channel_count; ++i)
        channels[i] = api_file(channel_files[i]);
    tavjoin_mix_result result{};
    tavjoin_mix_files(mixes, api_file(destination_file), channels, channel_count, &result);
    finish_printing(printer);
    return result;
}

// Says what failed in the mix: a channel's read, then the destination's
// write or close. Gives the run's status.
int report_mix(const tavjoin_mix_result& mixed, const char* destination_name, char* const channel_names[],
               int close_error)
{
    int status = 0;
    if (mixed.cause == TAVJOIN_CAUSE_READ_ERROR) {
        report_error("read", channel_names[mixed.channel], mixed.system_error);
        status = -1;
    }
    const int write_error = mixed.cause == TAVJOIN_CAUSE_WRITE_ERROR ? mixed.system_error : 0;
    if (int error = write_error != 0 ? write_error : close_error; error != 0) {
        report_error("write", destination_name, error);
        status = -1;
    }
    return status;
}

}  // namespace

// The tool's mix as the last run left it. Outside the anonymous namespace
// above for the tests alone (tests/file_io_hooks.h): a run's file threads,
// which the tool keeps to itself, are seen there.
const Mix& tool_mix()
{
    return mix_of(*mixes);
}

RunOutcome run_tavjoin(int argc, char* argv[])
{
    prepare_process();
    console = console_warnings();
    if (argc < 3) {
        print(banner);
        print(usage);
        return {finish(0), false};
    }
    const char* destination_name = argv[1];
    char* const* channel_names = argv + 2;
    const int channel_count = std::min(argc - 2, max_channels);

    // Opened before anything is printed: a destination that is the file or
    // pipe standard output is (/dev/stdout, `> out.bin` for out.bin) must
    // hold the mix alone, so the console text, the banner first, goes to
    // standard error.
    FileHandle destination_file = open_destination(destination_name);
    if (destination_file != no_file && is_standard_output(destination_file))
        move_console_to_standard_error();
    print(banner);
    if (destination_file == no_file) {
        report_not_found(destination_name);
        return {finish(-1), false};
    }
    if (mixes == nullptr && (mixes = tavjoin_mix_create()) == nullptr) {
        close_file(destination_file);
        report({"Error : cannot mix into ", destination_name, " (no memory or descriptor left)\n"});
        return {finish(-1), false};
    }
    const ChannelsReady channels = ready_channels(channel_names, channel_count, destination_file);
    if (!is_ready(channels)) {
        report_unready(channels, destination_name, channel_names);
        return {finish(-1), false};
    }

    const tavjoin_mix_result mixed = mix_run_files(destination_file, channels.files, channel_count);
    const int close_error = close_run_files(destination_file, channels.files, channel_count);
    return {finish(report_mix(mixed, destination_name, channel_names, close_error)), mixed.stopped != 0};
}

}  // namespace tavjoin
