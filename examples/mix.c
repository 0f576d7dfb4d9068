/* Mixes channel files into a destination file as Tavjoin does, through its
 * library: prints the tool's line for every frame with noise data, then how
 * many there were and why the mix ended (a failure goes to standard error).
 *
 *     mix [--stream] <destfile> <chan1file> [<chan2file>] [<chan3file>]
 *
 * By default it hands the open files to the library's mix of files, which
 * reads and writes them with the tool's speed; Ctrl-C or SIGTERM stops it
 * through the library's stop, even while it waits on a pipe, and what was
 * mixed so far is in the destination. With --stream it reads the channels
 * itself and mixes them through a stream, in memory. It ends with status 0
 * when the mix is whole, 2 when it was stopped, 1 when it failed.
 *
 * Built against the installed library (see doc/library.md):
 *
 *     cc -std=c99 mix.c -o mix $(pkg-config --cflags --libs tavjoin)
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#endif

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "tavjoin.h"

static const char warning_line[] = "Warning : noise data found\n";

static void print_warnings(unsigned long long count)
{
    for (; count > 0; --count)
        fputs(warning_line, stdout);
}

static void print_ending(unsigned long long warnings, int channel, int inside_frame, char** names)
{
    printf("mix: %llu warnings; the mix ended where channel %d (%s) ran out %s\n", warnings, channel + 1,
           names[channel + 1], inside_frame ? "inside a frame" : "between frames");
}

/* ---- The mix of open files. ---- */

/* The mix that a stop signal stops, set before the handler is: the
 * library's stop may be asked from a signal handler. */
static tavjoin_mix* volatile running_mix;

static void stop_mix(int signal_number)
{
    (void)signal_number;
    tavjoin_mix_stop(running_mix);
}

/* The library's callback: the warnings of bytes just written. */
static void warnings_written(void* opaque, unsigned long long noise_frames)
{
    (void)opaque;
    print_warnings(noise_frames);
}

/* The system's open file of a descriptor, as the library takes it. */
static tavjoin_file system_file(int descriptor)
{
#if defined(_WIN32)
    return (tavjoin_file)_get_osfhandle(descriptor);
#else
    return descriptor;
#endif
}

static int open_file(const char* name, int for_writing)
{
#if defined(_WIN32)
    int flags = for_writing ? _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY : _O_RDONLY | _O_BINARY;
    return _open(name, flags, 0666);
#else
    return open(name, for_writing ? O_WRONLY | O_CREAT | O_TRUNC : O_RDONLY, 0666);
#endif
}

static void close_file(int descriptor)
{
#if defined(_WIN32)
    _close(descriptor);
#else
    close(descriptor);
#endif
}

static int mix_files(int count, char** names)
{
    int descriptors[4] = {-1, -1, -1, -1};
    tavjoin_file channels[3];
    tavjoin_mix_result result;
    tavjoin_mix* mix = NULL;
    int status = EXIT_FAILURE;
    int opened = 0;
    size_t code;
    for (; opened <= count; ++opened) {
        descriptors[opened] = open_file(names[opened], opened == 0);
        if (descriptors[opened] < 0) {
            fprintf(stderr, "mix: cannot open %s (%s)\n", names[opened], strerror(errno));
            goto close;
        }
        if (opened > 0)
            channels[opened - 1] = system_file(descriptors[opened]);
    }
    mix = tavjoin_mix_create();
    if (mix == NULL) {
        fprintf(stderr, "mix: out of memory for the mix\n");
        goto close;
    }
    tavjoin_mix_set_warnings(mix, warnings_written, NULL);
    running_mix = mix;
    signal(SIGINT, stop_mix);
    signal(SIGTERM, stop_mix);
    code = tavjoin_mix_files(mix, system_file(descriptors[0]), channels, count, &result);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    running_mix = NULL;
    if (code != 0 && tavjoin_error_code(code) != TAVJOIN_ERROR_READ && tavjoin_error_code(code) != TAVJOIN_ERROR_WRITE) {
        /* Refused before it touched a file: result was not filled. */
        fprintf(stderr, "mix: cannot mix: %s\n", tavjoin_error_name(code));
    } else if (code != 0) {
        int read = result.cause == TAVJOIN_CAUSE_READ_ERROR;
        fprintf(stderr, "mix: cannot %s %s (system error %d) after %llu bytes\n", read ? "read" : "write",
                read ? names[result.channel + 1] : names[0], result.system_error, result.bytes_written);
    } else if (result.cause == TAVJOIN_CAUSE_STOPPED) {
        printf("mix: %llu warnings; stopped after %llu bytes\n", result.warnings, result.bytes_written);
        status = 2;
    } else {
        print_ending(result.warnings, result.channel, result.inside_frame, names);
        status = EXIT_SUCCESS;
    }
close:
    tavjoin_mix_free(mix);
    while (opened > 0)
        close_file(descriptors[--opened]);
    return status;
}

/* ---- The stream: this program reads and writes, the library mixes. ---- */

enum { piece_size = 65536 };

static unsigned char pieces[3][piece_size];
static unsigned char room[piece_size];

/* Mixes until the mix is whole; 0, or 1 after saying what failed. */
static int mix_stream(tavjoin_stream* stream, FILE* destination, FILE** channels, char** names)
{
    tavjoin_in in[3] = {{NULL, 0, 0}, {NULL, 0, 0}, {NULL, 0, 0}};
    tavjoin_out out = {room, sizeof room, 0};
    unsigned long long printed = 0;
    for (;;) {
        size_t result = tavjoin_stream_mix(stream, &out, in);
        if (tavjoin_is_error(result)) {
            fprintf(stderr, "mix: cannot mix: %s\n", tavjoin_error_name(result));
            return 1;
        }
        if (result == TAVJOIN_NEEDS_ROOM || result == TAVJOIN_DONE) {
            /* The warnings of the bytes in the room, once they are out. */
            if (fwrite(room, 1, out.pos, destination) != out.pos) {
                fprintf(stderr, "mix: cannot write %s\n", names[0]);
                return 1;
            }
            out.pos = 0;
            print_warnings(tavjoin_stream_warnings(stream) - printed);
            printed = tavjoin_stream_warnings(stream);
            if (result == TAVJOIN_DONE)
                return 0;
        } else {
            int i = (int)(result - TAVJOIN_NEEDS_CHANNEL(0));
            size_t size = fread(pieces[i], 1, piece_size, channels[i]);
            if (ferror(channels[i])) {
                fprintf(stderr, "mix: cannot read %s\n", names[i + 1]);
                return 1;
            }
            if (size == 0)
                tavjoin_stream_end_channel(stream, i);
            in[i].src = pieces[i];
            in[i].size = size;
            in[i].pos = 0;
        }
    }
}

static int mix_through_stream(int count, char** names)
{
    FILE* channels[3] = {NULL, NULL, NULL};
    tavjoin_stream* stream = NULL;
    int opened = 0;
    int failed = 1;
    FILE* destination = fopen(names[0], "wb");
    if (destination == NULL) {
        fprintf(stderr, "mix: cannot open %s\n", names[0]);
        return EXIT_FAILURE;
    }
    for (; opened < count; ++opened) {
        channels[opened] = fopen(names[opened + 1], "rb");
        if (channels[opened] == NULL) {
            fprintf(stderr, "mix: cannot open %s\n", names[opened + 1]);
            goto close;
        }
    }
    stream = tavjoin_stream_create(count);
    if (stream == NULL) {
        fprintf(stderr, "mix: out of memory for the stream\n");
        goto close;
    }
    failed = mix_stream(stream, destination, channels, names);
    if (!failed) {
        tavjoin_ending ending = tavjoin_stream_ending(stream);
        print_ending(tavjoin_stream_warnings(stream), ending.channel, ending.inside_frame, names);
    }
close:
    tavjoin_stream_free(stream);
    while (opened > 0)
        fclose(channels[--opened]);
    if (fclose(destination) != 0 && !failed) {
        fprintf(stderr, "mix: cannot write %s\n", names[0]);
        failed = 1;
    }
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}

int main(int argc, char** argv)
{
    int stream = argc > 1 && strcmp(argv[1], "--stream") == 0;
    int count = argc - 2 - stream;
    if (count < 1 || count > 3) {
        fprintf(stderr, "usage: mix [--stream] <destfile> <chan1file> [<chan2file>] [<chan3file>]\n");
        return EXIT_FAILURE;
    }
    if (stream)
        return mix_through_stream(count, argv + 2);
    return mix_files(count, argv + 1);
}
