/*
 * Passes the command line to eddescreen_main, whose return value becomes the exit status.
 */
#include "eddescreen.h"

int main(int argc, char **argv)
{
    return eddescreen_main(argc, argv);
}
