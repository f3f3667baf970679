// Two searches in one process: each population owns its engine, generator, swap history and
// constraints, so running their generations interleaved gives exactly what each gives alone.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/settings.h"
#include "data/data_matrix.h"
#include "search/population.h"
#include "support/test_config.h"
#include "support/text_util.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::ReferenceSubset;
using testing::TempDir;

// One search: its settings, data and population, set up with the starting generation.
struct Search {
  Search(const TempDir& dir, const std::string& name, int seed) {
    ConfigText config;
    config.General("datafname", dir.Path("data.phy"))
        .General("ofprefix", dir.Path(name))
        .General("randseed", std::to_string(seed))
        .General("enforcetermconditions", "0")
        .Master("nindivs", "5")
        .Master("stoptime", "1000000")
        .Master("uniqueswapbias", "0.5");
    settings.Read(dir.Write(name + ".conf", config.Text()));
    data.LoadData(settings.datafname);
    population.random.Seed(settings.randseed);
    population.Setup(data, settings);
    population.SetupStartingConditions();
  }

  // One generation step with its statistics, as the run loop makes it.
  void Generation(int g) {
    population.generation = g;
    population.NextGeneration();
    population.UpdateStatistics();
  }

  // Everything a generation leaves that later ones depend on.
  std::string State() {
    std::ostringstream out;
    out.precision(17);
    out << "best " << population.bestIndex << " " << population.bestScore << " random "
        << population.random.state() << " swaps " << population.swapHistory.totalSwaps() << "\n";
    for (const Member& member : population.current) {
      out << member.score << " " << member.mutationType << " " << member.parentIndex << " "
          << member.tree->Description(true, true) << "\n";
    }
    return out.str();
  }

  VornConfig settings;
  HKYData data;
  Population population;
};

TEST(TwoPopulations, InterleavedGenerationsGiveWhatEachGivesAlone) {
  std::ostringstream quiet;
  Screen().SetConsole(&quiet);
  TempDir dir;
  dir.Write("data.phy", ReferenceSubset(10, 300));
  constexpr int kGenerations = 6;

  std::vector<std::string> aloneA, aloneB;
  {
    Search a(dir, "aloneA", 11);
    for (int g = 1; g <= kGenerations; ++g) {
      a.Generation(g);
      aloneA.push_back(a.State());
    }
  }
  {
    Search b(dir, "aloneB", 29);
    for (int g = 1; g <= kGenerations; ++g) {
      b.Generation(g);
      aloneB.push_back(b.State());
    }
  }
  // Different seeds make different searches, so a mix-up between the two would show.
  EXPECT_NE(aloneA.back(), aloneB.back());

  Search a(dir, "mixedA", 11);
  Search b(dir, "mixedB", 29);
  for (int g = 1; g <= kGenerations; ++g) {
    a.Generation(g);
    b.Generation(g);
    EXPECT_EQ(a.State(), aloneA[g - 1]) << "generation " << g;
    EXPECT_EQ(b.State(), aloneB[g - 1]) << "generation " << g;
  }
  Screen().SetConsole(&std::cout);
}

}  // namespace
}  // namespace tovek
