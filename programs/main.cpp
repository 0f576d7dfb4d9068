/*
 * Returns the run's status, or ends the process as stopped when the outcome says so.
 */
#include "run.h"
#include "tool_files.h"

int main(int argc, char* argv[])
{
    tavjoin::Arguments arguments = tavjoin::program_arguments(argc, argv);
    const tavjoin::RunOutcome run = tavjoin::run_tavjoin(arguments.count, arguments.values);
    if (run.stopped)
        tavjoin::end_as_stopped();
    return run.status;
}
