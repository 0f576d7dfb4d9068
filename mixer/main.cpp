/*
 * Runs the mix and returns its status, unless a stop was requested.
 */
#include "file_io.h"
#include "tavjoin.h"

int main(int argc, char* argv[])
{
    Arguments arguments = program_arguments(argc, argv);
    int status = run_tavjoin(arguments.count, arguments.values);
    // Asked only here, once run_tavjoin has closed its files.
    if (stop_requested())
        end_as_stopped();
    return status;
}
