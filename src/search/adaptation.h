#ifndef TOVEK_SEARCH_ADAPTATION_H
#define TOVEK_SEARCH_ADAPTATION_H

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

namespace tovek {

class VornConfig;

// One mutation class's record over the stored intervals (index 0 = current interval): the summed
// improvement of its offspring over the previous best score, and how many offspring it made.
struct ClassHistory {
  std::vector<double> improvement;
  std::vector<int32_t> count;
};

// The nine mutation classes, in the order of their histories (and of the checkpoint image).
enum MutationClass {
  kNniClass = 0,
  kSpareClassA = 1,
  kRandomSprClass = 2,
  kLimitedSprClass = 3,
  kSpareClassB = 4,
  kBit32Class = 5,
  kRecombinationClass = 6,
  kBranchLengthClass = 7,
  kModelClass = 8,
  kMutationClassCount = 9
};

// Mutation-type bits that count as a topology change when an improvement is credited, and the
// bits that make an offspring a member of the model class.
constexpr uint32_t kTopologyImprovementMask = 0x307f;
constexpr uint32_t kModelClassMask = 0x10f00;

// Bytes of the checkpoint image: a fixed part, then per stored interval one double of improvement
// history and nine classes of one double and one int each.
constexpr int kAdaptationImageFixedBytes = 201;
constexpr int kAdaptationImageBytesPerInterval = 8 + 9 * 12;

// Which of the nine classes an offspring made by mutationType belongs to (bit k set = class k).
unsigned MutationClassesOf(uint32_t mutationType);

// The mutation probabilities and branch-length precision of a search, and what it learns: per
// mutation class, how much its offspring improved on the best score over the last intervals.
// Fields are in the order of the checkpoint image.
class Adaptation {
 public:
  // Every value from the settings. ErrorException when intervallength or intervalstostore is
  // below 1 (the histories and interval boundaries need both).
  explicit Adaptation(const VornConfig& settings);

  // The statistics of generation g (called once per generation after the new generation is
  // scored), in three steps around the caller's walk over the mutated offspring:
  // 1. shifts the histories when g starts a new interval, takes the starting solution's score
  //    as the reference at g = 1, and records the best score B's gain over the interval start;
  void BeginGeneration(int generation, double startingScore, double bestScore);
  // 2. an offspring's improvement over the previous generation's best score, and crediting it
  //    (only a positive improvement is added, but every offspring is counted) to its classes;
  double Improvement(double score) const { return score - lastGenerationScore; }
  void RecordOffspring(uint32_t mutationType, double improvement);
  // 3. remembers B and, at an interval end, updates recentImprovement and, once half the stored
  //    span has passed, relearns the probabilities (writing a line to probLog when it is not
  //    null). Returns true when the probabilities were relearned.
  bool FinishGeneration(int generation, double bestScore, std::ostream* probLog);

  // improvementHistory[0].
  void SetCurrentImprovement(double improvement);
  // recentImprovement = the stored improvements' sum, not below 0.
  void UpdateRecentImprovement();
  void ShiftHistory();
  void UpdateProbabilities();
  // Lowers precision by one step unless it is final, reductions are off or topology mutations
  // have all but stopped. True when it changed.
  bool ReducePrecision();
  // For a model without mutable parameters.
  void SetModelWeightZero();

  bool IsIntervalEnd(int generation) const { return generation % intervalLength == 0; }
  // Generations remembered: intervalLength * intervalsToStore.
  int StoredSpan() const { return intervalLength * intervalsToStore; }
  double BranchLengthProb() const { return 1.0 - topoProb - modelProb; }

  // "gen\tmod\ttopo\tbrlen\tNNI\trandSPR\tlimSPR" columns, in the stream's number format.
  void WriteProbLogLine(int generation, std::ostream& out) const;

  // The binary checkpoint image, 201 + 116 * intervalsToStore bytes, little-endian.
  void Write(std::ostream& out) const;
  std::string Image() const;
  // Restores the image written by a run with the same intervallength and intervalstostore.
  // ErrorException naming fileName when the length or those two values differ; the record is
  // then unchanged. Only the lowest byte of limSprRange is taken from the image.
  void Read(std::istream& in, const std::string& fileName);
  // Empty when every value of the record lies in its range (finite numbers, weights and
  // precisions not negative, probabilities within [0, 1], counts not negative), else the first
  // value that does not.
  std::string ValueProblem() const;

  int32_t intervalLength;
  int32_t intervalsToStore;
  double lastGenerationScore = 0.0;
  double intervalStartScore = 0.0;
  double recentImprovement = 0.0;
  bool spareFlag = false;
  double startPrecision;
  double precision;
  double minPrecision;
  double precisionStep;
  int32_t precisionReductions;
  double topoWeight;
  double modelWeight;
  double brlenWeight;
  double nniWeight;
  double nniWeightCopy;
  double sprWeight;
  double limSprWeight;
  double spare1 = 1.0;
  double spare2 = 0.0;
  double spare3 = 0.0;
  double topoProb;
  double nniProb;
  double sprProb;
  double limSprProb;
  double modelProb;
  int32_t limSprRange;
  std::vector<double> improvementHistory;
  ClassHistory classes[kMutationClassCount];

 private:
  void ParseImage(const std::string& image);
};

}  // namespace tovek

#endif
