/* Mixes channel files into a destination file as Tavjoin does, through its
 * library: prints the tool's line for every frame with noise data, then how
 * many there were and why the mix ended (a failure goes to standard error).
 *
 *     mix <destfile> <chan1file> [<chan2file>] [<chan3file>]
 *
 * Built against the installed library (see doc/library.md):
 *
 *     cc -std=c99 mix.c -o mix $(pkg-config --cflags --libs tavjoin)
 *
 * Each channel is read in pieces only when the mix asks for its bytes, and
 * the mix is written as its room fills. */
#include <stdio.h>
#include <stdlib.h>

#include "tavjoin.h"

enum { piece_size = 65536 };

static unsigned char pieces[3][piece_size];
static unsigned char room[piece_size];

/* The tool's line for each warning not printed yet. */
static void print_warnings(const tavjoin_stream* stream, unsigned long long* printed)
{
    for (; *printed < tavjoin_stream_warnings(stream); ++*printed)
        fputs("Warning : noise data found\n", stdout);
}

/* Mixes until the mix is whole; 0, or 1 after saying what failed. */
static int mix(tavjoin_stream* stream, FILE* destination, FILE** channels, char** names)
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
            print_warnings(stream, &printed);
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

int main(int argc, char** argv)
{
    FILE* channels[3] = {NULL, NULL, NULL};
    int count = argc - 2;
    int opened = 0;
    int failed = 1;
    tavjoin_stream* stream = NULL;
    FILE* destination;
    if (count < 1 || count > 3) {
        fprintf(stderr, "usage: mix <destfile> <chan1file> [<chan2file>] [<chan3file>]\n");
        return EXIT_FAILURE;
    }
    destination = fopen(argv[1], "wb");
    if (destination == NULL) {
        fprintf(stderr, "mix: cannot open %s\n", argv[1]);
        return EXIT_FAILURE;
    }
    for (; opened < count; ++opened) {
        channels[opened] = fopen(argv[opened + 2], "rb");
        if (channels[opened] == NULL) {
            fprintf(stderr, "mix: cannot open %s\n", argv[opened + 2]);
            goto close;
        }
    }
    stream = tavjoin_stream_create(count);
    if (stream == NULL) {
        fprintf(stderr, "mix: out of memory for the stream\n");
        goto close;
    }
    failed = mix(stream, destination, channels, argv + 1);
    if (!failed) {
        tavjoin_ending ending = tavjoin_stream_ending(stream);
        printf("mix: %llu warnings; the mix ended where channel %d (%s) ran out %s\n",
                tavjoin_stream_warnings(stream), ending.channel + 1, argv[ending.channel + 2],
                ending.inside_frame ? "inside a frame" : "between frames");
    }
close:
    tavjoin_stream_free(stream);
    while (opened > 0)
        fclose(channels[--opened]);
    if (fclose(destination) != 0 && !failed) {
        fprintf(stderr, "mix: cannot write %s\n", argv[1]);
        failed = 1;
    }
    return failed ? EXIT_FAILURE : EXIT_SUCCESS;
}
