#include "control/run.h"

namespace tovek {

int RunProgram(int, char**) { return 0; }

}  // namespace tovek
