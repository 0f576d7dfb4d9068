// The whole run of the command `Tavjoin <destfile> <chan1file> [<chan2file>]
// [<chan3file>]`: banner, arguments, opening, mixing, closing. Gives the
// exit status, 0 or -1.
#pragma once

int run_tavjoin(int argc, char* argv[]);
