/*
 * Turns counts of noise frames into warning lines on the console, a block of lines to a write. The
 * mix's callback puts each count into a small ring of jobs, and the queue has them printed on the
 * mixer's thread or on its own. start_printing must come before the first callback, and
 * finish_printing before the console's error is read.
 */
#include "console_warnings.h"

#include "block_pipeline.h"
#include "buffer_sizes.h"
#include "file_io.h"
#include "frame.h"
#include "mix_context.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tavjoin {

namespace {

// Filled when the run starts: too large for the compiler to work out.
struct WarningBlock {
    char text[noise_warning_length * warnings_per_block];
    WarningBlock()
    {
        for (std::size_t i = 0; i < warnings_per_block; ++i)
            std::memcpy(text + i * noise_warning_length, noise_warning, noise_warning_length);
    }
};
const WarningBlock warning_block;

// Prints the warnings unless the console has failed: then the mix goes on
// without them.
void print_warnings(NoiseSink& sink, std::uint64_t count)
{
    ConsoleWarnings& console = static_cast<ConsoleWarnings&>(sink);
    while (count > 0 && console.error == 0) {
        // If a block held 100 warnings, a count of 250 would go out as writes of 100, 100 and 50
        // lines.
        std::size_t now = static_cast<std::size_t>(std::min<std::uint64_t>(count, warnings_per_block));
        console.error = write_console(warning_block.text, now * noise_warning_length);
        count -= now;
    }
}

}  // namespace

ConsoleWarnings console_warnings()
{
    return {{print_warnings}, 0};
}

void start_printing(ConsolePrinter& printer, ConsoleWarnings& console, const tavjoin_mix& mix)
{
    printer.console = &console;
    printer.mix = &mix;
    start_file_queue(printer.queue);
    for (PrintJob& job : printer.jobs)
        job.ticket = 0;
    printer.next_job = 0;
}

void print_mix_warnings(void* opaque, unsigned long long noise_frames)
{
    ConsolePrinter& printer = *static_cast<ConsolePrinter*>(opaque);
    if (!printer.queue.threaded && warnings_thread_chosen(*printer.mix))
        start_file_thread(printer.queue);
    PrintJob& job = printer.jobs[printer.next_job];
    printer.next_job = (printer.next_job + 1) % console_print_jobs;
    // The ring has come round to its oldest job, which may still be printing: its fields must not
    // change until it is done.
    wait_for_file_job(printer.queue, job);
    job.perform = perform_print;
    job.sink = printer.console;
    job.noise_frames = noise_frames;
    submit_file_job(printer.queue, job);
}

void finish_printing(ConsolePrinter& printer)
{
    stop_file_thread(printer.queue);
}

}  // namespace tavjoin
