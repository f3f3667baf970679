#ifndef TOVEK_CONTROL_RUN_H
#define TOVEK_CONTROL_RUN_H

namespace tovek {

// The whole program: command line, settings, data, one run mode. Returns the exit status.
int RunProgram(int argc, char** argv);

}  // namespace tovek

#endif
