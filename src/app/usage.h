#ifndef TOVEK_APP_USAGE_H
#define TOVEK_APP_USAGE_H

#include <string>

namespace tovek {

// The one-line synopsis an unknown option is answered with.
std::string UsageLine();
// What -h and --help print: the synopsis, the options, a minimal configuration and the outputs.
std::string HelpText();
// What --version prints: version, compiler, the likelihood kernels built and the one this
// processor uses, and the number of OpenMP threads a run would use.
std::string VersionText();

}  // namespace tovek

#endif
