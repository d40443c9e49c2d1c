/*
 * Hands the process's arguments to RunTreewatch and exits with its status.
 */
#include "entry.h"

int main(int argc, char** argv)
{
    return RunTreewatch(argc, argv);
}
