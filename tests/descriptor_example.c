/* Mixes channel files as Tavjoin does, through the mix of open files of
 * tavjoin.h: the program opens the files, the library reads, mixes and
 * writes them on its threads and hands the warnings to this thread as they
 * are written. Prints the count of noise frames and how the mix ended.
 *
 *     descriptor_example <destfile> <chan1file> [<chan2file>] [<chan3file>]
 *
 * C99; the suite builds it with every warning an error and checks its
 * destination against the tool's. */
#include <stdio.h>
#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "tavjoin.h"

static tavjoin_file open_file(const char* name, int for_writing)
{
#ifdef _WIN32
    return CreateFileA(name, for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ, NULL,
                       for_writing ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
#else
    return for_writing ? open(name, O_WRONLY | O_CREAT | O_TRUNC, 0666) : open(name, O_RDONLY);
#endif
}

static int close_file(tavjoin_file file)
{
#ifdef _WIN32
    return CloseHandle(file) ? 0 : -1;
#else
    return close(file);
#endif
}

/* Called on this thread alone, so it needs no lock. */
static void count_warnings(void* opaque, unsigned long long noise_frames)
{
    *(unsigned long long*)opaque += noise_frames;
}

int main(int argc, char** argv)
{
    int count = argc < 5 ? argc - 2 : 3;
    tavjoin_file files[4];
    int opened = 0;
    int status = EXIT_FAILURE;
    unsigned long long handed = 0;
    tavjoin_mix* mix = NULL;
    tavjoin_mix_result result;
    size_t code;
    if (count < 1) {
        fprintf(stderr, "usage: descriptor_example <destfile> <chan1file> [<chan2file>] [<chan3file>]\n");
        return EXIT_FAILURE;
    }
    for (; opened <= count; ++opened) {
        files[opened] = open_file(argv[opened + 1], opened == 0);
        if (files[opened] == TAVJOIN_NO_FILE) {
            fprintf(stderr, "descriptor_example: cannot open %s\n", argv[opened + 1]);
            goto close;
        }
    }
    mix = tavjoin_mix_create();
    if (mix == NULL) {
        fprintf(stderr, "descriptor_example: cannot make a mix\n");
        goto close;
    }
    tavjoin_mix_set_warnings(mix, count_warnings, &handed);
    code = tavjoin_mix_files(mix, files[0], files + 1, count, &result);
    if (tavjoin_error_code(code) == TAVJOIN_ERROR_READ || tavjoin_error_code(code) == TAVJOIN_ERROR_WRITE) {
        /* The result says which file failed, and why. */
        fprintf(stderr, "descriptor_example: %s (channel %d, system error %d)\n", tavjoin_error_name(code),
                result.channel + 1, result.system_error);
    } else if (tavjoin_is_error(code)) {
        fprintf(stderr, "descriptor_example: %s\n", tavjoin_error_name(code));
    } else if (result.cause != TAVJOIN_CAUSE_CHANNEL_ENDED || handed != result.warnings) {
        fprintf(stderr, "descriptor_example: the mix ended by cause %d, %llu warnings handed of %llu\n",
                (int)result.cause, handed, result.warnings);
    } else {
        printf("%llu noise frames; channel %d ran out %s (tavjoin %s)\n", handed, result.channel + 1,
               result.inside_frame ? "inside a frame" : "between frames", tavjoin_version_string());
        status = EXIT_SUCCESS;
    }
close:
    tavjoin_mix_free(mix);
    while (opened > 0)
        if (close_file(files[--opened]) != 0 && opened == 0)
            status = EXIT_FAILURE;
    return status;
}
