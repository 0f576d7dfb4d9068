/* Mixes channel files as Tavjoin does, through the streaming API of
 * tavjoin.h: each channel is read in pieces as the mix asks for it, and the
 * mix is written in pieces as its room fills. Prints the count of noise
 * frames and how the mix ended.
 *
 *     stream_example <destfile> <chan1file> [<chan2file>] [<chan3file>]
 *
 * C99; the suite builds it with every warning an error and checks its
 * destination against the tool's. */
#include <stdio.h>
#include <stdlib.h>

#include "tavjoin.h"

enum { piece_size = 4096 };

struct channel {
    FILE* file;
    unsigned char piece[piece_size];
};

static int fail(const char* what, const char* name)
{
    fprintf(stderr, "stream_example: %s %s\n", what, name);
    return EXIT_FAILURE;
}

static int mix(tavjoin_stream* stream, FILE* destination, struct channel* channels, char** names)
{
    tavjoin_in in[3] = {{NULL, 0, 0}, {NULL, 0, 0}, {NULL, 0, 0}};
    unsigned char room[piece_size];
    tavjoin_out out = {room, sizeof room, 0};
    for (;;) {
        size_t result = tavjoin_stream_mix(stream, &out, in);
        if (tavjoin_is_error(result))
            return fail("cannot mix:", tavjoin_error_name(result));
        if (result != TAVJOIN_NEEDS_CHANNEL(0) && result != TAVJOIN_NEEDS_CHANNEL(1) &&
            result != TAVJOIN_NEEDS_CHANNEL(2)) {
            /* Done, or the room is full: out with what is mixed. */
            if (fwrite(room, 1, out.pos, destination) != out.pos)
                return fail("cannot write", names[0]);
            out.pos = 0;
            if (result == TAVJOIN_DONE)
                return EXIT_SUCCESS;
        } else {
            int i = (int)(result - TAVJOIN_NEEDS_CHANNEL(0));
            size_t size = fread(channels[i].piece, 1, piece_size, channels[i].file);
            if (ferror(channels[i].file))
                return fail("cannot read", names[i + 1]);
            if (size == 0)
                tavjoin_stream_end_channel(stream, i);
            in[i].src = channels[i].piece;
            in[i].size = size;
            in[i].pos = 0;
        }
    }
}

int main(int argc, char** argv)
{
    static struct channel channels[3];
    int count = argc < 5 ? argc - 2 : 3;
    int status = EXIT_FAILURE;
    tavjoin_stream* stream = NULL;
    FILE* destination;
    int opened = 0;
    if (count < 1) {
        fprintf(stderr, "usage: stream_example <destfile> <chan1file> [<chan2file>] [<chan3file>]\n");
        return EXIT_FAILURE;
    }
    destination = fopen(argv[1], "wb");
    if (destination == NULL)
        return fail("cannot open", argv[1]);
    for (; opened < count; ++opened) {
        channels[opened].file = fopen(argv[opened + 2], "rb");
        if (channels[opened].file == NULL) {
            fail("cannot open", argv[opened + 2]);
            goto close;
        }
    }
    stream = tavjoin_stream_create(count);
    if (stream == NULL) {
        fail("out of memory for", "the stream");
        goto close;
    }
    status = mix(stream, destination, channels, argv + 1);
    if (status == EXIT_SUCCESS) {
        tavjoin_ending ending = tavjoin_stream_ending(stream);
        printf("%llu noise frames; channel %d ran out %s (tavjoin %s)\n", tavjoin_stream_warnings(stream),
               ending.channel + 1, ending.inside_frame ? "inside a frame" : "between frames",
               tavjoin_version_string());
    }
close:
    tavjoin_stream_free(stream);
    while (opened > 0)
        fclose(channels[--opened].file);
    if (fclose(destination) != 0 && status == EXIT_SUCCESS)
        status = fail("cannot write", argv[1]);
    return status;
}
