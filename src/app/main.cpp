/*
 * Passes the command line to RunProgram, whose result becomes the exit status.
 */
#include "app/run.h"

int main(int argc, char** argv) { return tovek::RunProgram(argc, argv); }
