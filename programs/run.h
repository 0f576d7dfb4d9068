// The whole run of the command `Tavjoin <destfile> <chan1file> [<chan2file>]
// [<chan3file>]`: banner, arguments, opening, mixing, closing. Gives the
// exit status, 0 or -1, and whether a stop request cut the mix short: such
// a run has written what it mixed and said all it had to, and its caller
// ends the process as stopped (end_as_stopped).
#pragma once

namespace tavjoin {

struct RunOutcome {
    int status;
    bool stopped;
};

RunOutcome run_tavjoin(int argc, char* argv[]);

}  // namespace tavjoin
