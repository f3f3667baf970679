/*
 * Writes small alignment texts to a temporary folder, reads them with ReadDataFile and compares
 * the resulting matrix, or the error message, with what is expected. Successful reads are checked
 * through the data object's accessors, and whole sequences through Row, which turns stored states
 * back into letters. Texts meant to be refused go through ReadError, which turns the exception
 * into a string. Some tests read several files into one object, so they also check that a new read
 * replaces the old contents.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "data/data_matrix.h"
#include "data/data_test_util.h"

namespace tovek {
namespace {

using testing::TempDir;

// The row of one taxon as letters written back.
std::string Row(const DataMatrix& data, int taxon) {
  // The letters come from the stored states, not from the text: U comes back as T, and a gap, N
  // and ? all come back as ?.
  std::string row;
  for (int j = 0; j < data.ColumnCount(); ++j) row += data.LetterOfStateSet(data.State(taxon, j));
  return row;
}

// The message of the ErrorException the read raises, or "" when it raises none.
std::string ReadError(const std::string& text, bool* result = nullptr) {
  TempDir dir;
  HKYData data;
  try {
    const bool read = data.ReadDataFile(dir.Write("data.txt", text));
    // A read that returns false without throwing also yields "", so only result tells the two
    // apart. After a throw, result keeps the caller's value.
    if (result) *result = read;
  } catch (const ErrorException& e) {
    return e.message();
  }
  return "";
}

TEST(DataFileReader, PlainLayoutAfterCommentLines) {
  TempDir dir;
  HKYData data;
  // The sequence of beta is in lower case and broken over two lines. It ends once five characters
  // are read, so the next word, gamma, is taken as a label.
  const std::string path =
      dir.Write("plain.phy", "// made by hand\n/ another\n3 5\nalpha ACGTU\nbeta\tac\ngtn\n  gamma ..-?R\n");
  ASSERT_TRUE(data.ReadDataFile(path));
  EXPECT_EQ(data.TaxonCount(), 3);
  EXPECT_EQ(data.CharacterCount(), 5);
  // Without a counts line each column weighs 1, so the weight equals the five characters.
  EXPECT_EQ(data.TotalWeight(), 5);
  EXPECT_FALSE(data.AlreadyCompressed());
  EXPECT_STREQ(data.TaxonName(0), "alpha");
  EXPECT_STREQ(data.TaxonName(2), "gamma");
  EXPECT_EQ(Row(data, 0), "ACGTT");
  EXPECT_EQ(Row(data, 1), "ACGT?");
  // "." copies the first taxon's state in that column.
  EXPECT_EQ(Row(data, 2), "AC??R");
  // The ? in gamma's fourth column is stored as 15, which has four bits set: no nucleotide is
  // ruled out.
  EXPECT_EQ(data.State(2, 3), 15);
}

TEST(DataFileReader, BracketedCellCommentsAndLabelTerminators) {
  TempDir dir;
  HKYData data;
  // The ] ends the label first without joining the name or the sequence, so A is the first cell.
  // Blanks and notes may stand before or after a cell.
  const std::string path = dir.Write("c.phy", "2 3\nfirst]A[note]C G\nsecond [a long note]A[x] c [y]t\n");
  ASSERT_TRUE(data.ReadDataFile(path));
  EXPECT_STREQ(data.TaxonName(0), "first");
  EXPECT_EQ(Row(data, 0), "ACG");
  EXPECT_EQ(Row(data, 1), "ACT");
}

TEST(DataFileReader, NexusDimensions) {
  const std::string matrix = "matrix\nx ACG\ny AC[r]T\n;\nend;\n";
  // The order of the two tokens does not matter; keywords come in three spellings.
  for (const char* header : {"#NEXUS\nbegin data;\ndimensions ntax=2 nchar=3;\n",
                             "#nexus\nbegin data;\n  DIMENSIONS NCHAR=3; NTAX=2\n",
                             "#Nexus\n[c] begin data; Dimensions nchar=3 ntax=2;\nformat gap=-;\n"}) {
    TempDir dir;
    HKYData data;
    ASSERT_TRUE(data.ReadDataFile(dir.Write("d.nex", header + matrix))) << header;
    EXPECT_EQ(data.TaxonCount(), 2) << header;
    EXPECT_EQ(data.CharacterCount(), 3) << header;
    EXPECT_EQ(Row(data, 1), "ACT") << header;
    // The ";" after the matrix stops the counts line: NEXUS data are never taken as compressed.
    EXPECT_FALSE(data.AlreadyCompressed()) << header;
    EXPECT_EQ(data.TotalWeight(), 3) << header;
  }

  // Blanks around "=" are ordinary NEXUS.
  EXPECT_EQ(ReadError("#NEXUS\ndimensions ntax = 2 nchar = 3;\n" + matrix), "");

  const std::string ntax = "Problem reading ntax on dimensions line of Nexus file!";
  const std::string nchar = "Problem reading nchar on dimensions line of Nexus file!";
  // A missing token, a token without "=" and a count of zero each name the count at fault. When
  // both counts are missing, ntax is the one reported.
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"#NEXUS\ndimensions nchar=3;\n" + matrix, ntax},
      {"#NEXUS\ndimensions ntax=2 nchar 3;\n" + matrix, nchar},
      {"#NEXUS\ndimensions ntax=2 nchar=0;\n" + matrix, nchar},
      {"#NEXUS\ndimensions\n", ntax},
      {"#NEXUS\ndimensions ntax=2 nchar=3;\nformat;\nx ACG\n", "Could not find data matrix!"},
  };
  for (const auto& [text, message] : rejected) EXPECT_EQ(ReadError(text), message) << text;
}

TEST(DataFileReader, NexusWithoutDimensionsStopsWithError) {
  // The rows are well formed, so the missing dimensions line is what must be refused. If nothing
  // were thrown, the message would be "" and both searches would fail.
  const std::string message = ReadError("#NEXUS\nbegin data;\nmatrix\nx ACG\n;\nend;\n");
  EXPECT_NE(message.find("no dimensions"), std::string::npos) << message;
  EXPECT_NE(message.find("data.txt"), std::string::npos) << message;
}

TEST(DataFileReader, NexusHeaderInAnyCase) {
  TempDir dir;
  HKYData data;
  ASSERT_TRUE(data.ReadDataFile(
      dir.Write("d.nex", "#NeXus\ndimensions ntax=2 nchar=3;\nmatrix\nx ACG\ny ACG\n;\n")));
  EXPECT_EQ(data.TaxonCount(), 2);
}

TEST(DataFileReader, HeaderErrorsNameTheFile) {
  // The last pair has two positive counts, but their product, 10,000,000,000, is beyond a 32-bit
  // int, so the counts have to be judged together as well.
  for (const char* text : {"", "0 4\n", "3 0\na ACGT\n", "3 x\n", "-2 4\n", "100000 100000\na A\n"}) {
    const std::string message = ReadError(text);
    // Searching backwards from position 0 can match only at the start, so this tests the message's
    // prefix.
    EXPECT_EQ(message.rfind("problem reading data!", 0), 0u) << "[" << text << "] " << message;
    EXPECT_NE(message.find("data.txt"), std::string::npos) << message;
  }
  const std::string longWord(201, 'x');
  const std::string message = ReadError("#NEXUS\n" + longWord + "\ndimensions ntax=1 nchar=1;\n");
  EXPECT_NE(message.find("longer than 200"), std::string::npos) << message;
  EXPECT_NE(message.find("data.txt"), std::string::npos) << message;
  // 200 characters still fit.
  EXPECT_EQ(ReadError("#NEXUS\n" + std::string(200, 'x') + "\ndimensions ntax=1 nchar=1;\nmatrix a C;\n"), "");
}

TEST(DataFileReader, LabelLimitAndMissingRows) {
  const std::string label78(78, 'L');
  EXPECT_EQ(ReadError("2 2\n" + label78 + " AC\nb AC\n"), "");
  std::string message = ReadError("2 2\n" + label78 + "L AC\nb AC\n");
  EXPECT_NE(message.find("data.txt: the name of taxon 1 (line 2) is longer than 78 characters"),
            std::string::npos)
      << message;
  // The file ends where the second label should be.
  message = ReadError("2 2\na AC\n");
  EXPECT_NE(message.find("data.txt ends before the name of taxon 2; 2 taxa were declared"),
            std::string::npos)
      << message;
}

TEST(DataFileReader, MatrixErrors) {
  // A bracket in place of the first label is refused, although notes after a label or between
  // cells are accepted.
  EXPECT_EQ(ReadError("2 2\n[comment] a AC\nb AC\n").rfind(
                "Confused by comments (i.e. [...]) in datafile.\nPlease remove comments by "
                "exporting dataset from PAUP* a similar program.\n(Data file ",
                0),
            0u);
  // Taxa, lines and columns are counted from 1 in the message: X is the second cell of the second
  // taxon, on the third line.
  const std::string unknown = ReadError("2 2\na AC\nb AX\n");
  EXPECT_NE(unknown.find("Unknown character! Data file "), std::string::npos) << unknown;
  EXPECT_NE(unknown.find("data.txt, taxon 2 (\"b\", line 3), column 2: 'X'"), std::string::npos)
      << unknown;
  // One comment per cell: the second bracket is a character.
  EXPECT_NE(ReadError("2 2\na A[c][d]C\nb AC\n").find("column 2: '['"), std::string::npos);

  // There is no final newline, so the file ends right after the second of b's three cells.
  std::string message = ReadError("2 3\na ACG\nb AC");
  EXPECT_NE(message.find("ends inside the sequence of taxon 2 (\"b\", line 3): it has 2 "
                         "characters, but 3 were declared"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("data.txt"), std::string::npos) << message;
  // A "." in the first row has no earlier row to copy from.
  message = ReadError("2 3\na AC.\nb ACG\n");
  EXPECT_NE(message.find("first taxon"), std::string::npos) << message;
}

TEST(DataFileReader, CountsAndStatesLinesMarkCompressedData) {
  TempDir dir;
  HKYData data;
  // Both extra lines hold one number per column. The first gives the counts, 5 + 1 + 2 = 8 in
  // total; the second is what ObservedStates returns.
  ASSERT_TRUE(data.ReadDataFile(dir.Write("full.comp", "2  3\na  ACG\nb  AC?\n5 1 2 \n4 4 4 \n")));
  EXPECT_TRUE(data.AlreadyCompressed());
  EXPECT_EQ(data.Count(0), 5);
  EXPECT_EQ(data.TotalWeight(), 8);
  EXPECT_EQ(data.ObservedStates()[2], 4);

  // A short counts line keeps the counts read so far and leaves the data uncompressed.
  ASSERT_TRUE(data.ReadDataFile(dir.Write("part.comp", "2  3\na  ACG\nb  AC?\n5 1\n")));
  EXPECT_FALSE(data.AlreadyCompressed());
  EXPECT_EQ(data.Count(0), 5);
  // The previous read left 2 here. The value 1 shows that counts start again from 1 on each read,
  // which gives 5 + 1 + 1 = 7.
  EXPECT_EQ(data.Count(2), 1);
  EXPECT_EQ(data.TotalWeight(), 7);

  // A complete counts line alone is enough.
  ASSERT_TRUE(data.ReadDataFile(dir.Write("counts.comp", "2  3\na  ACG\nb  AC?\n1 1 2\n")));
  // The short line left this flag false, so the new read has to set it again.
  EXPECT_TRUE(data.AlreadyCompressed());

  EXPECT_NE(ReadError("2 2\na AC\nb AC\n3 -1\n").find("negative"), std::string::npos);
}

}  // namespace
}  // namespace tovek
