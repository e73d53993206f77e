// ostrel_bridge as a process: exact standard output, standard error and
// exit status for each way the command line can go.
#include <gtest/gtest.h>
#include <unistd.h>

#include "cmd/bridge/tests/test_util.h"

namespace ostrel::bridge::testing {
namespace {

// Expected exit status, standard output and standard error for one argument list.
struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

// Command names match exactly and by case, usage and unknown-command lines go to standard output
// with status 1, and extra arguments are ignored. A missing file fails at open before its
// extension is looked at, as notes.TXT shows.
TEST(Dispatch, CommandLines) {
  const std::string py = writeFile("d/a.py", "def f():\n    return 1\n");
  const std::string missing = tempDir() + "/d/missing.txt";
  const std::string outline =
      "[\n  {\n    \"type\": \"function\",\n    \"name\": \"f\",\n    \"start_line\": 1,\n    \"end_line\": 2\n  }\n]\n";
  // The highlight output for the style and lexer arguments below: the keywords wrapped in bold and
  // reset escape sequences.
  const std::string swapoff = "\x1b[1mdef\x1b[0m f():\n    \x1b[1mreturn\x1b[0m 1\n";
  const std::vector<Case> cases = {
      {{}, 1, "Usage: ostrel_bridge <command> <args...>\nCommands: highlight, parse, dump\n", ""},
      {{"Parse"}, 1, "Unknown command: Parse\n", ""},
      {{"HIGHLIGHT", py}, 1, "Unknown command: HIGHLIGHT\n", ""},
      {{"dump "}, 1, "Unknown command: dump \n", ""},
      {{""}, 1, "Unknown command: \n", ""},
      {{"", py}, 1, "Unknown command: \n", ""},
      {{"parse"}, 1, "Usage: ostrel_bridge parse <file_path>\n", ""},
      {{"dump"}, 1, "Usage: ostrel_bridge dump <file_path>\n", ""},
      {{"highlight"}, 1, "Usage: ostrel_bridge highlight <file_path> [style] [lexer]\n", ""},
      {{"parse", missing}, 1, "", "Error parsing file: open " + missing + ": no such file or directory\n"},
      {{"dump", missing}, 1, "", "Error: open " + missing + ": no such file or directory\n"},
      {{"parse", tempDir() + "/d/notes.TXT"}, 1, "",
       "Error parsing file: open " + tempDir() + "/d/notes.TXT: no such file or directory\n"},
      {{"parse", py}, 0, outline, ""},
      {{"parse", py, "extra", "more"}, 0, outline, ""},
      {{"dump", py, "extra"},
       0,
       "module [0-2]\n  function_definition [0-1]\n    identifier [0-0]\n    parameters [0-0]\n"
       "    block [1-1]\n      return_statement [1-1]\n        integer [1-1]\n",
       ""},
      {{"highlight", missing}, 1, "",
       "Error highlighting file: open " + missing + ": no such file or directory\n"},
      {{"highlight", py, "swapoff", "python", "more"}, 0, swapoff, ""},
      {{"highlight", py, "", "python"}, 0, swapoff, ""},  // an empty style name falls back too
  };
  for (const Case& c : cases) {
    std::string label;
    // Bracketing each argument makes empty and trailing-blank arguments visible in failure
    // messages.
    for (const std::string& a : c.args) label += "[" + a + "]";
    Finished p = runBridge(c.args);
    EXPECT_EQ(p.status, c.status) << label;
    EXPECT_EQ(p.out, c.out) << label;
    EXPECT_EQ(p.err, c.err) << label;
  }
}

// Parse names the extension as found, while dump reports it lower-cased: lib.C gives ".c".
TEST(Dispatch, ErrorsGoToStandardErrorOnly) {
  const std::string md = writeFile("d/readme.md", "# title\n");
  Finished p = runBridge({"parse", md});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "Error parsing file: unsupported file extension: .md\n");
  p = runBridge({"dump", writeFile("d/lib.C", "int x;\n")});
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.out, "");
  EXPECT_EQ(p.err, "Error: unsupported: .c\n");
}

// The parser takes at most 4 GiB - 1 bytes; a larger file is refused before
// it is read (a sparse file here, which takes no disk space).
TEST(Dispatch, FilesBeyondTheParsersReachAreTooLarge) {
  const std::string path = writeFile("d/huge.py", "");
  // 4294967296 is kMaxParseSize plus one, the smallest size that is refused. Both commands report
  // it as a read error.
  ASSERT_EQ(::truncate(path.c_str(), 4294967296), 0);
  const std::pair<const char*, const char*> commands[] = {{"parse", "Error parsing file: "}, {"dump", "Error: "}};
  for (const auto& [command, prefix] : commands) {
    const Finished p = runBridge({command, path});
    EXPECT_EQ(p.status, 1) << command;
    EXPECT_EQ(p.out, "") << command;
    EXPECT_EQ(p.err, std::string(prefix) + "read " + path + ": file too large\n") << command;
  }
}

TEST(Dispatch, ClosedStandardOutputKeepsStatus) {
  const std::string py = writeFile("d/b.py", "class A:\n    pass\n");
  // With standard output closed, successful commands still exit with 0 and a usage error still
  // exits with 1.
  const Launch closed{.out = Stdout::closed};
  EXPECT_EQ(runBridge({"parse", py}, closed).status, 0);
  EXPECT_EQ(runBridge({"dump", py}, closed).status, 0);
  EXPECT_EQ(runBridge({"parse"}, closed).status, 1);
  // A reader that goes away after the first bytes of a long output.
  std::string namespaces;
  // Three thousand nested namespaces give an outline far longer than the 10 bytes the reader
  // takes, so writing goes on after the reader has gone.
  for (int i = 0; i < 3000; ++i) namespaces += "namespace a {\n";
  const struct {
    const char* command;
    std::string path;
    // Exactly the first 10 bytes each command writes.
    const char* start;
  } runs[] = {
      {"parse", writeFile("d/nested.cpp", namespaces + std::string(3000, '}')), "[\n  {\n    "},
      {"dump", writeFile("d/nested.py", "x = " + std::string(3000, '[') + std::string(3000, ']') + "\n"), "module [0-"},
  };
  for (const auto& [command, path, start] : runs) {
    // The reader leaving stops the output without an error message or a changed status.
    const Finished p = runBridge({command, path}, {.out = Stdout::readerLeaves, .readerTakes = 10});
    EXPECT_EQ(p.status, 0) << command;
    EXPECT_EQ(p.out, start) << command;
    EXPECT_EQ(p.err, "") << command;
  }
}

}  // namespace
}  // namespace ostrel::bridge::testing
