/*
 * Checks the program's outer layer from two sides. ParseCommandLine, ChooseSeed and
 * RunReportingFailures are called inside the test process, while the ProgramTest cases write a
 * configuration and data into a scratch directory, start the built binary there and compare its
 * exit status, streams and files with what is expected. Two cases start the binary without the
 * shell helper, because whether it waits for Enter depends on what its standard input is. Many
 * expectations are the exact text on the screen, so a change of wording in the program has to be
 * repeated here.
 */
#include "app/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <new>
#include <sstream>
#include <stdexcept>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "support/terminal_run.h"
#include "base/settings.h"
#include "support/test_config.h"
#include "support/text_util.h"

namespace tovek {
namespace {

using testing::ConfigText;
using testing::TempDir;
using testing::TerminalRun;

// The standard output of a shell command.
std::string Capture(const std::string& command) {
  std::string text;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return text;
  char buffer[256];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) text.append(buffer, n);
  // pclose waits for the command to end. Its status is dropped, so callers judge by the text
  // alone.
  pclose(pipe);
  return text;
}

TEST(CommandLine, OptionsAndPathInAnyOrder) {
  // The last path given wins, as a.conf b.conf shows. Options are matched with their case, so -B
  // is unknown, and a lone - counts as an option. An empty unknown means that the whole line was
  // accepted.
  const struct {
    std::vector<std::string> args;
    std::string path;
    bool batch;
    std::string unknown;
  } cases[] = {
      {{}, "tovek.conf", false, ""},
      {{"-b", "other.conf"}, "other.conf", true, ""},
      {{"other.conf", "-b"}, "other.conf", true, ""},
      {{"-batch"}, "tovek.conf", true, ""},
      {{"a.conf", "b.conf"}, "b.conf", false, ""},
      {{"a.conf", "-x"}, "a.conf", false, "-x"},
      {{"-x", "-b"}, "tovek.conf", false, "-x"},
      {{"-B"}, "tovek.conf", false, "-B"},
      {{"-"}, "tovek.conf", false, "-"},
  };
  for (const auto& c : cases) {
    // The entries point into c.args, which lives through the call. No null pointer closes the
    // list, so ParseCommandLine has to go by argc.
    std::vector<char*> argv = {const_cast<char*>("tovek")};
    for (const std::string& arg : c.args) argv.push_back(const_cast<char*>(arg.c_str()));
    const CommandLine line = ParseCommandLine(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(line.unknownOption, c.unknown);
    // The path and the batch flag are compared only for accepted lines; after an unknown option
    // they are left unchecked.
    if (c.unknown.empty()) {
      EXPECT_EQ(line.configPath, c.path);
      EXPECT_EQ(line.batch, c.batch);
    }
  }
}

TEST(ChooseSeed, PositiveSeedsAreKeptOthersComeFromTheClock) {
  EXPECT_EQ(ChooseSeed(5), 5);
  EXPECT_EQ(ChooseSeed(1), 1);
  EXPECT_EQ(ChooseSeed(2147483647), 2147483647);
  // A seed from the clock differs from run to run, so only its range, 1 to 10000, can be checked.
  for (int randseed : {0, -1, -2147483647}) {
    const int seed = ChooseSeed(randseed);
    EXPECT_GE(seed, 1);
    EXPECT_LE(seed, 10000);
  }
}

// Every failure reaches the screen as what it is, and the status is 1; an underflow is not
// reported as a lack of memory, and an internal fault does not end in std::terminate.
TEST(RunReportingFailures, ReportsEachFailureAsWhatItIs) {
  // The ending shared by the reports of faults in the program itself; bad input and lack of memory
  // are reported without it.
  const std::string report =
      std::string(". Please report this error to ") + kReportContact + ".\n\n\n";
  const struct {
    std::function<void()> body;
    std::string screen;
  } cases[] = {
      {[] {}, ""},
      {[] { throw ErrorException("bad value %d", 3); }, "\nERROR: bad value 3\n\n\n"},
      {[] { throw CheckpointError("no file %s", "x.check"); }, "\nERROR: no file x.check\n\n\n"},
      {[] { throw EngineFailure(EngineFailure::Cause::kOutOfMemory); },
       "not able to allocate enough memory!!!\n"},
      {[] { throw std::bad_alloc(); }, "not able to allocate enough memory!!!\n"},
      {[] { throw EngineFailure(EngineFailure::Cause::kUnderflow); },
       "\nERROR: the likelihood of a site underflowed even after rescaling" + report},
      {[] { throw EngineFailure(EngineFailure::Cause::kPoolExhausted); },
       "\nERROR: no conditional likelihood array was free and none could be reclaimed" + report},
      {[] { throw std::logic_error("broken"); }, "\nERROR: internal error: broken" + report},
  };
  for (const auto& c : cases) {
    std::ostringstream screen;
    Screen().SetConsole(&screen);
    const int status = RunReportingFailures(c.body);
    // The stream ends with this turn of the loop, so the console has to go back to std::cout
    // first, or the shared Screen() would keep a pointer to a dead object.
    Screen().SetConsole(&std::cout);
    EXPECT_EQ(screen.str(), c.screen);
    // An empty expected screen marks the one case that throws nothing, so it alone wants status 0.
    EXPECT_EQ(status, c.screen.empty() ? 0 : 1) << c.screen;
  }
}

// The built program run in a directory of its own, standard input closed.
class ProgramTest : public ::testing::Test {
 protected:
  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // The streams are captured in a second directory, so dir_ holds just what the test and the
  // program put there, and a test can check that the program left nothing behind. The paths are
  // quoted for the shell; args is not, so it may hold several words.
  Result Run(const std::string& args) {
    const std::string command = "cd '" + dir_.path() + "' && '" TOVEK_BINARY "' " + args +
                                " </dev/null >'" + capture_.File("out") + "' 2>'" +
                                capture_.File("err") + "'";
    const int raw = std::system(command.c_str());
    Result result;
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    result.out = capture_.Read("out");
    result.err = capture_.Read("err");
    return result;
  }

  // Four taxa and five columns: two constant, one informative, one autapomorphic and one in no
  // class (every taxon in its own state).
  void WriteData(const std::string& name) {
    // Read down the rows, columns 1 and 2 are A A A A, column 3 is A C A A (autapomorphic), column
    // 4 is A C A C (informative) and column 5 is A C G T. Changing a letter can move a column to
    // another class and so change the counts that the batch run test expects.
    dir_.Write(name, "4 5\nt1 AAAAA\nt2 AACCC\nt3 AAAAG\nt4 AAACT\n");
  }

  TempDir dir_;
  TempDir capture_;
};

constexpr const char* kBanner =
    "Running serial TOVEK, version 0.951 (Oct 2006)\n\nReading config file ";

// The list of settings a run prints after the banner, for the configuration file at `path`.
std::string SettingsBlock(const std::string& path) {
  // Built with the program's own VornConfig, so a comparison with it checks that the list is
  // printed whole and in its place, not that the values are right. The file has to be written
  // before the call.
  VornConfig settings;
  settings.Read(path);
  std::string block = "Settings in effect:\n";
  for (const std::string& line : settings.SettingsInEffect()) block += line + "\n";
  return block + "\n";
}

TEST_F(ProgramTest, UnknownOptionStopsBeforeAnythingIsRead) {
  dir_.Write("tovek.conf", ConfigText().Text());
  WriteData("data.phy");
  // The configuration is a usable one and names data that exist, so -x alone is what should stop
  // the run.
  const Result r = Run("tovek.conf -x");
  EXPECT_EQ(r.status, 1);
  const std::string message =
      "Unknown command line option -x\n"
      "Usage: tovek [-b] [CONFIG | ALIGNMENT] [key=value ...]   (tovek --help for more)\n";
  EXPECT_EQ(r.out, message);
  EXPECT_EQ(r.err, message);
  EXPECT_FALSE(dir_.Exists("run.screen.log"));
  EXPECT_FALSE(dir_.Exists("data.phy.comp"));
}

TEST_F(ProgramTest, HelpAndVersionPrintTheirTextAndEnd) {
  dir_.Write("tovek.conf", ConfigText().Text());
  WriteData("data.phy");
  for (const char* option : {"-h", "--help"}) {
    const Result r = Run(option);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    for (const char* part : {"Usage: tovek [-b] [CONFIG | ALIGNMENT] [key=value ...]\n",
                             "\n  -b  ", "\n  --version  ", "  datafname = my.fasta\n",
                             "examples/tovek.conf", "P.best.tre.phy", "P.report.txt",
                             "overwrite = 1"}) {
      EXPECT_NE(r.out.find(part), std::string::npos) << option << ": " << part << "\n" << r.out;
    }
  }
  // With -b beside it --version prints the same text, as the comparison further down confirms.
  const Result r = Run("--version -b");
  EXPECT_EQ(r.status, 0);
  const std::vector<std::string> lines = testing::Lines(r.out);
  ASSERT_EQ(lines.size(), 5u) << r.out;
  EXPECT_EQ(lines[0], "tovek 0.951");
  EXPECT_EQ(lines[1].rfind("compiler: ", 0), 0u);
  EXPECT_NE(lines[1].find("C++17"), std::string::npos);
  EXPECT_EQ(lines[2], "likelihood kernels built: portable, avx2");
  // The expected kernel is worked out from the processor the test runs on, so the test can pass on
  // machines with and without AVX2.
  const std::string cpuHasAvx2 = __builtin_cpu_supports("avx2") ? "avx2" : "portable";
  EXPECT_EQ(lines[3], "kernel this processor uses: " + cpuHasAvx2);
  EXPECT_EQ(Run("--version").out, r.out);
  // The thread count is OpenMP's, so it follows OMP_NUM_THREADS.
  EXPECT_EQ(Run("--version").out.find("OpenMP threads: "), r.out.find("OpenMP threads: "));
  // Run has no place for a variable in front of the program, so this goes through Capture; the
  // setting reaches that one command only.
  const std::string three = Capture("OMP_NUM_THREADS=3 '" TOVEK_BINARY "' --version");
  EXPECT_NE(three.find("\nOpenMP threads: 3\n"), std::string::npos) << three;
  // Nothing was read or written.
  EXPECT_FALSE(dir_.Exists("run.screen.log"));
  EXPECT_FALSE(dir_.Exists("data.phy.comp"));
}

TEST_F(ProgramTest, ErrorsGoToStandardErrorAsWellAndNobodyIsAskedForEnter) {
  // Standard input is a pipe this test keeps open: a run that waited for Enter would not end.
  int input[2];
  ASSERT_EQ(pipe(input), 0);
  const std::string out = capture_.File("out");
  const std::string err = capture_.File("err");
  // Started by hand because Run gives the program /dev/null, where a read for Enter would end at
  // once and a wait would go unnoticed.
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input[0], STDIN_FILENO);
    // The child must drop its copy of the write end, or the pipe would stay open after the parent
    // closes its own, and a program waiting for input would never see the end of it.
    close(input[1]);
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(o, STDOUT_FILENO);
    dup2(e, STDERR_FILENO);
    // execl returns only when it fails. Without arguments the program looks for tovek.conf, which
    // the empty directory lacks.
    if (chdir(dir_.path().c_str()) == 0) execl(TOVEK_BINARY, TOVEK_BINARY, nullptr);
    // _exit skips the cleanup and the buffered output that the child copied from the test process;
    // 127 then fails the status check below.
    _exit(127);
  }
  close(input[0]);
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child runs and its pid once it has ended, so the
  // polling can give up at its limit instead of hanging.
  const bool ended =
      TerminalRun::WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 20000);
  close(input[1]);
  // Closing the write end has just given a waiting child its end of input, so this blocking wait
  // can finish. A child already collected by the polling must not be waited for again, hence the
  // condition.
  if (!ended) waitpid(pid, &status, 0);
  EXPECT_TRUE(ended) << "the program waited on a pipe";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  const std::string report = "\nERROR: error opening file \"tovek.conf\".\n\n\n";
  EXPECT_EQ(capture_.Read("out"), report);
  EXPECT_EQ(capture_.Read("err"), report);
  // The failed run must not leave even a screen log in its working directory.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
}

TEST_F(ProgramTest, AtATerminalTheProgramWaitsForEnter) {
  TerminalRun run(dir_.path(), TOVEK_BINARY, {}, true);
  ASSERT_TRUE(run.started());
  const std::string shown = run.ReadTerminal("-Press enter to close program.-\r\n", 20000);
  // The terminal turns each line end into a carriage return and a line feed; the error is shown
  // once, since standard error is the same terminal.
  EXPECT_EQ(shown,
            "\r\nERROR: error opening file \"tovek.conf\".\r\n\r\n\r\n\r\n"
            "-Press enter to close program.-\r\n");
  // The typed line end answers the prompt; the exit status is still 1, as it is without a
  // terminal.
  run.Type("\n");
  int status = 0;
  ASSERT_TRUE(run.Finish(20000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

TEST_F(ProgramTest, BatchRunLoadsTheDataAndMirrorsTheConsole) {
  dir_.Write("other.conf", ConfigText().General("randseed", "0").Text());
  WriteData("data.phy");
  const Result r = Run("-b other.conf");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // rfind with position 0 can match only at the very start, so this tests that the output begins
  // with the text.
  EXPECT_EQ(r.out.rfind(std::string(kBanner) + "other.conf\n" + SettingsBlock(dir_.File("other.conf")) +
                            "Reading data file: data.phy...\n",
                        0),
            0u)
      << r.out;
  // The total is 2 + 1 + 1 = 4 although the data has five columns: the fifth, where every taxon
  // differs, is not counted.
  for (const char* line :
       {"\n 2 constant characters.\n", "\n 1 parsimony-informative characters.\n",
        "\n 1 autapomorphic characters.\n", "\n 4 total characters.\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(r.out.find("Press enter"), std::string::npos);
  EXPECT_EQ(r.out.find("ERROR"), std::string::npos);
  // The log takes its name from the configuration, yet it must hold everything, including the
  // banner that comes first.
  EXPECT_EQ(dir_.Read("run.screen.log"), r.out);
  // The compressed data goes with the outputs, and the screen says where.
  EXPECT_FALSE(dir_.Exists("data.phy.comp"));
  EXPECT_TRUE(dir_.Exists("run.data.phy.comp"));
  EXPECT_NE(r.out.find("\nOpening file \"run.data.phy.comp\" for saving...\n"), std::string::npos);
}

TEST_F(ProgramTest, LongPrefixAndErrorAfterTheLogIsOpen) {
  // With .screen.log added the file name has 161 characters, below the 255 that common Linux file
  // systems allow.
  const std::string prefix(150, 'p');
  dir_.Write("other.conf",
             ConfigText().General("ofprefix", prefix).General("datafname", "absent.phy").Text());
  const Result r = Run("other.conf -b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, std::string(kBanner) + "other.conf\n" + SettingsBlock(dir_.File("other.conf")) +
                       "\nERROR: data file not found: absent.phy!\n\n\n");
  EXPECT_EQ(dir_.Read(prefix + ".screen.log"), r.out);
  // The error alone on standard error, where a redirected run still shows it.
  EXPECT_EQ(r.err, "\nERROR: data file not found: absent.phy!\n\n\n");
}

TEST_F(ProgramTest, RestartLogTakesTheFirstFreeNumber) {
  dir_.Write("tovek.conf", ConfigText().General("ofprefix", "p").General("restart", "1")
                               .General("datafname", "absent.phy").Text());
  // A best tree alone is enough to use up a number: 1 and 2 have no screen log here, and the run
  // still takes 3.
  dir_.Write("p.restart1.best.tre", "");
  dir_.Write("p.restart2.best.tre", "");
  const Result r = Run("");
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(dir_.Exists("p.restart3.screen.log"));
  EXPECT_FALSE(dir_.Exists("p.screen.log"));
  EXPECT_EQ(dir_.Read("p.restart3.screen.log"), r.out);
  const std::string tail = "\nERROR: data file not found: absent.phy!\n\n\n";
  // Without this check a shorter output would make the subtraction below wrap round and substr
  // throw.
  ASSERT_GE(r.out.size(), tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

// Six taxa, 16 columns of every kind.
constexpr const char* kSixTaxa =
    "6 16\n"
    "t1 ACGTACGTACGTAAAA\n"
    "t2 ACGTACGTACGAAAC-\n"
    "t3 ACGAACGTTCGAAACA\n"
    "t4 TCGAACGTTCGAAGAA\n"
    "t5 TCGAAGGTTCCAAGAA\n"
    "t6 TCCAAGGTACCATAAA\n";

// The end of text, as long as expected, for comparing the last lines.
std::string Tail(const std::string& text, const std::string& expected) {
  // Text shorter than expected is returned whole, which keeps the subtraction from wrapping round
  // and lets the failed comparison show all there was.
  const size_t n = expected.size();
  return text.size() < n ? text : text.substr(text.size() - n);
}

TEST_F(ProgramTest, FreshRunFromAStartingFileScoresItAndSearches) {
  dir_.Write("data.phy", kSixTaxa);
  // b gives three of the four state frequencies; the fourth is what is left, 1 - 0.3 - 0.2 - 0.2 =
  // 0.3, and appears in the model line expected below. The tree refers to the taxa by name.
  dir_.Write("start.txt", "r 1 2 1 1 2 b .3 .2 .2 a .5 p .1 ((t1,t2),t3,(t4,(t5,t6)));\n");
  dir_.Write("tovek.conf", ConfigText()
                               .General("streefname", "start.txt")
                               .General("outputeachbettertopology", "1")
                               .General("refinestart", "0")
                               .Text());
  const Result r = Run("-b");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const char* part : {
           "\n\nMemory to be used for conditional likelihood arrays specified as 50.0 megs\n"
           "allocating memory...\nusing ",
           "  Memlevel= 0\nFor this dataset:\nlevel 0: >= 1 megs\n",
           "\nnot enough mem: <= ",
           "\nObtaining starting conditions from file start.txt\n"
           "Obtained starting tree from file start.txt\n"
           "Obtained starting model from file start.txt:\n"
           " r 1 2 1 1 2 b 0.3 0.2 0.2 0.3 a 0.5 p 0.1 \n"
           "\nMODEL REPORT:\n\tNumber of states = 4 (nucleotide data)\n"
           "\tRelative Rate Matrix: 6 rates\n\tEquilibrium State Frequencies: estimated\n"
           "\tRate Heterogeneity Model:\n"
           "\t\t4 discrete gamma distributed rate cats, alpha param estimated\n"
           "\t\twith an invariant (invariable) site category\n\n\n"
           "Initial ln Likelihood: -"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n---\n" << r.out;
  }
  // The search follows the first score; a stoptime of 60 s leaves less than the two minutes the
  // end needs, so it stops after the first generation. Six taxa: the convergence rule waits for
  // 360 generations (60 per taxon) rather than genthreshfortopoterm's 1000.
  const size_t first = r.out.rfind("Initial ln Likelihood: ");
  ASSERT_NE(first, std::string::npos);
  // 23 is the length of "Initial ln Likelihood: ", so the score is what lies between that and the
  // end of the line.
  const std::string score = r.out.substr(first + 23, r.out.find('\n', first) - first - 23);
  const size_t search = r.out.find('\n', first) + 1;
  const std::string status = r.out.substr(search, r.out.find("time limit") - search);
  // The score column is 15 wide, so a score of 8 characters is followed by 7 blanks; the padding
  // is worked out for scores of up to 15 characters.
  const std::string head =
      "Running Genetic Algorithm with initial seed=7\n"
      "\tgen       current_lnL    precision last_tree_improvement  time     no_impr/stop\n"
      "\t0         " + score + std::string(15 - score.size(), ' ') + "0.500     \t0                 ";
  EXPECT_EQ(status.substr(0, head.size()), head) << r.out;
  // regex_match wants the whole rest to fit: a time below ten seconds, then 0/360, where 360 is 6
  // taxa times 60. A second status row before the time limit would fail it.
  EXPECT_TRUE(std::regex_match(status.substr(head.size()), std::regex("0:00:0\\d  0/360\n")))
      << status;
  EXPECT_NE(r.out.find("time limit of 60 seconds reached...\nCurrent score = "), std::string::npos);
  const size_t finished = r.out.rfind("\nfinished\nBest tree: run.best.tre.phy (Newick), "
                                      "run.best.tre (NEXUS), lnL = -");
  ASSERT_NE(finished, std::string::npos) << r.out;
  // Adding 10 steps over "\nfinished\n", so the search starts in the best tree's line, and the end
  // of that line must be the last character of the output.
  EXPECT_EQ(r.out.find('\n', finished + 10), r.out.size() - 1);
  EXPECT_EQ(dir_.Read("run.screen.log"), r.out);
  EXPECT_EQ(dir_.Read("run.log00.log").rfind("random seed = 7\n", 0), 0u);
  // The tree log starts with the starting tree (mutation type -1) and ends with the final one.
  const std::string treeLog = dir_.Read("run.treelog00.log");
  const std::string startLine = ";\n  tree gen0= [&U] [";
  const size_t start = treeLog.find(startLine);
  ASSERT_NE(start, std::string::npos) << treeLog;
  // stod stops at the first character that cannot belong to the number, so the text after the
  // score does no harm. Log and screen are compared within 1e-4, not as text.
  EXPECT_NEAR(std::stod(treeLog.substr(start + startLine.size())), std::stod(score), 1e-4);
  EXPECT_NE(treeLog.find("\tmut=-1][  r 1 2 1 1 2 b 0.3 0.2 0.2 0.3 a 0.5 p 0.1 ]"),
            std::string::npos)
      << treeLog;
  EXPECT_NE(treeLog.find("  tree gen-1= [&U] ["), std::string::npos);
  EXPECT_EQ(Tail(treeLog, "end;\n"), "end;\n");
  EXPECT_TRUE(dir_.Exists("run.best.tre"));
  EXPECT_FALSE(dir_.Exists("run.fate00.log"));
  EXPECT_FALSE(dir_.Exists("run.boot.tre"));
}

TEST_F(ProgramTest, AFreshRunDoesNotReplaceEarlierResults) {
  dir_.Write("data.phy", kSixTaxa);
  const std::string refusal =
      "\nERROR: The results of an earlier run with ofprefix = run exist already (%s).\nTo keep "
      "them, give this run another ofprefix (ofprefix=NAME on the command line); to continue that "
      "run from its checkpoints, set restart = 1; to replace them, set overwrite = 1.\n\n\n";
  // present lists the files put there beforehand and named what the refusal shows. In the second
  // case the screen log is present too but is not named: only the best tree and the run log appear
  // in these refusals.
  const struct {
    std::vector<const char*> present;
    const char* named;
  } cases[] = {
      {{"run.best.tre"}, "run.best.tre"},
      {{"run.log00.log", "run.screen.log"}, "run.log00.log"},
      {{"run.best.tre", "run.log00.log"}, "run.best.tre, run.log00.log"},
  };
  for (const auto& c : cases) {
    // The directory is removed and made again, so a case sees only the files it lists and nothing
    // from the case before.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    dir_.Write("data.phy", kSixTaxa);
    dir_.Write("tovek.conf", ConfigText().Master("stopgen", "2").Text());
    for (const char* name : c.present) dir_.Write(name, "earlier results\n");
    const Result r = Run("-b");
    EXPECT_EQ(r.status, 1);
    const std::string expected = Format(refusal.c_str(), c.named);
    // The refusal is the entire output, so it comes before even the banner.
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, expected);
    // Nothing was touched, the earlier screen log included.
    for (const char* name : c.present) EXPECT_EQ(dir_.Read(name), "earlier results\n") << name;
    EXPECT_FALSE(dir_.Exists("data.phy.comp"));
  }
  // overwrite = 1 replaces them; without it the next run is refused again.
  dir_.Write("tovek.conf", ConfigText().Master("stopgen", "2").General("overwrite", "1").Text());
  Result r = Run("-b");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(dir_.Read("run.best.tre"), "earlier results\n");
  dir_.Write("tovek.conf", ConfigText().Master("stopgen", "2").Text());
  r = Run("-b");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("run.best.tre, run.log00.log"), std::string::npos) << r.out;
  // A series of replicates alone cannot be continued: the refusal does not suggest a restart.
  dir_.Write("tovek.conf", ConfigText().Master("stopgen", "2").Master("bootstrapreps", "2").Text());
  r = Run("-b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, Format("\nERROR: The results of an earlier run with ofprefix = run exist already "
                          "(%s).\nTo keep them, give this run another ofprefix (ofprefix=NAME on "
                          "the command line) and, to add its trees to theirs, another randseed; to "
                          "replace them, set overwrite = 1.\n\n\n",
                          "run.best.tre, run.log00.log"));
  // A restart names its files by its own number and is not refused.
  dir_.Write("tovek.conf", ConfigText().Master("stopgen", "2").General("restart", "1")
                               .General("datafname", "absent.phy").Text());
  r = Run("-b");
  // Missing data is what stops this run, which shows that it got past the check for earlier
  // results.
  EXPECT_NE(r.out.find("ERROR: data file not found"), std::string::npos) << r.out;
  EXPECT_TRUE(dir_.Exists("run.restart1.screen.log"));
}

TEST_F(ProgramTest, StartingConditionsThatDoNotFitStopTheRun) {
  dir_.Write("data.phy", kSixTaxa);
  // Each file breaks one demand: an unknown parameter letter, a taxon left out, a taxon not in the
  // data, fixed rates without values, unequal rates under 1rate, and an inner node with three
  // children. The three children of the outermost parentheses are allowed, as the first test with
  // a starting file shows. Taxa are given by name in some cases and by number in others.
  const struct {
    const char* file;
    const char* ratematrix;
    const char* error;
  } cases[] = {
      {"x 1", "6rate", "Unknown model parameter specification! \"x\""},
      {"((t1,t2),t3,(t4,t5));", "6rate", "Tree description does not contain taxon 6!"},
      {"((t1,t2),t3,(t4,(t5,t9)));", "6rate",
       "Unknown taxon \"t9\" encountered in tree description!"},
      {"((1,2),3,(4,(5,6)));", "fixed",
       "ratematrix = fixed in conf file, but parameter values not found in start.txt."},
      {"r 1 2 1 1 2 ((1,2),3,(4,(5,6)));", "1rate",
       "Config file specifies ratematrix = 1rate, but starting model has nonequal rates!\n"},
      {"((1,2,3),4,(5,6));", "6rate",
       "Input tree has polytomies!!  See FAQ for suggestions on avoiding this."},
  };
  for (const auto& c : cases) {
    dir_.Write("start.txt", c.file);
    // Each case replaces the files of the one before.
    dir_.Write("tovek.conf", ConfigText()
                                 .General("streefname", "start.txt")
                                 .General("ratematrix", c.ratematrix)
                                 .General("overwrite", "1")
                                 .Text());
    const Result r = Run("-b");
    EXPECT_EQ(r.status, 1) << c.file;
    const std::string report = std::string("\nERROR: ") + c.error + "\n\n\n";
    EXPECT_EQ(Tail(r.out, report), report) << c.file << "\n---\n" << r.out;
    // No score may be printed: the misfit has to be found before the starting tree is evaluated.
    EXPECT_EQ(r.out.find("Initial ln Likelihood"), std::string::npos);
  }
}

TEST_F(ProgramTest, TooSmallAMemoryBudgetShowsTheLevelTable) {
  dir_.Write("data.phy", kSixTaxa);
  dir_.Write("tovek.conf", ConfigText().General("megsclamemory", "0.001").Text());
  const Result r = Run("-b");
  EXPECT_EQ(r.status, 1);
  const size_t table = r.out.find("Memlevel= -1\nFor this dataset:\nlevel 0: >= 1 megs\n"
                                  "level 1: 0 megs to 0 megs\nlevel 2: 0 megs to 0 megs\n"
                                  "level 3: 0 megs to 0 megs\nnot enough mem: <= 0 megs\n\n");
  EXPECT_NE(table, std::string::npos) << r.out;
  const std::string report =
      "\nERROR: Not enough memory specified in config file (megsclamemory)!\n\n\n";
  EXPECT_EQ(Tail(r.out, report), report);
  // A total given instead is the budget, and the key named.
  const Result total = Run("-b availablememory=0.001 overwrite=1");
  EXPECT_EQ(total.status, 1);
  const std::string named =
      "\nERROR: Not enough memory specified in config file (availablememory)!\n\n\n";
  EXPECT_EQ(Tail(total.out, named), named);
}

TEST_F(ProgramTest, BootstrapRefusalsComeAfterTheFilesAreOpened) {
  dir_.Write("data.phy", kSixTaxa);
  dir_.Write("tovek.conf", ConfigText()
                               .General("restart", "1")
                               .Master("bootstrapreps", "3")
                               .Text());
  Result r = Run("-b");
  EXPECT_EQ(r.status, 1);
  std::string report =
      "\nERROR: Restarting of bootstrap runs is not supported.\nYou should simply start a new "
      "bootstrap run and\ncombine all trees obtained into one bootstrap sample.\n\n\n";
  EXPECT_EQ(Tail(r.out, report), report);
  // The files carry restart1 in their names, which leaves the plain prefix free for the second run
  // below.
  EXPECT_TRUE(dir_.Exists("run.restart1.log00.log"));
  EXPECT_TRUE(dir_.Exists("run.restart1.boot.tre"));

  dir_.Write("tovek.conf", ConfigText()
                               .Master("inferinternalstateprobs", "1")
                               .Master("bootstrapreps", "3")
                               .Text());
  r = Run("-b");
  EXPECT_EQ(r.status, 1);
  report = "\nERROR: You cannont infer internal states during a bootstrap run!\n\n\n";
  EXPECT_EQ(Tail(r.out, report), report);
}

// IQ-TREE 2.0.7 on the same tree with the same fixed parameters:
//   iqtree2 -s vertebrates17.phy -te tree -blfix -nt 1
//     -m 'GTR{1.5,4.2,0.8,1.1,5.3}+F{0.3,0.2,0.25,0.25}+I{0.2}+G4{0.6}'
// reports "Log-likelihood of the tree: -21769.2911". The tree is IQ-TREE's own GTR+F+I+G4 tree
// of these data.
TEST_F(ProgramTest, InitialScoreAgreesWithIqTree) {
  std::ifstream in(TOVEK_TEST_DATA_DIR "/ref/vertebrates17.phy", std::ios::binary);
  dir_.Write("vertebrates17.phy",
             std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  // The numbers repeat the iqtree2 command: five rates after r, three frequencies after b that
  // leave 1 - 0.3 - 0.2 - 0.25 = 0.25 for the fourth, then 0.6 after a and 0.2 after p. The
  // reference score holds for these values and branch lengths only, so a change here needs a new
  // reference.
  dir_.Write("start.txt",
             "r 1.5 4.2 0.8 1.1 5.3 b 0.3 0.2 0.25 a 0.6 p 0.2 "
             "(LngfishAu:0.1706687813,(LngfishSA:0.1864885704,LngfishAf:0.1649980165):0.1061934944,"
             "(Frog:0.2549801268,((((Turtle:0.2209049018,(Crocodile:0.3061344507,"
             "Bird:0.2312022493):0.0655235906):0.0362177023,Sphenodon:0.3431850389):0.0199383201,"
             "Lizard:0.3864992856):0.0735054496,(((Human:0.1847342038,(Seal:0.0947267420,"
             "(Cow:0.0819019391,Whale:0.1013056258):0.0402445609):0.0250886942):0.0336763706,"
             "(Mouse:0.0583904709,Rat:0.0901278796):0.1206234466):0.0599102527,"
             "(Platypus:0.1900703577,Opossum:0.1500351838):0.0380036443):0.1485350606):"
             "0.1273487600):0.0930106171);\n");
  dir_.Write("tovek.conf", ConfigText()
                               .General("datafname", "vertebrates17.phy")
                               .General("streefname", "start.txt")
                               .General("refinestart", "0")
                               .Text());
  const Result r = Run("-b");
  ASSERT_EQ(r.status, 0) << r.out;
  const std::string key = "Initial ln Likelihood: ";
  const size_t at = r.out.rfind(key);
  ASSERT_NE(at, std::string::npos) << r.out;
  // The reference is printed to four decimals and so may be off by 0.00005 through rounding; the
  // tolerance of 0.001 is twenty times that.
  EXPECT_NEAR(std::stod(r.out.substr(at + key.size())), -21769.2911, 0.001);
}

}  // namespace
}  // namespace tovek
