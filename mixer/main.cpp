#include "file_io.h"
#include "tavjoin.h"

int main(int argc, char* argv[])
{
    Arguments arguments = program_arguments(argc, argv);
    return run_tavjoin(arguments.count, arguments.values);
}
