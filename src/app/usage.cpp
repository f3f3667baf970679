/*
 * Builds the texts the program gives about itself: a one-line synopsis, the full help and the
 * version report. Each function returns a new string and prints nothing, so the caller picks the
 * stream. Synopsis and help are fixed apart from the version number, while the version report asks
 * the kernel code and the OpenMP runtime at the time of the call, so it can differ between
 * machines and environments.
 */
#include "app/usage.h"

#include <omp.h>

#include "base/version.h"
#include "likelihood/kernels.h"

namespace tovek {

// Carries no line end, unlike the other two texts, so whoever prints it must add one.
std::string UsageLine() {
  return "Usage: tovek [-b] [CONFIG | ALIGNMENT] [key=value ...]   (tovek --help for more)";
}

// The leading std::string makes the first + a concatenation; the adjacent literals after the
// version are joined into one by the compiler. The options and the default tovek.conf repeat what
// CommandLine in app/run.h describes, so a change there needs the same change here.
std::string HelpText() {
  return std::string("tovek ") + kProgramVersion +
         ": maximum-likelihood trees from aligned DNA by a genetic-algorithm search\n"
         "\n"
         "Usage: tovek [-b] [CONFIG | ALIGNMENT] [key=value ...]\n"
         "       tovek --support TREEFILE REPLICATES [PREFIX]\n"
         "\n"
         "  CONFIG       a configuration file (default: tovek.conf in the working directory)\n"
         "  ALIGNMENT    an alignment (NEXUS, PHYLIP or FASTA) to analyse with the\n"
         "               recommended settings\n"
         "  key=value    sets one configuration key, over the file's value or the default\n"
         "  -b           batch mode: do not wait for Enter at the end (a run whose input or\n"
         "               output is not a terminal never waits)\n"
         "  -h, --help   this text\n"
         "  --version    version, compiler, likelihood kernels and threads\n"
         "  --support    maps the trees of REPLICATES (Newick or NEXUS) onto the first tree of\n"
         "               TREEFILE: PREFIX.support.nwk (bootstrap %), .support.tbe.nwk (transfer\n"
         "               support), .support.tre (NEXUS, both), .mr.nwk and .mre.nwk (consensus),\n"
         "               .support.svg (the tree drawn with both values)\n"
         "\n"
         "Examples:\n"
         "  tovek -b my.fasta\n"
         "  tovek -b tovek.conf ofprefix=run2 randseed=5\n"
         "\n"
         "A minimal configuration file (every other key keeps its recommended value):\n"
         "  [general]\n"
         "  datafname = my.fasta\n"
         "  ofprefix = run1\n"
         "examples/tovek.conf in the source folder sets every key, each with a comment.\n"
         "\n"
         "Outputs, named after the prefix P (ofprefix):\n"
         "  P.best.tre.phy   best tree, Newick          P.best.tre    best tree, NEXUS + PAUP*\n"
         "  P.report.txt     data, model, lnL, times    P.best.svg    picture of the best tree\n"
         "  P.trace.svg      lnL over the search        P.log00.log   lnL every logevery gens\n"
         "  P.screen.log     everything printed         P.boot.tre    bootstrap trees (NEXUS;\n"
         "                                                            P.boot.tre.phy Newick)\n"
         "bootstrapmode = withsearch with bootstrapreps = N (or auto): the search, then N\n"
         "replicates (P.boot.tre, P.boot.tre.phy), then the --support files for P.best.tre;\n"
         "P.best.svg is drawn again with the support values, and P.report.txt completed.\n"
         "A fresh run refuses to replace earlier results with the same prefix: choose another\n"
         "ofprefix, continue that run with restart = 1, or set overwrite = 1.\n"
         "\n"
         "Ctrl-C asks whether to stop after a final branch-length optimization; a second Ctrl-C\n"
         "(at that question or within 2 seconds) stops at once with the best tree so far.\n"
         "Threads: OMP_NUM_THREADS (default: every processor).\n";
}

std::string VersionText() {
  std::string built;
  for (KernelVariant variant : BuiltKernelVariants()) {
    // The separator goes in once something has been written: names A and B give "A, B", and a
    // single name has no comma.
    if (!built.empty()) built += ", ";
    built += KernelVariantName(variant);
  }
  // omp_get_max_threads tells how many threads a parallel region started now could use;
  // omp_get_num_threads would give 1 in this serial code.
  return std::string("tovek ") + kProgramVersion + "\n" +
         "compiler: " + CompilerDescription() + "\n" +
         "likelihood kernels built: " + built + "\n" +
         "kernel this processor uses: " + KernelVariantName(ActiveKernelVariant()) + "\n" +
         "OpenMP threads: " + std::to_string(omp_get_max_threads()) + "\n";
}

}  // namespace tovek
