#include "tavjoin.h"

#include "file_io.h"
#include "frame_copier.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr char banner[] = "Tavrin Mixer 0.1\n";
constexpr char usage[] = "usage:\n\tTavjoin <destfile> <chan1file> [<chan2file>] [<chan3file>]\n";

// In static storage: together they are too large for a small stack, and a
// run needs them once.
Destination destination;
Channel channels[max_channels];

void print(const char* text)
{
    write_console(text, std::strlen(text));
}

// Kept word for word, with no line end, for the scripts that read it.
void report_not_found(const char* name)
{
    print(name);
    print(" not found");
}

void report_error(const char* action, const char* name, int error)
{
    print("Error : cannot ");
    print(action);
    print(" ");
    print(name);
    print(" (");
    print(error_text(error));
    print(")\n");
}

// The first channel whose name reaches the destination's own file, or
// channel_count when none does.
int channel_naming_destination(char* const channel_names[], int channel_count, FileHandle destination_file)
{
    for (int i = 0; i < channel_count; ++i)
        if (names_same_file(channel_names[i], destination_file))
            return i;
    return channel_count;
}

// Opens the channels in order, up to the first that fails; gives how many
// were opened.
int open_channels(char* const channel_names[], int channel_count, FileHandle channel_files[])
{
    for (int i = 0; i < channel_count; ++i) {
        channel_files[i] = open_channel(channel_names[i]);
        if (channel_files[i] == no_file)
            return i;
    }
    return channel_count;
}

void close_channels(const FileHandle channel_files[], int count)
{
    for (int i = 0; i < count; ++i)
        close_file(channel_files[i]);
}

}  // namespace

int run_tavjoin(int argc, char* argv[])
{
    print(banner);
    if (argc < 3) {
        print(usage);
        return 0;
    }
    const char* destination_name = argv[1];
    char* const* channel_names = argv + 2;
    const int channel_count = std::min(argc - 2, max_channels);

    FileHandle destination_file = open_destination(destination_name);
    if (destination_file == no_file) {
        report_not_found(destination_name);
        return -1;
    }
    // A destination that is also one of the channels keeps its bytes: that
    // channel fails to open like any held file, whether or not the file
    // system could lock it, and the run ends there with nothing lost.
    const int destination_channel = channel_naming_destination(channel_names, channel_count, destination_file);
    if (destination_channel == channel_count) {
        if (int error = empty_file(destination_file); error != 0) {
            close_file(destination_file);
            report_error("write", destination_name, error);
            return -1;
        }
    }
    FileHandle channel_files[max_channels];
    int opened = open_channels(channel_names, destination_channel, channel_files);
    if (opened < channel_count) {
        close_file(destination_file);
        close_channels(channel_files, opened);
        report_not_found(channel_names[opened]);
        return -1;
    }

    start_destination(destination, destination_file);
    Channel* mixed[max_channels];
    for (int i = 0; i < channel_count; ++i) {
        start_channel(channels[i], channel_files[i]);
        mixed[i] = &channels[i];
    }
    mix_channels(destination, mixed, channel_count);
    flush_destination(destination);

    int close_error = close_file(destination_file);
    close_channels(channel_files, channel_count);

    int status = 0;
    for (int i = 0; i < channel_count; ++i) {
        if (channels[i].read_error != 0) {
            report_error("read", channel_names[i], channels[i].read_error);
            status = -1;
        }
    }
    if (int error = destination.write_error != 0 ? destination.write_error : close_error; error != 0) {
        report_error("write", destination_name, error);
        status = -1;
    }
    return status;
}
