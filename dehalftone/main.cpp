/*
 * Passes the command line to dehalftoneMain, whose result becomes the exit status.
 */
#include "run.h"

int main(int argc, char **argv)
{
    return dehalftoneMain(argc, argv);
}
