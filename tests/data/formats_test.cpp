// One small alignment in every layout the reader takes, and each way a file can be broken. The files
// under data/formats/ are also the fuzzing corpus of the reader.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/error.h"
#include "data/alignment_format.h"
#include "data/data_matrix.h"
#include "data/data_test_util.h"

namespace tovek {
namespace {

using testing::CapturedScreen;
using testing::TempDir;

// Ends in a slash so that a file name can be appended directly.
const std::string kFormats = std::string(TOVEK_TEST_DATA_DIR) + "/formats/";

// Everything later steps see of a matrix: names, patterns in order with their counts, the class
// totals.
struct Summary {
  std::vector<std::string> names;
  std::vector<std::string> patterns;
  std::vector<int> counts;
  int constant;
  int informative;
  int totalWeight;
};

// The compressed file goes to a temporary directory, so the shared data files get no new
// neighbours. Everything is copied into the Summary, because the matrix and the directory are gone
// on return. Patterns keep the order compression gave them, so two summaries can be compared
// position by position.
Summary Load(const std::string& path) {
  TempDir dir;
  CapturedScreen capture;
  HKYData data;
  data.LoadData(path, dir.File("out.comp"));
  Summary s;
  for (int i = 0; i < data.TaxonCount(); ++i) s.names.push_back(data.TaxonName(i));
  for (int j = 0; j < data.ColumnCount(); ++j) {
    std::string column;
    for (int i = 0; i < data.TaxonCount(); ++i) column += data.LetterOfStateSet(data.State(i, j));
    s.patterns.push_back(column);
    s.counts.push_back(data.Count(j));
  }
  s.constant = data.ConstantCount();
  s.informative = data.InformativeCount();
  s.totalWeight = data.TotalWeight();
  return s;
}

TEST(AlignmentFormats, EveryLayoutGivesTheSameMatrix) {
  const Summary reference = Load(kFormats + "plain.phy");
  // The plain file is checked against fixed values first; otherwise the comparisons below could
  // agree on a matrix that was misread in the same way each time.
  ASSERT_EQ(reference.names,
            (std::vector<std::string>{"Homo", "Pan", "Gorilla", "Pongo", "Nomascus_l"}));
  ASSERT_EQ(reference.totalWeight, 16);
  // The wrapped, interleaved and strict files all expect kPhylip, so detection tells the format
  // family and leaves the layout within it to the reader.
  const struct {
    const char* file;
    AlignmentFormat format;
  } cases[] = {
      {"wrapped.phy", AlignmentFormat::kPhylip},
      {"interleaved.phy", AlignmentFormat::kPhylip},
      {"interleaved.phy.gz", AlignmentFormat::kPhylip},
      {"strict.phy", AlignmentFormat::kPhylip},
      {"strict_interleaved.phy", AlignmentFormat::kPhylip},
      {"aln.fasta", AlignmentFormat::kFasta},
      {"aln.fasta.gz", AlignmentFormat::kFasta},
      {"data.nex", AlignmentFormat::kNexus},
      {"data.nex.gz", AlignmentFormat::kNexus},
      {"interleaved.nex", AlignmentFormat::kNexus},
      {"taxa_characters.nex", AlignmentFormat::kNexus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = kFormats + c.file;
    EXPECT_TRUE(LooksLikeAlignment(path));
    // Detection works on the text that ReadAlignmentText returns, so a .gz file has to be unpacked
    // by then to be recognised.
    EXPECT_EQ(DetectAlignmentFormat(ReadAlignmentText(path)), c.format);
    const Summary s = Load(path);
    EXPECT_EQ(s.names, reference.names);
    EXPECT_EQ(s.patterns, reference.patterns);
    EXPECT_EQ(s.counts, reference.counts);
    EXPECT_EQ(s.constant, reference.constant);
    EXPECT_EQ(s.informative, reference.informative);
    EXPECT_EQ(s.totalWeight, reference.totalWeight);
  }
}

// Names with blanks and punctuation keep their identity, and the compressed data file reads them
// back whole.
TEST(AlignmentFormats, QuotedNamesSurviveTheCompressedFile) {
  TempDir dir;
  // The quoted names cover three cases: a blank, a doubled quote that stands for a single one, and
  // an opening bracket, which outside quotes would start a NEXUS comment and swallow the sequence
  // after it.
  const std::string path = dir.Write(
      "q.nex",
      "#NEXUS\nbegin data; dimensions ntax=4 nchar=5; matrix\n'Homo sapiens' ACGTA\n"
      "'it''s (odd)' ACGTT\nPan_paniscus ACCTA\n'[xy' AGGTA\n;\nend;\n");
  CapturedScreen capture;
  HKYData data;
  data.LoadData(path, dir.File("q.comp"));
  EXPECT_STREQ(data.TaxonName(0), "Homo sapiens");
  EXPECT_STREQ(data.TaxonName(1), "it's (odd)");
  EXPECT_STREQ(data.TaxonName(2), "Pan_paniscus");
  HKYData again;
  // Reading the saved file back shows that the names were written in a form the reader can take
  // apart again. A blank written bare would end the name after "Homo".
  again.LoadData(dir.File("q.comp"));
  ASSERT_TRUE(again.AlreadyCompressed());
  for (int i = 0; i < 4; ++i) EXPECT_STREQ(again.TaxonName(i), data.TaxonName(i)) << i;
  EXPECT_EQ(again.ColumnCount(), data.ColumnCount());
}

TEST(AlignmentFormats, GzipIsFoundByItsMagicBytes) {
  const std::string plain = ReadAlignmentText(kFormats + "aln.fasta");
  EXPECT_EQ(ReadAlignmentText(kFormats + "aln.fasta.gz"), plain);
  // Two members one after the other read as one text.
  const std::string member = testing::ReadFile(kFormats + "aln.fasta.gz");
  // The gzip format allows several members in a row, so unpacking must go on after the first one
  // ends. The second argument is the file name used in error messages.
  EXPECT_EQ(Gunzip(member + member, "x"), plain + plain);
  // The three broken inputs lack the last 4 bytes, which belong to the length field of the gzip
  // trailer, stop after 30 bytes, or carry bytes after the member that do not start another one.
  // Each must raise an error rather than return the part that could be unpacked.
  for (const std::string& broken :
       {member.substr(0, member.size() - 4), member.substr(0, 30), member + "junk"}) {
    try {
      Gunzip(broken, "x.gz");
      ADD_FAILURE() << "accepted " << broken.size() << " bytes";
    } catch (const ErrorException& e) {
      EXPECT_NE(e.message().find("Data file x.gz: "), std::string::npos) << e.message();
    }
  }
}

// The program on a broken file: exit 1, and an error that says which file, where and what.
int RunOn(const std::string& file, std::string& out, std::string& err) {
  // The program runs inside its own directory, so file must be an absolute path. Both paths are
  // put between single quotes for the shell and must not contain one. Input from /dev/null means
  // that a prompt meets end of file instead of blocking the test.
  TempDir dir;
  const std::string command = "cd '" + dir.path() + "' && '" TOVEK_BINARY "' -b '" + file +
                              "' </dev/null >out.txt 2>err.txt";
  const int status = std::system(command.c_str());
  out = dir.Read("out.txt");
  err = dir.Read("err.txt");
  // A shell that did not exit normally gives -1, so that it cannot be mistaken for the expected
  // exit code 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AlignmentFormats, EveryMalformedVariantHasItsOwnError) {
  const struct {
    const char* file;
    // Pieces of the message that must all appear. Messages that begin with "Unknown character!"
    // are given in two pieces, because the directory of the data file stands between them.
    std::vector<std::string> parts;
  } cases[] = {
      {"short.phy",
       {"short.phy: the sequence of taxon 2 (\"Pan\", line 3) has 15 characters, but 16 were "
        "declared (the next name starts line 4)"}},
      {"long.phy",
       {"long.phy: the sequence of taxon 3 (\"Gorilla\", line 4) is longer than the 16 characters "
        "declared (1 more on line 4)"}},
      {"duplicate.phy",
       {"duplicate.phy: the taxon name \"Pan\" appears twice, in row 2 (line 3) and row 4 "
        "(line 5)"}},
      {"duplicate.fasta",
       {"duplicate.fasta: the taxon name \"Homo\" appears twice, in row 1 (line 1) and row 3 "
        "(line 5)"}},
      {"short.fasta",
       {"short.fasta: the sequence of taxon 4 (\"Pongo\", line 7) has 14 characters, but the "
        "first sequence (\"Homo\") has 16"}},
      {"badchar.nex",
       {"Unknown character! Data file ", "badchar.nex, taxon 3 (\"Gorilla\", line 5), column 6: "
        "'J'"}},
      {"badchar.fasta",
       {"Unknown character! Data file ", "badchar.fasta, taxon 2 (\"Pan\", line 3), column 4: '!'"}},
      {"short.nex",
       {"short.nex: the sequence of taxon 4 (\"Pongo\", line 6) has 15 characters, but nchar=16 "
        "(the next name starts at line 7)"}},
      {"truncated.fasta.gz", {"truncated.fasta.gz: the gzip data cannot be read (the file is cut "
                              "short"}},
      {"unequal_blocks.phy",
       {"unequal_blocks.phy: interleaved block 1 has lines of unequal length: taxon 3 "
        "(\"Gorilla\", line 4) has 9 characters where taxon 1 (\"Homo\", line 2) has 10"}},
      {"unequal_blocks.nex",
       {"unequal_blocks.nex: interleaved block 1 has lines of unequal length: taxon 2 (\"Pan\", "
        "line 4) has 7 characters where taxon 1 (\"Homo\", line 3) has 8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string out, err;
    EXPECT_EQ(RunOn(kFormats + "bad/" + c.file, out, err), 1);
    // The error has to appear on standard output as well as on standard error, so each piece is
    // looked for in both.
    for (const std::string& part : c.parts) {
      EXPECT_NE(out.find(part), std::string::npos) << out;
      EXPECT_NE(err.find(part), std::string::npos) << err;
    }
    // The prefix must not be added twice when the error passes through more than one place that
    // prints it.
    EXPECT_EQ(out.find("ERROR: ERROR"), std::string::npos) << out;
  }
}

// A sequence one base short used to take the next taxon's first letter and run to a result.
TEST(AlignmentFormats, ShortRowNoLongerEatsTheNextName) {
  TempDir dir;
  // Chimp has 5 of the 6 declared letters, and the G of Gorilla is itself a valid base that would
  // fill the row. The gap can therefore be seen only by noticing that a new line and a new name
  // begin.
  const std::string path =
      dir.Write("g.phy", "3 6\nHuman ACGTAC\nChimp ACGTA\nGorilla ACGTAA\n");
  HKYData data;
  try {
    data.ReadDataFile(path);
    ADD_FAILURE() << "read as " << data.TaxonName(2);
  } catch (const ErrorException& e) {
    EXPECT_NE(e.message().find("taxon 2 (\"Chimp\", line 3) has 5 characters, but 6 were declared"),
              std::string::npos)
        << e.message();
  }
}

// A broken file is reported in the layout it is written in, however far another layout's reading
// of it gets: ten-character names that swallow the first bases, or lines of sequence taken for
// names, are not the file's layout (one such reading used to run a file whose header was short).
TEST(AlignmentFormats, ABrokenFileIsJudgedInItsOwnLayout) {
  const struct {
    // In the second text the header says 8 but the rows have 12 letters. Read with ten-character
    // names, "t1", four blanks and ACGT would form the name and leave exactly 8 letters, so that
    // reading fits the header and must still be refused.
    const char* text;
    // Columns count letters of the whole sequence, without blanks or line breaks. In the third
    // text the J is the 14th letter of the second line, after 20 letters on the first, which makes
    // column 34.
    const char* part;
  } cases[] = {
      {"4 10\na ACGTACGTAC\nb ACGTACGJAC\nc ACGTACGTAC\nd ACGTACGTAC\n",
       "taxon 2 (\"b\", line 3), column 8: 'J'"},
      {"3 8\nt1    ACGTACGTAACC\nt2    ACGTACGTAACA\nt3    ACCTACGTAACA\n",
       "the sequence of taxon 1 (\"t1\", line 2) is longer than the 8 characters declared"},
      {"3 40\na\nACGTACGTAC GTACGTACGT\nACGTACGTAC GTAJGTACGT\nb\nACGTACGTAC GTACGTACGT\n"
       "ACGTACGTAC GTACGTACGT\nc\nACGTACGTAC GTACGTACGT\nACGTACGTAC GTACGTACGT\n",
       "taxon 1 (\"a\", line 4), column 34: 'J'"},
      {"3 24\nt1  JCGTACGTACGT\nt2  ACGTACGTACGA\nt10 ACGTACGTACGG\n\nACGTACGTACGT\n"
       "ACGTACGTACGT\nACGTACGTACGT\n",
       "taxon 1 (\"t1\", line 2), column 1: 'J'"},
      {"#NEXUS\nbegin data; dimensions ntax=3 nchar=8; format interleave; matrix\na ACGT\n"
       "b ACGT\na ACGT\n\na ACGT\nb ACGT\nc ACGT\n;\nend;\n",
       "the taxon name \"a\" appears twice, in row 1 (line 3) and row 3 (line 5)"},
      {"#NEXUS\nbegin data; dimensions ntax=3 nchar=8; format interleave; matrix\na ACGT\n"
       "b ACGT\nc ACGT\n\na ACGT\nb ACGT\n;\nend;\n",
       "interleaved block 2 has no line for taxon 3 (\"c\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    TempDir dir;
    std::string out, err;
    EXPECT_EQ(RunOn(dir.Write("broken.dat", c.text), out, err), 1);
    EXPECT_NE(out.find(c.part), std::string::npos) << out;
  }
}

// The reference alignments written out in other layouts.
struct Rows {
  std::vector<std::string> names;
  std::vector<std::string> sequences;
};

// Reads words until a row has the declared number of letters, so wrapped rows and blanks inside a
// sequence are joined. It needs a well-formed sequential file with names free of blanks: the inner
// loop ends only when the count is reached.
Rows ReadPlain(const std::string& path) {
  std::istringstream in(testing::ReadFile(path));
  int taxa = 0, characters = 0;
  in >> taxa >> characters;
  Rows rows;
  for (int i = 0; i < taxa; ++i) {
    std::string name, sequence;
    in >> name;
    while (static_cast<int>(sequence.size()) < characters) {
      std::string part;
      in >> part;
      sequence += part;
    }
    rows.names.push_back(name);
    rows.sequences.push_back(sequence);
  }
  return rows;
}

// The extra word after each name checks that the name stops at the first blank. Sequences are cut
// into lines of 60 letters, and substr shortens the last one.
std::string AsFasta(const Rows& rows) {
  std::string out;
  for (size_t i = 0; i < rows.names.size(); ++i) {
    out += ">" + rows.names[i] + " converted\n";
    for (size_t k = 0; k < rows.sequences[i].size(); k += 60) {
      out += rows.sequences[i].substr(k, 60) + "\n";
    }
  }
  return out;
}

// Uses several NEXUS features at once: ntax and nchar in separate blocks, quoted names, and
// bracket comments between the interleaved parts. The length is taken from the first sequence, so
// rows must not be empty and all sequences must be equally long.
std::string AsInterleavedNexus(const Rows& rows) {
  const size_t n = rows.sequences[0].size();
  std::string out = "#NEXUS\n[converted]\nbegin taxa;\n dimensions ntax=" +
                    std::to_string(rows.names.size()) + ";\nend;\nbegin characters;\n"
                    " dimensions nchar=" + std::to_string(n) +
                    ";\n format datatype=dna missing=? gap=- interleave=yes;\n matrix\n";
  for (size_t k = 0; k < n; k += 70) {
    for (size_t i = 0; i < rows.names.size(); ++i) {
      out += "'" + rows.names[i] + "'  " + rows.sequences[i].substr(k, 70) + "\n";
    }
    out += "[block end]\n";
  }
  return out + ";\nend;\n";
}

std::string AsInterleavedPhylip(const Rows& rows) {
  const size_t n = rows.sequences[0].size();
  std::string out = std::to_string(rows.names.size()) + " " + std::to_string(n) + "\n";
  for (size_t k = 0; k < n; k += 50) {
    for (size_t i = 0; i < rows.names.size(); ++i) {
      // Names stand only in the first block, so the reader has to assign the later lines by their
      // order. A sequence of 886 letters gives 18 blocks, the last with 36 letters.
      if (k == 0) out += rows.names[i] + "  ";
      out += rows.sequences[i].substr(k, 50) + "\n";
    }
    out += "\n";
  }
  return out;
}

// The function returns void because ASSERT_NE needs that; a failure leaves this function but not
// the test that called it. The file is complete only after gzclose has flushed it.
void WriteGzip(const std::string& path, const std::string& text) {
  gzFile file = gzopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  gzwrite(file, text.data(), static_cast<unsigned>(text.size()));
  gzclose(file);
}

// The "Initial ln Likelihood" line of a short run on the data file with a fixed seed.
std::string InitialScore(const std::string& dir, const std::string& file) {
  const std::string command = "cd '" + dir + "' && '" TOVEK_BINARY "' -b '" + file +
                              "' stopgen=0 refinestart=0 randseed=5 overwrite=1 "
                              "ratehetmodel=none numratecats=1 invariantsites=none nindivs=1 "
                              "holdover=0 ofprefix=run </dev/null >out.txt 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << file;
  const std::string out = testing::ReadFile(dir + "/out.txt");
  const size_t at = out.find("Initial ln Likelihood: ");
  // Returning the whole output instead of an empty string makes the failed comparison show what
  // the program printed.
  if (at == std::string::npos) return "none in:\n" + out;
  return out.substr(at, out.find('\n', at) - at);
}

TEST(AlignmentFormats, ReferenceAlignmentsScoreAlikeInEveryLayout) {
  for (const char* name : {"phyml54", "plants22", "vertebrates17"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const std::string original = std::string(TOVEK_TEST_DATA_DIR) + "/ref/" + name + ".phy";
    // The rows are parsed by ReadPlain rather than by the reader under test, so a mistake in the
    // reader cannot find its way into the converted files.
    const Rows rows = ReadPlain(original);
    dir.Write("a.fasta", AsFasta(rows));
    dir.Write("a.nex", AsInterleavedNexus(rows));
    dir.Write("a.phy", AsInterleavedPhylip(rows));
    WriteGzip(dir.File("a.fasta.gz"), AsFasta(rows));
    const std::string expected = InitialScore(dir.path(), original);
    // rfind with position 0 tests for a prefix. It makes sure that a real negative score was
    // found, so that runs without a score cannot pass by matching each other.
    ASSERT_EQ(expected.rfind("Initial ln Likelihood: -", 0), 0u) << expected;
    for (const char* file : {"a.fasta", "a.nex", "a.phy", "a.fasta.gz"}) {
      // The lines are compared as text, so the scores must agree to the last printed digit.
      EXPECT_EQ(InitialScore(dir.path(), file), expected) << file;
    }
  }
}

// Windows editors start UTF-8 text with a byte-order mark; old Mac files end lines with a carriage
// return alone; FASTA writes gaps as "." too.
TEST(AlignmentFormats, ByteOrderMarkLineEndsAndFastaDotsReadAsMeant) {
  TempDir dir;
  const std::string fasta = ">a\nACGTACGTAC\n>b\nAC--ACGTAA\n>c\nACCTACGTAA\n>d\nTCCTACGAAA\n";
  // Only the second row differs from the text above. If a dot meant "same as the first row", its
  // columns 3 and 4 would become G and T instead of gaps.
  const std::string dots = ">a\nACGTACGTAC\n>b\nAC..ACGTAA\n>c\nACCTACGTAA\n>d\nTCCTACGAAA\n";
  const std::string bom = "\xEF\xBB\xBF";
  dir.Write("a.fasta", fasta);
  dir.Write("bom.fasta", bom + fasta);
  dir.Write("dots.fasta", dots);
  std::string crOnly = fasta;
  // Each newline is replaced, so the file holds no newline at all and a reader that splits on that
  // character alone would see a single line.
  for (char& c : crOnly) c = c == '\n' ? '\r' : c;
  dir.Write("cr.fasta", crOnly);
  // The mark comes before the section header here, so this run checks the configuration reader.
  // The file names a.fasta, which is found because the program runs in the same directory, and the
  // score must therefore be the same.
  dir.Write("bom.conf", bom + "[general]\ndatafname = a.fasta\n");
  const std::string expected = InitialScore(dir.path(), "a.fasta");
  ASSERT_EQ(expected.rfind("Initial ln Likelihood: -", 0), 0u) << expected;
  for (const char* file : {"bom.fasta", "dots.fasta", "cr.fasta", "bom.conf"}) {
    EXPECT_EQ(InitialScore(dir.path(), file), expected) << file;
  }
}

TEST(AlignmentFormats, NeitherAlignmentNorConfiguration) {
  TempDir dir;
  EXPECT_FALSE(LooksLikeAlignment(dir.Write("notes.txt", "hello\nworld\n")));
  EXPECT_FALSE(LooksLikeAlignment(dir.Write("conf", "[general]\ndatafname = x\n")));
  // File only builds the path here and nothing is written to it, so a file that cannot be found
  // has to give false rather than an exception.
  EXPECT_FALSE(LooksLikeAlignment(dir.File("absent")));
  // The directory of the data and the .gz ending are removed, and the rest, big.phy, is joined to
  // the output prefix. The compressed file thus lands with the results, which also works when the
  // data directory is read-only.
  EXPECT_EQ(CompressedDataPath("out/run", "/ro/data/big.phy.gz"), "out/run.big.phy.comp");
}

}  // namespace
}  // namespace tovek
