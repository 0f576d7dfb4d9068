// Mixes channel files through the library's mix of open files (tavjoin.h),
// as a program that uses it would: it opens the files itself (the
// destination created or emptied), lets the library choose its threads and
// counts the warnings its callback is handed. For bench/descriptor.sh,
// beside the tool on the same files. The warnings and the cause go to
// standard error.
//
//   descriptor_bench <destfile> <chan1file> [<chan2file>] [<chan3file>]
#include "tavjoin.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace tavjoin {

namespace {

void count_warnings(void* opaque, unsigned long long noise_frames)
{
    *static_cast<unsigned long long*>(opaque) += noise_frames;
}

}  // namespace

int bench_descriptors(int argc, char* argv[])
{
    const int count = argc - 2;
    if (count < 1 || count > 3) {
        std::fprintf(stderr, "usage: descriptor_bench <destfile> <chan1file> [<chan2file>] [<chan3file>]\n");
        return 2;
    }
    const int destination = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    int channels[3];
    for (int i = 0; i < count; ++i)
        channels[i] = open(argv[i + 2], O_RDONLY | O_CLOEXEC);
    tavjoin_mix* mix = tavjoin_mix_create();
    unsigned long long warnings = 0;
    tavjoin_mix_set_warnings(mix, count_warnings, &warnings);
    tavjoin_mix_result result;
    const std::size_t code = tavjoin_mix_files(mix, destination, channels, count, &result);
    tavjoin_mix_free(mix);
    if (code != 0) {
        std::fprintf(stderr, "descriptor_bench: %s\n", tavjoin_error_name(code));
        return 1;
    }
    std::fprintf(stderr, "%llu bytes, %llu warnings, cause %d\n", result.bytes_written, warnings,
                 static_cast<int>(result.cause));
    for (int i = 0; i < count; ++i)
        close(channels[i]);
    return close(destination) == 0 ? 0 : 1;
}

}  // namespace tavjoin

int main(int argc, char* argv[])
{
    return tavjoin::bench_descriptors(argc, argv);
}
