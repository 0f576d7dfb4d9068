// The whole run of the command `Tavjoin <destfile> <chan1file> [<chan2file>]
// [<chan3file>]`: banner, arguments, opening, mixing, closing. Gives the
// exit status, 0 or -1. A run that a stop request cut short (stop_requested())
// has written what it mixed and said all it had to: its caller ends the
// process as stopped.
#pragma once

namespace tavjoin {

int run_tavjoin(int argc, char* argv[]);

}  // namespace tavjoin
