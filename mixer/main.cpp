/*
 * Hands the arguments to the run and exits with its status unless a stop came.
 */
#include "file_io.h"
#include "tavjoin.h"

int main(int argc, char* argv[])
{
    tavjoin::Arguments arguments = tavjoin::program_arguments(argc, argv);
    int status = tavjoin::run_tavjoin(arguments.count, arguments.values);
    if (tavjoin::stop_requested())
        tavjoin::end_as_stopped();
    return status;
}
