#include "tavjoin.h"

int main(int argc, char* argv[])
{
    return run_tavjoin(argc, argv);
}
