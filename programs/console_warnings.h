// The tool's noise warnings: the sink that prints the warning line on the
// console once for each noise frame, in the order the frames were written,
// and the printer that the mix's callback hands them to on the mixer's
// thread, which prints them there or on a thread of its own.
#pragma once

#include "file_queue.h"
#include "mix_state.h"
#include "tavjoin.h"

namespace tavjoin {

struct ConsoleWarnings : NoiseSink {
    // The error of the first write to the console that failed, else 0: from
    // then on nothing more is written there, and the mixing goes on. During
    // a mix it may be set on the printer's thread: read it once the printer
    // has finished.
    int error;
};

// A sink that prints on a console that has not failed.
ConsoleWarnings console_warnings();

// Print jobs in flight at once: the mixer waits for the oldest before it
// hands over more.
constexpr int console_print_jobs = 4;

// The warnings of a mix, printed on the console. They are printed at once
// on the mixer's thread until the mix's choice of threads gives them one
// (warnings_thread_chosen, for a console that is not a device): from then on
// the printer's own thread prints them, in order, while the mix goes on.
struct ConsolePrinter {
    ConsoleWarnings* console;
    const tavjoin_mix* mix;
    FileQueue queue;
    PrintJob jobs[console_print_jobs];
    int next_job;
};

// Starts printing the warnings of the context's next mix on the console.
void start_printing(ConsolePrinter& printer, ConsoleWarnings& console, const tavjoin_mix& mix);

// The mix's callback (tavjoin_mix_set_warnings), handed the printer.
void print_mix_warnings(void* printer, unsigned long long noise_frames);

// Waits until every warning handed over is printed, and ends the thread.
void finish_printing(ConsolePrinter& printer);

}  // namespace tavjoin
