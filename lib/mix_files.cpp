// The mix of open files: the C API of tavjoin.h over the block pipeline
// (mix_files in frame_copier.h), with the tool's reads ahead, writes
// behind and choice of threads.
//
// The warnings are handed to the caller's thread: the pipeline hands each
// written block's to the context's sink on whatever thread performed the
// write, where the sink only counts them; the mixer's thread, the caller's,
// hands the count so far to the callback each time it takes a block or
// waits for a write, and as the mix ends (NoiseSink::collect). So a warning
// reaches the callback only once its bytes are written, and a failed
// write's are those of the bytes it wrote, as the pipeline counts them.
#include "tavjoin.h"

#include "api_errors.h"
#include "file_io.h"
#include "frame_copier.h"
#include "mix_context.h"

#include <atomic>
#include <cstdint>
#include <new>

namespace tavjoin {

namespace {

// The warnings of what is written, counted where it is written and handed
// over on the mixer's thread.
struct HandedWarnings : NoiseSink {
    std::atomic<std::uint64_t> written;
    std::uint64_t handed;  // to the callback, on the mixer's thread
    tavjoin_warnings_callback callback;
    void* opaque;
    bool take_time;  // see set_warnings_take_time
};

void count_written(NoiseSink& sink, std::uint64_t noise_frames)
{
    static_cast<HandedWarnings&>(sink).written.fetch_add(noise_frames, std::memory_order_release);
}

// Handing the warnings over is quick (no thread pays for it) unless the
// caller says otherwise.
bool hands_over_quickly(NoiseSink& sink)
{
    return !static_cast<HandedWarnings&>(sink).take_time;
}

void hand_over_written(NoiseSink& sink)
{
    HandedWarnings& warnings = static_cast<HandedWarnings&>(sink);
    const std::uint64_t written = warnings.written.load(std::memory_order_acquire);
    if (written == warnings.handed)
        return;
    const std::uint64_t noise_frames = written - warnings.handed;
    warnings.handed = written;
    if (warnings.callback != nullptr)
        warnings.callback(warnings.opaque, noise_frames);
}

}  // namespace

}  // namespace tavjoin

struct tavjoin_mix {
    tavjoin::Mix mix;
    tavjoin::StopFlag stop;
    tavjoin::HandedWarnings warnings;
    int thread_cap;  // -1: the library's choice
};

namespace tavjoin {

namespace {

tavjoin_error files_error(tavjoin_file destination, const tavjoin_file channels[], int count)
{
    if (!may_be_open(destination))
        return TAVJOIN_ERROR_NO_FILE;
    for (int i = 0; i < count; ++i)
        if (!may_be_open(channels[i]))
            return TAVJOIN_ERROR_NO_FILE;
    return TAVJOIN_ERROR_NONE;
}

// What the mix came to, from the causes the pipeline leaves in it: a failed
// write first (after a stop too, whose bytes it did not all write), then a
// failed read, a stop, and the channel that ran out. At most one channel
// ends or fails: the mix ends with it.
tavjoin_mix_result result_of(const Mix& mix, int count, std::uint64_t warnings)
{
    tavjoin_mix_result result{mix.destination.written, warnings, TAVJOIN_CAUSE_CHANNEL_ENDED, -1, 0, 0,
                              mix.stopped ? 1 : 0};
    if (mix.destination.write_error != 0) {
        result.cause = TAVJOIN_CAUSE_WRITE_ERROR;
        result.system_error = mix.destination.write_error;
        return result;
    }
    for (int i = 0; i < count; ++i) {
        if (mix.channels[i].read_error != 0) {
            result.cause = TAVJOIN_CAUSE_READ_ERROR;
            result.channel = i;
            result.system_error = mix.channels[i].read_error;
            return result;
        }
    }
    if (mix.stopped) {
        result.cause = TAVJOIN_CAUSE_STOPPED;
        return result;
    }
    for (int i = 0; i < count; ++i) {
        if (mix.channels[i].ended) {
            result.channel = i;
            result.inside_frame = mix.ended_inside_frame ? 1 : 0;
            break;
        }
    }
    return result;
}

}  // namespace

const Mix& mix_of(const tavjoin_mix& context)
{
    return context.mix;
}

StopFlag& stop_flag_of(tavjoin_mix& context)
{
    return context.stop;
}

void set_warnings_take_time(tavjoin_mix& context, bool take_time)
{
    context.warnings.take_time = take_time;
}

bool warnings_thread_chosen(const tavjoin_mix& context)
{
    return context.mix.warnings_thread_chosen;
}

}  // namespace tavjoin

using namespace tavjoin;

tavjoin_mix* tavjoin_mix_create(void)
{
    // Not value-initialised: the buffers' pages are touched only as mixes
    // reach them.
    tavjoin_mix* context = new (std::nothrow) tavjoin_mix;
    if (context == nullptr)
        return nullptr;
    if (open_stop_flag(context->stop) != 0) {
        delete context;
        return nullptr;
    }
    context->warnings.take = count_written;
    context->warnings.collect = hand_over_written;
    context->warnings.prints_to_device = hands_over_quickly;
    context->warnings.callback = nullptr;
    context->warnings.opaque = nullptr;
    context->thread_cap = TAVJOIN_THREADS_AUTO;
    context->warnings.take_time = false;
    return context;
}

void tavjoin_mix_free(tavjoin_mix* context)
{
    if (context == nullptr)
        return;
    close_stop_flag(context->stop);
    delete context;
}

size_t tavjoin_mix_set_threads(tavjoin_mix* context, int threads)
{
    if (context == nullptr)
        return error_result(TAVJOIN_ERROR_NULL_ARGUMENT);
    if (threads < TAVJOIN_THREADS_AUTO)
        return error_result(TAVJOIN_ERROR_THREAD_COUNT);
    // The pipeline's own "no cap" is the library's choice.
    static_assert(TAVJOIN_THREADS_AUTO == -1);
    context->thread_cap = threads;
    return 0;
}

size_t tavjoin_mix_set_warnings(tavjoin_mix* context, tavjoin_warnings_callback callback, void* opaque)
{
    if (context == nullptr)
        return error_result(TAVJOIN_ERROR_NULL_ARGUMENT);
    context->warnings.callback = callback;
    context->warnings.opaque = opaque;
    return 0;
}

void tavjoin_mix_stop(tavjoin_mix* context)
{
    if (context != nullptr)
        request_stop(context->stop);
}

void tavjoin_mix_clear_stop(tavjoin_mix* context)
{
    if (context != nullptr)
        clear_stop_flag(context->stop);
}

size_t tavjoin_mix_files(tavjoin_mix* context, tavjoin_file destination, const tavjoin_file* channels, int count,
                         tavjoin_mix_result* result)
{
    if (context == nullptr || channels == nullptr || result == nullptr)
        return error_result(TAVJOIN_ERROR_NULL_ARGUMENT);
    if (count < 1 || count > max_channels)
        return error_result(TAVJOIN_ERROR_CHANNEL_COUNT);
    if (const tavjoin_error error = files_error(destination, channels, count); error != TAVJOIN_ERROR_NONE)
        return error_result(error);
    FileHandle files[max_channels];
    for (int i = 0; i < count; ++i)
        files[i] = layer_file(channels[i]);
    HandedWarnings& warnings = context->warnings;
    warnings.written.store(0, std::memory_order_relaxed);
    warnings.handed = 0;
    const MixSetup setup{&warnings, &context->stop, context->thread_cap};
    mix_files(context->mix, setup, layer_file(destination), files, count);
    *result = result_of(context->mix, count, warnings.handed);
    if (result->cause == TAVJOIN_CAUSE_WRITE_ERROR)
        return error_result(TAVJOIN_ERROR_WRITE);
    if (result->cause == TAVJOIN_CAUSE_READ_ERROR)
        return error_result(TAVJOIN_ERROR_READ);
    return 0;
}
