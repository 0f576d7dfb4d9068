// The tool's noise warnings: the sink a mix hands its noise frames to,
// which prints the warning line on the console once for each, in the order
// the frames were written, and tells the mix whether the console is a
// device.
#pragma once

#include "mix_state.h"

namespace tavjoin {

struct ConsoleWarnings : NoiseSink {
    // The error of the first write to the console that failed, else 0: from
    // then on nothing more is written there, and the mixing goes on. During
    // a mix it is set on the console's queue: read it once the mix is over.
    int error;
};

// A sink that prints on a console that has not failed.
ConsoleWarnings console_warnings();

}  // namespace tavjoin
