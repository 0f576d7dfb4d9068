#include "tavjoin.h"

#include "console_warnings.h"
#include "file_io.h"
#include "frame_copier.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace {

constexpr char banner[] = "Tavrin Mixer 0.1\n";
constexpr char usage[] = "usage:\n\tTavjoin <destfile> <chan1file> [<chan2file>] [<chan3file>]\n";

// In static storage: too large for a small stack, and a run needs it once.
Mix mix;

// The run's console, which prints the mix's warnings too. Once a write to
// standard output has failed, nothing more is written there: the mixing
// goes on, the messages go to standard error, and the run ends with -1.
ConsoleWarnings console;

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

}  // namespace

int run_tavjoin(int argc, char* argv[])
{
    prepare_process();
    console = console_warnings();
    if (argc < 3) {
        print(banner);
        print(usage);
        return finish(0);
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
        return finish(-1);
    }
    // The destination is held, its content untouched, while the channels
    // open; its bytes go only once every channel is open and none is it.
    FileHandle channel_files[max_channels];
    int opened = open_channels(channel_names, channel_count, destination_file, channel_files);
    if (opened < channel_count) {
        close_channels(channel_files, opened);
        // The destination keeps its bytes when it is the channel that failed
        // or one named after it (those opened before are known to be other
        // files); after any other failure it is left existing and empty.
        int error = 0;
        if (!names_destination(channel_names + opened, channel_count - opened, destination_file))
            error = empty_file(destination_file);
        close_file(destination_file);
        if (error != 0)
            report_error("write", destination_name, error);
        report_not_found(channel_names[opened]);
        return finish(-1);
    }
    if (int error = empty_file(destination_file); error != 0) {
        close_file(destination_file);
        close_channels(channel_files, channel_count);
        report_error("write", destination_name, error);
        return finish(-1);
    }

    mix_files(mix, console, destination_file, channel_files, channel_count);

    int close_error = close_file(destination_file);
    close_channels(channel_files, channel_count);

    int status = 0;
    for (int i = 0; i < channel_count; ++i) {
        if (mix.channels[i].read_error != 0) {
            report_error("read", channel_names[i], mix.channels[i].read_error);
            status = -1;
        }
    }
    if (int error = mix.destination.write_error != 0 ? mix.destination.write_error : close_error; error != 0) {
        report_error("write", destination_name, error);
        status = -1;
    }
    return finish(status);
}
