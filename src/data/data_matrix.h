#ifndef TOVEK_DATA_DATA_MATRIX_H
#define TOVEK_DATA_DATA_MATRIX_H

#include <functional>
#include <string>
#include <vector>

namespace tovek {

struct RawAlignment;

// True when the file can be opened for reading.
bool FileExists(const std::string& path);

// The state set of a nucleotide symbol (the DNA coding below), or -1 for any other
// character.
int NucleotideStateSet(char c);

// The character matrix of the run: one state set per taxon and column (bits A 1, C 2, G 4, T 8;
// 15 = gap or missing; 255 = never written), a weight per column and the summaries of the
// classification. After compression the columns are weighted site patterns: constant patterns
// first, then the rest, each group in ascending column order.
class DataMatrix {
 public:
  DataMatrix() = default;
  DataMatrix(const DataMatrix&) = delete;
  DataMatrix& operator=(const DataMatrix&) = delete;
  virtual ~DataMatrix();

  // The character coding. StateIndexOf ends the process on a character it does not know;
  // StateSetOf raises ErrorException "Unknown character!".
  virtual int StateIndexOf(char c) const = 0;
  virtual unsigned char StateSetOf(char c) const = 0;
  virtual char LetterOfStateSet(unsigned char set) const = 0;
  virtual int LowestStateIndex() const = 0;
  virtual int HighestStateIndex() const = 0;
  virtual double StateFrequencyQuery() const { return 0.0; }
  virtual int StateCount(int column) const;

  // Discards everything; for taxa > 0 makes an empty name table; for taxa and characters > 0 makes
  // rows filled with 255, counts and observed states of 1 and the identity column map.
  void Allocate(int taxa, int characters);
  void SetTaxonName(int index, const std::string& name);
  const char* TaxonName(int index) const;
  int TaxonNumber(const std::string& name) const;
  unsigned char State(int taxon, int column) const;
  void SetState(int taxon, int column, unsigned char set);
  int Count(int column) const;
  void SetCount(int column, int value);

  int TaxonCount() const { return taxonCount_; }
  int ColumnCount() const { return columnCount_; }
  int TotalWeight() const { return totalWeight_; }
  int CharacterCount() const { return characterCount_; }
  bool AlreadyCompressed() const { return alreadyCompressed_ != 0; }
  const int* Counts() const { return counts_.empty() ? nullptr : counts_.data(); }
  const int* SavedCounts() const { return savedCounts_.empty() ? nullptr : savedCounts_.data(); }
  const int* ColumnMap() const { return columnMap_.empty() ? nullptr : columnMap_.data(); }
  const int* ObservedStates() const {
    return observedStates_.empty() ? nullptr : observedStates_.data();
  }
  int LastConstantPattern() const { return lastConstantPattern_; }
  const int* ConstantStates() const {
    return constantStates_.empty() ? nullptr : constantStates_.data();
  }
  int ConstantCount() const { return constantCount_; }
  int InformativeCount() const { return informativeCount_; }
  int AutapomorphicCount() const { return autapomorphicCount_; }

  // Reads a data file of any layout (NEXUS, FASTA, PHYLIP or the plain layout, each possibly
  // gzipped), found by its content. ErrorException naming the file, the place and the cause for
  // every problem. Returns true.
  bool ReadDataFile(const std::string& path);
  void ClassifyColumns();
  void CompressColumns();
  void IndexConstantPatterns();
  // Writes the compressed data file `target` (dataPath + ".comp" when empty); false when the
  // stream failed while writing.
  bool WriteCompressedFile(const std::string& dataPath, const std::string& target = "");
  // Read, classify, report, compress, index and save the compressed file as `compressedPath`
  // (path + ".comp" when empty). Returns 0.
  int LoadData(const std::string& path, const std::string& compressedPath = "");

  void SaveCounts();
  // Multinomial resample of totalWeight characters from the saved counts; draws exactly
  // totalWeight numbers from `uniform`, in order.
  void ResampleCounts(const std::function<double()>& uniform);

 protected:
  // Allocates the matrix and turns the raw characters into state sets ("." and the match
  // characters copy the first taxon's state); ErrorException naming the taxon and column of an
  // unknown character.
  void Fill(const RawAlignment& raw, const std::string& path);

  int taxonCount_ = 0;
  int columnCount_ = 0;
  int totalWeight_ = 0;
  int characterCount_ = 0;
  int alreadyCompressed_ = 0;
  std::vector<std::vector<unsigned char>> states_;
  std::vector<int> counts_;
  std::vector<int> savedCounts_;
  std::vector<int> columnMap_;
  std::vector<std::string> taxonNames_;
  std::vector<char> hasTaxonName_;
  int constantCount_ = 0;
  int lastConstantPattern_ = -1;
  std::vector<int> constantStates_;
  int informativeCount_ = 0;
  int autapomorphicCount_ = 0;
  std::vector<int> observedStates_;
};

// The nucleotide codings.
class DNAData : public DataMatrix {
 public:
  int StateIndexOf(char c) const override;
  unsigned char StateSetOf(char c) const override;
  char LetterOfStateSet(unsigned char set) const override;
  int LowestStateIndex() const override { return 0; }
  int HighestStateIndex() const override { return 3; }
  int StateCount(int column) const override;
};

// Adds the compact tip encodings the likelihood kernels walk and the empirical base frequencies.
class HKYData : public DNAData {
 public:
  // Per pattern: a state index 0..3; or 254/253 (-2/-3 as signed bytes) followed by that many
  // state indices in increasing order; or 252 (-4) for any state.
  void BuildTipEncodings();
  void ComputeEmpiricalFrequencies();
  const unsigned char* TipEncoding(int taxon) const;
  const int* TipEncodingOffsets(int taxon) const;
  // A, C, G, T; null until computed.
  const double* EmpiricalFrequencies() const;

 private:
  std::vector<std::vector<unsigned char>> tipEncodings_;
  std::vector<std::vector<int>> tipEncodingOffsets_;
  std::vector<double> empiricalFrequencies_;
};

}  // namespace tovek

#endif
