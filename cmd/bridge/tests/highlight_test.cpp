/*
 * Tests the highlight command, which writes a file's text wrapped in ANSI terminal colour
 * sequences chosen by a style and a lexer. Most tests call highlight in-process through the
 * fixture's run, which captures the output in memory. A few run the ostrel_bridge program as a
 * child process to check exit status, a closed output and environment variables. Expected outputs
 * are built from the escape constants below: each styled run opens with a colour sequence and ends
 * with the reset R.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cmd/bridge/commands.h"
#include "testing/files.h"
#include "testing/program.h"

namespace ostrel::bridge {
namespace {

namespace fs = std::filesystem;
namespace testing = ostrel::testing;

// Reset sequence that closes every styled run in the expected outputs.
const std::string R = "\x1b[0m";
const std::string kPlain = "\x1b[38;5;231m";  // monokai's plain text
// 256-colour foregrounds that the monokai style gives keywords and numbers.
const std::string kKeyword = "\x1b[38;5;197m";
const std::string kNumber = "\x1b[38;5;141m";

// Each test gets its own temporary directory, through temp_, for the files it writes.
class HighlightCommand : public ::testing::Test {
 protected:
  std::string file(const std::string& name, const std::string& content) { return temp_.write(name, content); }

  // Runs the command into memory; returns what it wrote.
  std::string run(const std::string& path, const std::string& style = "monokai", const std::string& lexer = "",
                  std::string* error = nullptr) {
    // open_memstream grows a malloc'd buffer as highlight writes; data and size are only final
    // after fclose flushes the stream, which is why the string is built after it and the buffer is
    // freed here.
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    const auto done = highlight(path, style, lexer, out);
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    // With error given, the call must fail and its message is stored there; without it, the call
    // must succeed, and its message is shown if it does not.
    if (error) {
      EXPECT_FALSE(done);
      if (!done) *error = done.error();
    } else {
      EXPECT_TRUE(done) << done.error();
    }
    return text;
  }

  // dir_ is declared after temp_ so it binds to an already constructed path; reversing the two
  // members would leave it referring to an object not yet built.
  const testing::TempDir temp_{"highlight"};
  const fs::path& dir_ = temp_.path;
};

TEST_F(HighlightCommand, WritesAPythonFileInMonokai) {
  const std::string path = file("p.py", "def f():\n    return 1\n");
  EXPECT_EQ(run(path), kKeyword + "def" + R + kPlain + " f():" + R + "\n" + kPlain + "    " + R + kKeyword +
                           "return" + R + kPlain + " " + R + kNumber + "1" + R + "\n");
}

// A UTF-8 byte order mark is written as its own plain run (bare under swapoff) and does not stop
// the first keyword being recognised; the C case shows the rest equals the output of the same file
// without the mark.
TEST_F(HighlightCommand, ByteOrderMarkIsPlainTextAndTheFirstWordKeepsItsColour) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(run(file("b.py", bom + "def f(): pass\n")), kPlain + bom + R + kKeyword + "def" + R + kPlain + " f(): " +
                                                            R + kKeyword + "pass" + R + "\n");
  EXPECT_EQ(run(file("b.py", bom + "def f(): pass\n"), "swapoff"), bom + "\x1b[1mdef" + R + " f(): \x1b[1mpass" + R + "\n");
  EXPECT_EQ(run(file("only.py", bom)), kPlain + bom + R);
  EXPECT_EQ(run(file("b.c", bom + "#include <a.h>\n")), kPlain + bom + R + run(file("a.c", "#include <a.h>\n")));
}

TEST_F(HighlightCommand, ClosesAndReopensACommentAroundEachLineBreak) {
  const std::string comment = "\x1b[38;5;242m", type = "\x1b[3m\x1b[38;5;81m";
  // Each line break inside the block comment ends the comment run with a reset and reopens it on
  // the next line, so even the empty line between the two CR LF ends gets an empty comment run,
  // and CR LF comes out as LF.
  const std::string path = file("m.c", "/* a\r\n\r\n b */ int x;\n");
  EXPECT_EQ(run(path), comment + "/* a" + R + "\n" + comment + R + "\n" + comment + " b */" + R + kPlain + " " + R +
                           type + "int" + R + kPlain + " x" + R + kPlain + ";" + R + "\n");
}

TEST_F(HighlightCommand, SwapoffWritesPlainTextUnstyled) {
  const std::string path = file("p.py", "def f():\n    return 1\n");
  // swapoff only makes keywords bold and uses no colour, so the number 1 and all other text come
  // out bare.
  EXPECT_EQ(run(path, "swapoff"), "\x1b[1mdef" + R + " f():\n    \x1b[1mreturn" + R + " 1\n");
  // Unknown style names, in any case, fall back to swapoff.
  EXPECT_EQ(run(path, "Monokai"), run(path, "swapoff"));
  EXPECT_EQ(run(path, ""), run(path, "swapoff"));
}

// With no lexer for the extension, every line is one plain run followed by an empty plain run; CR
// LF and a lone CR both become LF, and the last line, having no line end, gets none.
TEST_F(HighlightCommand, FallbackLexerWritesLineByLineWithLfLineEnds) {
  const std::string path = file("notes.unknownext", "ab\r\ncd\rx");
  EXPECT_EQ(run(path),
            kPlain + "ab" + R + kPlain + R + "\n" + kPlain + "cd" + R + kPlain + R + "\n" + kPlain + "x" + R);
  EXPECT_EQ(run(path, "swapoff"), "ab\ncd\nx");
}

TEST_F(HighlightCommand, ReplacesInvalidUtf8) {
  const std::string path = file("bytes.unknownext", "a\xFF\xFE" "b\n");
  // Each invalid byte, 0xFF and 0xFE, becomes EF BF BD, the UTF-8 encoding of U+FFFD.
  EXPECT_EQ(run(path, "swapoff"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b\n");
}

// The lexer option is matched case-insensitively against names, aliases and extensions; an unknown
// option is ignored so the file name decides, and when the name matches no pattern the content
// decides, as the shebang does for MAIN.PY.
TEST_F(HighlightCommand, ChoosesTheLexerByNameFileNameThenContent) {
  const std::string code = "def f():\n    return 1\n";
  const std::string python = run(file("p.py", code));
  EXPECT_EQ(run(file("p.txt~", code), "monokai", "pYthon"), python);  // by name, any case
  EXPECT_EQ(run(file("p.txt", code), "monokai", "py"), python);       // by alias
  EXPECT_EQ(run(file("p.txt", code), "monokai", "pyw"), python);      // as an extension
  EXPECT_EQ(run(file("p.py.orig", code), "monokai", "nonsense"), python);  // unknown name ignored
  EXPECT_EQ(run(file("MAIN.PY", "#!/usr/bin/env python3\n" + code)),
            run(file("main.py", "#!/usr/bin/env python3\n" + code)));  // by content
  // MAIN.PY without a shebang: no pattern, no analyser, the fallback lexer.
  EXPECT_EQ(run(file("MAIN.PY", "return 1\n"), "swapoff"), "return 1\n");
  // The same text in main.py gets return as a keyword, so the lower-case name matched a pattern
  // where MAIN.PY did not.
  EXPECT_EQ(run(file("main.py", "return 1\n"), "swapoff"), "\x1b[1mreturn" + R + " 1\n");
}

TEST_F(HighlightCommand, EmptyFileWritesNothing) { EXPECT_EQ(run(file("empty.py", "")), ""); }

TEST_F(HighlightCommand, MissingFileIsAnErrorAndWritesNothing) {
  std::string e;
  const std::string path = (dir_ / "missing.py").string();
  EXPECT_EQ(run(path, "monokai", "", &e), "");
  EXPECT_EQ(e, "open " + path + ": no such file or directory");
}

// ostrel_bridge highlight as a process.
testing::Finished runHighlight(const std::vector<std::string>& args, const testing::Launch& launch = {}) {
  // OSTREL_BINARY_DIR locates the built program; the word highlight goes before the test's own
  // arguments.
  std::vector<std::string> argv{std::string(OSTREL_BINARY_DIR) + "/cmd/bridge/ostrel_bridge", "highlight"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::runProgram(argv, launch);
}

TEST_F(HighlightCommand, ClosedStandardOutputKeepsExitStatusZero) {
  std::string big;
  while (big.size() < (1u << 18)) big += "def f(x):\n    return x + 1  # comment\n";
  const std::string path = file("big.py", big);
  EXPECT_EQ(runHighlight({path}, {.out = testing::Stdout::closed}).status, 0);
  const testing::Finished cut = runHighlight({path}, {.out = testing::Stdout::readerLeaves, .readerTakes = 10});
  // When the reader leaves early the status stays 0, and the 10 bytes it read match the start of
  // the in-process output; only a real failure, such as the missing file below, gives status 1.
  EXPECT_EQ(cut.status, 0);
  EXPECT_EQ(cut.out, run(path).substr(0, 10));
  EXPECT_EQ(runHighlight({(dir_ / "missing.py").string()}, {.out = testing::Stdout::closed}).status, 1);
}

TEST_F(HighlightCommand, IgnoresDefinitionsAndThemesInDataDirectories) {
  // A syntax definition that would colour all of Python as comment, and a
  // theme that would take the name Monokai: neither may reach the output.
  const fs::path share = dir_ / "share" / "org.kde.syntax-highlighting";
  // The fake data directory uses the org.kde.syntax-highlighting layout with syntax and themes
  // folders, and the home directory reaches it through a .local/share symlink.
  fs::create_directories(share / "syntax");
  fs::create_directories(share / "themes");
  std::ofstream(share / "syntax" / "python.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE language>\n"
         "<language name=\"Python\" section=\"Scripts\" extensions=\"*.py\" version=\"999\" priority=\"99\" "
         "kateversion=\"5.0\"><highlighting><contexts><context name=\"Normal\" attribute=\"Comment\" "
         "lineEndContext=\"#stay\"/></contexts><itemDatas><itemData name=\"Comment\" defStyleNum=\"dsComment\"/>"
         "</itemDatas></highlighting></language>\n";
  std::ofstream(share / "themes" / "monokai.theme")
      << "{\"metadata\": {\"name\": \"Monokai\", \"revision\": 999},"
         " \"text-styles\": {\"Normal\": {\"text-color\": \"#ff0000\"}, \"Keyword\": {\"text-color\": \"#00ff00\"}},"
         " \"editor-colors\": {\"BackgroundColor\": \"#000000\"}}";
  fs::create_directories(dir_ / "home" / ".local");
  fs::create_directory_symlink(dir_ / "share", dir_ / "home" / ".local" / "share");

  const std::string path = file("p.py", "def f():\n    return 1\n");
  const std::string data = (dir_ / "share").string();
  const std::string expected = run(path);
  const std::pair<const char*, std::string> settings[] = {
      {"HOME", (dir_ / "home").string()}, {"XDG_DATA_HOME", data}, {"XDG_DATA_DIRS", data}};
  // Each variable is set alone in its own run, so a failure names the route that let the
  // definition or theme through; every run must match the in-process output.
  for (const auto& [name, value] : settings) {
    const testing::Finished p = runHighlight({path}, {.env = {{name, value}}});
    EXPECT_EQ(p.status, 0) << name;
    EXPECT_EQ(p.out, expected) << name;
  }
}

}  // namespace
}  // namespace ostrel::bridge
