/*
 * Resolves a syntax-highlighting lexer for a name, a file name or a text. builtin() builds the
 * registry once from the KSyntaxHighlighting definitions, sorts them by name, and attaches aliases
 * from aliasList and content analysers from analyserFor. The Registry constructor indexes names
 * and aliases. byName falls back to file-name lookups. byFileName matches shell-style patterns
 * through matchPattern, primary before secondary and with backup suffixes. byContent takes the
 * lexer whose analyser scores highest.
 */
#include "platform/highlight/lexer.h"

#include <KSyntaxHighlighting/Definition>
#include <algorithm>
#include <array>
#include <utility>

#include "platform/highlight/library.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

namespace ostrel::highlight {
namespace {

// Appended to every pattern, so "setup.py.bak" still matches "*.py" and "main.c~" still matches
// "*.c".
constexpr std::array<std::string_view, 13> kBackupSuffixes{
    "~", ".bak", ".old", ".orig", ".dpkg-dist", ".dpkg-old", ".ucf-dist",
    ".ucf-new", ".ucf-old", ".rpmnew", ".rpmorig", ".rpmsave", ".in",
};

// The short names users type for a lexer, by the library's definition name.
const std::vector<std::pair<std::string_view, std::vector<std::string>>>& aliasList() {
  // Keys must equal definition names exactly; builtin() ignores an entry whose name no lexer has.
  static const std::vector<std::pair<std::string_view, std::vector<std::string>>> list{
      {"Bash", {"sh", "shell", "bash", "ksh", "shell-session"}},
      {"C", {"c", "h"}},
      {"C#", {"csharp", "c#", "cs"}},
      {"C++", {"c++", "cpp", "cxx", "cc", "hpp"}},
      {"CMake", {"cmake"}},
      {"CSS", {"css"}},
      {"Clojure", {"clojure", "clj"}},
      {"Common Lisp", {"common-lisp", "lisp", "cl"}},
      {"D", {"d"}},
      {"Dart", {"dart"}},
      {"Diff", {"diff", "patch", "udiff"}},
      {"Dockerfile", {"docker", "dockerfile"}},
      {"Elixir", {"elixir", "ex", "exs"}},
      {"Erlang", {"erlang", "erl"}},
      {"Fish", {"fish"}},
      {"FSharp", {"fsharp", "f#"}},
      {"Go", {"go", "golang"}},
      {"GraphQL", {"graphql"}},
      {"Groovy", {"groovy"}},
      {"HTML", {"html", "htm", "xhtml"}},
      {"Haskell", {"haskell", "hs"}},
      {"INI Files", {"ini", "cfg", "dosini"}},
      {"JSON", {"json"}},
      {"Java", {"java"}},
      {"JavaScript", {"js", "javascript", "node", "nodejs", "mjs"}},
      {"JavaScript React (JSX)", {"jsx", "react"}},
      {"Julia", {"julia", "jl"}},
      {"Kotlin", {"kotlin", "kt"}},
      {"LaTeX", {"latex", "tex"}},
      {"Lua", {"lua"}},
      {"Makefile", {"make", "makefile", "mf", "bsdmake"}},
      {"Markdown", {"md", "markdown"}},
      {"Nim", {"nim", "nimrod"}},
      {"Nix", {"nix", "nixos"}},
      {"Objective Caml", {"ocaml"}},
      {"Objective-C", {"objective-c", "objectivec", "obj-c", "objc"}},
      {"Objective-C++", {"objective-c++", "objectivec++", "obj-c++", "objc++"}},
      {"PHP (HTML)", {"php", "php3", "php4", "php5", "html+php"}},
      {"Perl", {"perl", "pl"}},
      {"PowerShell", {"powershell", "pwsh", "posh", "ps1", "psm1"}},
      {"Protobuf", {"protobuf", "proto"}},
      {"Python", {"python", "py", "python3", "py3", "sage"}},
      {"R Script", {"r", "splus", "s"}},
      {"Ruby", {"ruby", "rb", "duby"}},
      {"Rust", {"rust", "rs"}},
      {"SQL", {"sql"}},
      {"Scala", {"scala"}},
      {"Swift", {"swift"}},
      {"TOML", {"toml"}},
      {"Tcl/Tk", {"tcl"}},
      {"Terraform", {"terraform", "tf", "hcl"}},
      {"TypeScript", {"ts", "typescript"}},
      {"TypeScript React (TSX)", {"tsx"}},
      {"Vim", {"vim", "viml"}},
      {"XML", {"xml"}},
      {"YAML", {"yaml", "yml"}},
      {"Zig", {"zig"}},
      {"Zsh", {"zsh"}},
  };
  return list;
}

// True for "python", "python3", "python3.11" when `base` is "python".
bool interpreterIs(std::string_view name, std::string_view base) {
  // "python3.11" passes because only digits and dots follow "python"; "pythonw" fails on the "w".
  if (!name.starts_with(base)) return false;
  for (char c : name.substr(base.size())) {
    if (!((c >= '0' && c <= '9') || c == '.')) return false;
  }
  return true;
}

Analyser shebangAnalyser(std::vector<std::string_view> interpreters) {
  // The interpreter list is moved into the closure. A match scores 1.0 and anything else scores 0.
  return [interpreters = std::move(interpreters)](std::string_view text) {
    const std::string name = shebangInterpreter(text);
    if (name.empty()) return 0.0;
    for (std::string_view base : interpreters) {
      if (interpreterIs(name, base)) return 1.0;
    }
    return 0.0;
  };
}

std::string_view skipBomAndSpace(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Only ASCII space, tab, LF and CR are skipped.
  while (!text.empty() && (text[0] == ' ' || text[0] == '\t' || text[0] == '\n' || text[0] == '\r')) {
    text.remove_prefix(1);
  }
  return text;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  // Only the text's prefix is lowered, so `prefix` must already be lowercase.
  return text.size() >= prefix.size() && lowerAscii(text.substr(0, prefix.size())) == prefix;
}

// Our own content analysers, by the library's definition name.
Analyser analyserFor(std::string_view definition) {
  if (definition == "Python") return shebangAnalyser({"python", "pypy"});
  if (definition == "Bash") return shebangAnalyser({"bash", "sh", "dash", "ksh", "ash"});
  if (definition == "Zsh") return shebangAnalyser({"zsh"});
  if (definition == "Perl") return shebangAnalyser({"perl"});
  if (definition == "Ruby") return shebangAnalyser({"ruby"});
  if (definition == "JavaScript") return shebangAnalyser({"node", "nodejs"});
  if (definition == "PHP (HTML)") {
    return [](std::string_view text) {
      const std::string name = shebangInterpreter(text);
      // A shebang naming php scores 1.0; "<?php" anywhere in the text scores 0.6.
      if (!name.empty() && interpreterIs(name, "php")) return 1.0;
      return text.find("<?php") != std::string_view::npos ? 0.6 : 0.0;
    };
  }
  if (definition == "XML") {
    // 0.45 stays below HTML's 0.5, so an XHTML file with both an XML declaration and an HTML
    // doctype goes to HTML.
    return [](std::string_view text) { return skipBomAndSpace(text).starts_with("<?xml") ? 0.45 : 0.0; };
  }
  if (definition == "HTML") {
    return [](std::string_view text) {
      std::string_view head = skipBomAndSpace(text);
      if (head.starts_with("<?xml")) {
        // An XHTML document: its doctype follows the XML declaration.
        const std::size_t end = head.find("?>");
        // Without "?>" the head becomes empty and scores 0. Otherwise the rest is stripped of
        // leading whitespace again before the doctype test.
        head = end == std::string_view::npos ? std::string_view{} : skipBomAndSpace(head.substr(end + 2));
      }
      return startsWithNoCase(head, "<!doctype html") || startsWithNoCase(head, "<html") ? 0.5 : 0.0;
    };
  }
  // An empty Analyser; byContent skips such lexers.
  return {};
}

// One character of `s` at `i` (a code point, or 0x110000 + byte for a
// byte that is not valid UTF-8), advancing `i`.
char32_t nextChar(std::string_view s, std::size_t& i) {
  const text::Utf8Char c = text::decodeUtf8(s.substr(i));
  // An invalid byte becomes 0x110000 plus its value, above every code point. It then never equals
  // a valid character, and distinct bytes stay distinct.
  if (c.size == 0) return 0x110000 + static_cast<unsigned char>(s[i++]);
  i += c.size;
  return c.code;
}

std::u32string toChars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) out.push_back(nextChar(s, i));
  return out;
}

// Matches the bracket expression starting at p[pi] == '[' against `c`.
// Returns false in `valid` when it has no closing "]" (then "[" is literal).
bool matchClass(const std::u32string& p, std::size_t pi, char32_t c, std::size_t& end, bool& valid) {
  std::size_t i = pi + 1;
  bool negate = false;
  if (i < p.size() && p[i] == U'^') {
    negate = true;
    ++i;
  }
  const std::size_t first = i;
  bool hit = false;
  // A "]" directly after "[" or "[^" is a member, not the end, so "[]a]" matches "]" or "a".
  while (i < p.size() && (p[i] != U']' || i == first)) {
    // A range needs a character after "-" other than "]". "[a-z]" is a range, while in "[a-]" both
    // "a" and "-" are literal.
    if (i + 2 < p.size() && p[i + 1] == U'-' && p[i + 2] != U']') {
      if (p[i] <= c && c <= p[i + 2]) hit = true;
      i += 3;
    } else {
      if (p[i] == c) hit = true;
      ++i;
    }
  }
  // Reaching the pattern's end without "]" makes the class invalid; the caller then ignores end.
  valid = i < p.size();
  end = i + 1;
  // hit != negate flips the result for "[^...]".
  return hit != negate;
}

}  // namespace

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string shebangInterpreter(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // After an optional BOM the text must begin with "#!", and only its first line is read.
  if (!text.starts_with("#!")) return {};
  text.remove_prefix(2);
  text = text.substr(0, text.find_first_of("\r\n"));
  std::vector<std::string_view> words;
  std::size_t i = 0;
  // Splits the line into words on spaces and tabs, dropping empty runs.
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.empty()) return {};
  // rfind returns npos for a word without "/", and npos + 1 wraps to 0, which keeps the whole
  // word.
  auto base = [](std::string_view w) { return w.substr(w.rfind('/') + 1); };
  std::string_view program = base(words[0]);
  // With env, the program is the first word that is neither an option nor an assignment.
  // "#!/usr/bin/env -S FOO=1 node" gives "node", and env with nothing after it gives empty.
  if (program == "env") {
    program = {};
    for (std::size_t k = 1; k < words.size(); ++k) {
      // Skip env's options and variable assignments.
      if (words[k].starts_with("-") || words[k].find('=') != std::string_view::npos) continue;
      program = base(words[k]);
      break;
    }
  }
  return std::string(program);
}

std::string_view lastPathElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // A drive letter and its colon are dropped, so "C:notes.txt" yields "notes.txt".
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  }
  const std::size_t cut = path.find_last_of("/\\");
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Greedy matching with one backtrack point, the last "*" seen. On a mismatch that star absorbs one
// more character of the text, and matching resumes right after the star.
bool matchPattern(std::string_view pattern, std::string_view text) {
  const std::u32string p = toChars(pattern);
  const std::u32string t = toChars(text);
  std::size_t pi = 0, ti = 0;
  std::size_t starP = std::u32string::npos, starT = 0;
  while (ti < t.size()) {
    if (pi < p.size()) {
      // A star first matches nothing; starP and starT record where to resume if later characters
      // fail.
      if (p[pi] == U'*') {
        starP = pi++;
        starT = ti;
        continue;
      }
      if (p[pi] == U'?') {
        ++pi;
        ++ti;
        continue;
      }
      if (p[pi] == U'[') {
        std::size_t end = 0;
        bool valid = false;
        const bool hit = matchClass(p, pi, t[ti], end, valid);
        // An unclosed "[" is a literal that matches only "["; a closed class either consumes one
        // character or falls through to the mismatch path.
        if (valid) {
          if (hit) {
            pi = end;
            ++ti;
            continue;
          }
        } else if (t[ti] == U'[') {
          ++pi;
          ++ti;
          continue;
        }
      } else if (p[pi] == t[ti]) {
        ++pi;
        ++ti;
        continue;
      }
    }
    // Mismatch: let the last "*" take one more character.
    if (starP == std::u32string::npos) return false;
    pi = starP + 1;
    // For "*.py" against "a.py": "." fails against "a", the star takes "a", and matching resumes
    // at ti 1, where ".py" matches.
    ti = ++starT;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // Stars left at the pattern's end match the empty rest; any other leftover pattern means no
  // match.
  return pi == p.size();
}

const Lexer& fallbackLexer() {
  // Built once, with only the name "fallback": no patterns, aliases, analyser or definition.
  static const Lexer lexer = [] {
    Lexer l;
    l.name = "fallback";
    return l;
  }();
  return lexer;
}

Registry::Registry(std::vector<Lexer> lexers) : lexers_(std::move(lexers)) {
  // A key shared by two lexers belongs to the one registered later.
  for (std::size_t i = 0; i < lexers_.size(); ++i) {
    // Names and aliases live in separate maps, so byName can prefer a name over an alias.
    names_[lexers_[i].name] = i;
    names_[text::lowerCase(lexers_[i].name)] = i;
    for (const std::string& alias : lexers_[i].aliases) {
      aliases_[alias] = i;
      aliases_[text::lowerCase(alias)] = i;
    }
  }
}

const Registry& Registry::builtin() {
  static const Registry registry = [] {
    std::vector<Lexer> lexers;
    for (const KSyntaxHighlighting::Definition& def : repository().definitions()) {
      if (!def.isValid() || def.isHidden()) continue;
      Lexer lexer;
      lexer.name = def.name().toStdString();
      lexer.definition = lexer.name;
      for (const QString& pattern : def.extensions()) lexer.patterns.push_back(pattern.toStdString());
      // A definition priority of 0 becomes 1, the Lexer default; other priorities, negative ones
      // included, are kept.
      lexer.priority = def.priority() == 0 ? 1.0f : static_cast<float>(def.priority());
      lexer.analyse = analyserFor(lexer.name);
      lexers.push_back(std::move(lexer));
    }
    // Sorting by name lets lower_bound find the aliasList entries. The sort is stable, so lexers
    // with equal names keep the library's order.
    std::stable_sort(lexers.begin(), lexers.end(), [](const Lexer& a, const Lexer& b) { return a.name < b.name; });
    for (const auto& [name, aliases] : aliasList()) {
      auto it = std::lower_bound(lexers.begin(), lexers.end(), name,
                                 [](const Lexer& l, std::string_view n) { return l.name < n; });
      // Among lexers with the same name, only the first in sorted order receives the aliases.
      if (it != lexers.end() && it->name == name) it->aliases = aliases;
    }
    return Registry(std::move(lexers));
  }();
  return registry;
}

const Lexer* Registry::byName(const std::string& name) const {
  // Order: exact name, exact alias, lowercased name, lowercased alias.
  if (auto it = names_.find(name); it != names_.end()) return &lexers_[it->second];
  if (auto it = aliases_.find(name); it != aliases_.end()) return &lexers_[it->second];
  const std::string lower = text::lowerCase(name);
  if (auto it = names_.find(lower); it != names_.end()) return &lexers_[it->second];
  if (auto it = aliases_.find(lower); it != aliases_.end()) return &lexers_[it->second];
  // The name taken as an extension, then as a file name.
  const Lexer* asExtension = byFileName("filename." + name);
  const Lexer* asFileName = byFileName(name);
  if (asExtension && asFileName) return asFileName->priority > asExtension->priority ? asFileName : asExtension;
  return asExtension ? asExtension : asFileName;
}

const Lexer* Registry::byPatterns(std::string_view base, bool secondary) const {
  const Lexer* best = nullptr;
  // Reused across all suffix attempts so that its storage can be kept between tries.
  std::string withSuffix;
  for (const Lexer& lexer : lexers_) {
    for (const std::string& pattern : secondary ? lexer.secondaryPatterns : lexer.patterns) {
      bool hit = matchPattern(pattern, base);
      // Suffixes are tried only after the plain pattern fails.
      for (std::size_t k = 0; !hit && k < kBackupSuffixes.size(); ++k) {
        withSuffix.assign(pattern).append(kBackupSuffixes[k]);
        hit = matchPattern(withSuffix, base);
      }
      // Candidates in order; a later one wins only with a higher priority.
      if (hit && (!best || lexer.priority > best->priority)) best = &lexer;
    }
  }
  return best;
}

const Lexer* Registry::byFileName(std::string_view path) const {
  const std::string_view base = lastPathElement(path);
  // Secondary patterns are consulted only when no primary pattern of any lexer matches.
  if (const Lexer* lexer = byPatterns(base, false)) return lexer;
  return byPatterns(base, true);
}

const Lexer* Registry::byContent(std::string_view text) const {
  const Lexer* best = nullptr;
  double bestScore = 0;
  for (const Lexer& lexer : lexers_) {
    if (!lexer.analyse) continue;
    const double score = lexer.analyse(text);
    // The comparison is strict and bestScore starts at 0, so a score of 0 never wins and a tie
    // keeps the earlier lexer.
    if (score > bestScore) {
      best = &lexer;
      bestScore = score;
    }
  }
  return best;
}

}  // namespace ostrel::highlight
