/*
 * Maps lower-cased file extensions to tree-sitter grammars through two constant tables: a wide one
 * for parse and a three-entry one for dump. It also wraps one parser and the tree it built in
 * Syntax. Syntax::parse refuses inputs past the 32-bit limit, installs the runtime's allocation
 * hooks once per process, then builds the parser and the tree. The destructor releases both unless
 * leaveToExit has first moved them into the file-scope slots, where they stay until the next
 * leaveToExit or process exit.
 */
#include "cmd/bridge/syntax.h"

#include <array>
#include <cstdlib>
#include <utility>

#include "cmd/bridge/commands.h"

extern "C" {
const TSLanguage* tree_sitter_c();
const TSLanguage* tree_sitter_cpp();
const TSLanguage* tree_sitter_go();
const TSLanguage* tree_sitter_javascript();
const TSLanguage* tree_sitter_typescript();
const TSLanguage* tree_sitter_python();
const TSLanguage* tree_sitter_rust();
const TSLanguage* tree_sitter_bash();
const TSLanguage* tree_sitter_css();
const TSLanguage* tree_sitter_php();
const TSLanguage* tree_sitter_html();
}

namespace ostrel::bridge {
namespace {

struct Entry {
  std::string_view extension;
  // A function pointer, called only when a lookup matches.
  const TSLanguage* (*language)();
  std::string_view languageKey;
};

constexpr std::array kParseTable{
    Entry{".c", tree_sitter_c, "c"},
    Entry{".h", tree_sitter_c, "c"},
    Entry{".cc", tree_sitter_cpp, "cpp"},
    Entry{".cpp", tree_sitter_cpp, "cpp"},
    Entry{".cxx", tree_sitter_cpp, "cpp"},
    Entry{".hpp", tree_sitter_cpp, "cpp"},
    Entry{".go", tree_sitter_go, "go"},
    Entry{".js", tree_sitter_javascript, "javascript"},
    Entry{".jsx", tree_sitter_javascript, "javascript"},
    Entry{".ts", tree_sitter_typescript, "typescript"},
    Entry{".tsx", tree_sitter_typescript, "typescript"},  // no JSX rules
    Entry{".py", tree_sitter_python, "python"},
    Entry{".rs", tree_sitter_rust, "rust"},
    Entry{".sh", tree_sitter_bash, "bash"},
    Entry{".bash", tree_sitter_bash, "bash"},
    Entry{".css", tree_sitter_css, "css"},
    Entry{".php", tree_sitter_php, "php"},
    Entry{".htm", tree_sitter_html, "html"},
    Entry{".html", tree_sitter_html, "html"},
};

// Any extension missing here makes dumpGrammar return null, even if parse supports it.
constexpr std::array kDumpTable{
    Entry{".go", tree_sitter_go, "go"},
    Entry{".py", tree_sitter_python, "python"},
    Entry{".php", tree_sitter_php, "php"},
};

// A linear, exact and case-sensitive comparison, so callers must lower-case first. An empty
// extension matches nothing, because no entry is empty.
template <std::size_t N>
const Entry* find(const std::array<Entry, N>& table, std::string_view extension) {
  for (const Entry& e : table) {
    if (e.extension == extension) return &e;
  }
  return nullptr;
}

// The tree-sitter runtime's allocation functions. The runtime never checks
// for a null pointer (its own functions abort instead), so a failure ends
// the run with the command's error line.
void* tsMalloc(std::size_t size) {
  void* block = std::malloc(size);
  // malloc(0) may return null without failing, so only a nonzero request counts as running out of
  // memory.
  if (!block && size > 0) outOfMemory();
  return block;
}

void* tsCalloc(std::size_t count, std::size_t size) {
  void* block = std::calloc(count, size);
  // As with tsMalloc, a zero count or size may give null without this being a failure.
  if (!block && count > 0 && size > 0) outOfMemory();
  return block;
}

void* tsRealloc(void* block, std::size_t size) {
  // A zero size may return null, so only a nonzero request that yields null ends the run.
  void* moved = std::realloc(block, size);
  if (!moved && size > 0) outOfMemory();
  return moved;
}

// What Syntax::leaveToExit() left to the end of the process.
TSParser* leftParser = nullptr;
// Each holds null until the first leaveToExit call.
TSTree* leftTree = nullptr;

}  // namespace

std::optional<Grammar> parseGrammar(std::string_view extension) {
  const Entry* e = find(kParseTable, extension);
  if (!e) return std::nullopt;
  return Grammar{e->language(), e->languageKey};
}

const TSLanguage* dumpGrammar(std::string_view extension) {
  const Entry* e = find(kDumpTable, extension);
  return e ? e->language() : nullptr;
}

Expected<void> checkParseSize(std::uint64_t size) {
  // For example, 4294967295 bytes passes and 4294967296 is refused.
  if (size <= kMaxParseSize) return {};
  return unexpected("file too large to parse: " + std::to_string(size) + " bytes (at most 4294967295)");
}

Syntax::~Syntax() {
  if (tree_) ts_tree_delete(tree_);
  if (parser_) ts_parser_delete(parser_);
}

void Syntax::leaveToExit() {
  // The inner exchange empties this object, so its own destructor does nothing. The outer exchange
  // puts the new pair in the slots and the previous pair in `earlier`, whose destructor deletes
  // it.
  Syntax earlier;  // releases what was left before
  earlier.parser_ = std::exchange(leftParser, std::exchange(parser_, nullptr));
  earlier.tree_ = std::exchange(leftTree, std::exchange(tree_, nullptr));
}

Expected<void> Syntax::parse(const TSLanguage* language, const std::string& source) {
  if (auto fits = checkParseSize(source.size()); !fits) return fits;
  // The static initializer runs ts_set_allocator only on the first call and before the first
  // ts_parser_new. The comma expression turns it into a bool.
  [[maybe_unused]] static const bool allocatorSet = (ts_set_allocator(tsMalloc, tsCalloc, tsRealloc, std::free), true);
  parser_ = ts_parser_new();
  ts_parser_set_language(parser_, language);
  // The size check above guarantees the count fits the 32-bit parameter.
  tree_ = ts_parser_parse_string(parser_, nullptr, source.data(), static_cast<std::uint32_t>(source.size()));
  if (!tree_)
    return unexpected(ts_parser_language(parser_) ? "operation limit was hit" : "cannot parse without language");
  return {};
}

}  // namespace ostrel::bridge
