#include "cmd/bridge/outline.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <span>

#include "platform/json/json.h"

namespace ostrel::bridge {
namespace {

enum class Language { C, Go, JavaScript, Python, Rust, Bash, Css, Php, None };

Language languageOf(std::string_view key) {
  if (key == "c" || key == "cpp") return Language::C;
  if (key == "go") return Language::Go;
  if (key == "javascript" || key == "typescript") return Language::JavaScript;
  if (key == "python") return Language::Python;
  if (key == "rust") return Language::Rust;
  if (key == "bash") return Language::Bash;
  if (key == "css") return Language::Css;
  if (key == "php") return Language::Php;
  return Language::None;  // "html" and anything else: no declarations
}

struct Declaration {
  const char* type;
  const char* kind;
};

constexpr Declaration kGo[] = {
    {"type_declaration", "type"}, {"function_declaration", "function"}, {"method_declaration", "method"}};
constexpr Declaration kC[] = {{"function_definition", "function"},
                              {"class_specifier", "class"},
                              {"struct_specifier", "struct"},
                              {"namespace_definition", "namespace"}};
constexpr Declaration kCss[] = {{"rule_set", "rule"}};
constexpr Declaration kPhp[] = {
    {"class_declaration", "class"}, {"function_definition", "function"}, {"method_declaration", "method"}};
constexpr Declaration kBash[] = {{"function_definition", "function"}};
constexpr Declaration kRust[] = {{"function_item", "function"}, {"struct_item", "struct"}, {"enum_item", "enum"},
                                 {"impl_item", "impl"},         {"mod_item", "module"},    {"trait_item", "trait"}};
constexpr Declaration kPython[] = {{"class_definition", "class"}, {"function_definition", "function"}};
constexpr Declaration kJavaScript[] = {{"class_declaration", "class"},     {"class", "class"},
                                       {"function_declaration", "function"}, {"function", "function"},
                                       {"method_definition", "method"},    {"interface_declaration", "interface"}};

// The node types that are declarations under a language, with their kinds.
std::span<const Declaration> declarationTypes(Language lang) {
  switch (lang) {
    case Language::Go: return kGo;
    case Language::C: return kC;
    case Language::Css: return kCss;
    case Language::Php: return kPhp;
    case Language::Bash: return kBash;
    case Language::Rust: return kRust;
    case Language::Python: return kPython;
    case Language::JavaScript: return kJavaScript;
    case Language::None: break;
  }
  return {};
}

// Nodes whose named children stand in their place, under every language.
constexpr const char* kPassThroughTypes[] = {
    "translation_unit", "source_file", "module",       "script",  "program",
    "class_body",       "block",       "decorated_definition", "namespace_definition",
    "php_tag",          "namespace_use_declaration",
};

bool isPassThrough(const char* type) {
  for (const char* t : kPassThroughTypes) {
    if (std::strcmp(t, type) == 0) return true;
  }
  return false;
}

const char* declarationKind(Language lang, const char* type) {
  for (const Declaration& d : declarationTypes(lang)) {
    if (std::strcmp(d.type, type) == 0) return d.kind;
  }
  return nullptr;
}

bool is(TSNode node, const char* type) { return std::strcmp(ts_node_type(node), type) == 0; }

TSNode field(TSNode node, std::string_view name) {
  return ts_node_child_by_field_name(node, name.data(), static_cast<std::uint32_t>(name.size()));
}

std::string_view text(TSNode node, std::string_view content) {
  std::size_t start = ts_node_start_byte(node);
  std::size_t end = ts_node_end_byte(node);
  if (start > content.size()) start = content.size();
  if (end < start) end = start;
  return content.substr(start, end - start);
}

// The first named child whose type is one of `types`, or a null node.
TSNode firstNamedChildOf(TSNode node, std::initializer_list<const char*> types) {
  std::uint32_t count = ts_node_named_child_count(node);
  for (std::uint32_t i = 0; i < count; ++i) {
    TSNode child = ts_node_named_child(node, i);
    for (const char* t : types) {
      if (is(child, t)) return child;
    }
  }
  return TSNode{};
}

// The name rules that run before the generic "name" field; empty when they
// do not apply or find nothing.
std::string_view specialName(Language lang, TSNode node, std::string_view content) {
  if (lang == Language::C && is(node, "function_definition")) {
    TSNode declarator = field(node, "declarator");
    if (ts_node_is_null(declarator)) return {};
    TSNode name = firstNamedChildOf(declarator, {"identifier", "field_identifier"});
    return ts_node_is_null(name) ? std::string_view{} : text(name, content);
  }
  if (lang == Language::Css && is(node, "rule_set")) {
    TSNode selector = field(node, "selector");
    return ts_node_is_null(selector) ? std::string_view{} : text(selector, content);
  }
  if (lang == Language::Rust && is(node, "impl_item")) {
    TSNode type = field(node, "type");
    return ts_node_is_null(type) ? std::string_view{} : text(type, content);
  }
  return {};
}

std::string declarationName(Language lang, TSNode node, std::string_view content) {
  std::string_view special = specialName(lang, node, content);
  if (!special.empty()) return std::string(special);
  TSNode name = field(node, "name");
  if (ts_node_is_null(name) && lang == Language::Go && is(node, "type_declaration") &&
      ts_node_named_child_count(node) > 0) {
    TSNode spec = ts_node_named_child(node, 0);
    if (is(spec, "type_spec")) name = field(spec, "name");
  }
  return ts_node_is_null(name) ? std::string("Unknown") : std::string(text(name, content));
}

TSNode declarationBody(Language lang, TSNode node) {
  TSNode body = field(node, "body");
  if (!ts_node_is_null(body)) return body;
  switch (lang) {
    case Language::Go:
      return firstNamedChildOf(node, {"block"});
    case Language::Css:
      return field(node, "block");
    case Language::Rust:
      return firstNamedChildOf(node, {"block", "declaration_list", "enum_variant_list"});
    case Language::C:
      return firstNamedChildOf(node, {"compound_statement", "field_declaration_list"});
    case Language::Php:
      return firstNamedChildOf(node, {"declaration_list", "compound_statement"});
    default:
      return TSNode{};
  }
}

// Appends the named children of `node` in the order ts_node_named_child
// numbers them. The cursor steps over hidden nodes itself; anonymous nodes
// are entered because named nodes may stand below them.
void appendNamedChildren(TSTreeCursor& cursor, TSNode node, std::vector<TSNode>& out) {
  ts_tree_cursor_reset(&cursor, node);
  if (!ts_tree_cursor_goto_first_child(&cursor)) return;
  unsigned depth = 0;
  for (;;) {
    TSNode child = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_named(child)) {
      out.push_back(child);
    } else if (ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (depth == 0) return;
      ts_tree_cursor_goto_parent(&cursor);
      --depth;
    }
  }
}

std::int64_t line(TSPoint p) { return static_cast<std::int64_t>(p.row) + 1; }

}  // namespace

NodeInfo::~NodeInfo() {
  if (Children.empty()) return;
  // Take every grandchild list out before its owner goes, so that no
  // destructor below this one has children left to release.
  std::vector<std::vector<NodeInfo>> pending;
  pending.push_back(std::move(Children));
  while (!pending.empty()) {
    std::vector<NodeInfo> list = std::move(pending.back());
    pending.pop_back();
    for (NodeInfo& n : list) {
      if (!n.Children.empty()) pending.push_back(std::move(n.Children));
    }
  }
}

std::vector<NodeInfo> extractNodes(TSNode node, std::string_view content, std::string_view languageKey) {
  const Language lang = languageOf(languageKey);
  std::vector<NodeInfo> result;

  // One frame per entered node (the given one, pass-through nodes and
  // declaration bodies). Its named children sit at the end of `children`,
  // from `begin` on; `next` is the one to examine next.
  struct Frame {
    std::size_t begin;
    std::size_t next;
    std::vector<NodeInfo>* out;
  };
  std::vector<Frame> frames;
  std::vector<TSNode> children;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  auto enter = [&](TSNode n, std::vector<NodeInfo>* out) {
    std::size_t begin = children.size();
    appendNamedChildren(cursor, n, children);
    frames.push_back({begin, begin, out});
  };

  enter(node, &result);
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == children.size()) {
      children.resize(frame.begin);
      frames.pop_back();
      continue;
    }
    TSNode child = children[frame.next++];
    std::vector<NodeInfo>* out = frame.out;  // `frame` may move below
    const char* type = ts_node_type(child);
    if (const char* kind = declarationKind(lang, type)) {
      out->emplace_back(kind, declarationName(lang, child, content), line(ts_node_start_point(child)),
                        line(ts_node_end_point(child)));
      TSNode body = declarationBody(lang, child);
      // The frames above this one finish before `out` grows again, so the
      // new record's address holds while its body is walked.
      if (!ts_node_is_null(body)) enter(body, &out->back().Children);
    } else if (isPassThrough(type)) {
      enter(child, out);
    }
  }
  ts_tree_cursor_delete(&cursor);
  return result;
}

void writeOutline(const std::vector<NodeInfo>& outline, file::Output& out) {
  if (outline.empty()) {
    out.write("null\n");
    return;
  }
  struct Level {
    const std::vector<NodeInfo>* list;
    std::size_t next;
  };
  // Everything the writing needs is measured and allocated first: the
  // deepest nesting (the stack of levels and the longest run of blanks) and
  // the room for the longest escaped text, found by escaping each once.
  std::vector<Level> levels{{&outline, 0}};
  std::size_t depth = 0;
  std::string text;
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next == level.list->size()) {
      levels.pop_back();
      continue;
    }
    const NodeInfo& n = (*level.list)[level.next++];
    for (const std::string* s : {&n.Type, &n.Name}) {
      text.clear();
      json::appendString(text, *s);
    }
    if (!n.Children.empty()) {
      levels.push_back({&n.Children, 0});
      depth = std::max(depth, levels.size() - 1);
    }
  }
  out.reserveBlanks(4 * depth + 4);

  // A record at nesting level d has its braces at 2 + 4d blanks and its
  // members at 4 + 4d; the brackets of its children's array open on the
  // member's line and close at 4 + 4d.
  auto member = [&](std::size_t indent, std::string_view key) {
    out.write('\n');
    out.blanks(indent);
    out.write(key);
  };
  auto string = [&](std::string_view s) {
    text.clear();
    json::appendString(text, s);
    out.write(text);
  };
  out.write('[');
  levels.push_back({&outline, 0});
  while (!levels.empty() && !out.closed()) {
    Level& level = levels.back();
    const std::size_t indent = 4 * levels.size() - 2;  // of this level's records
    if (level.next == level.list->size()) {
      levels.pop_back();
      out.write('\n');
      out.blanks(indent - 2);
      out.write(']');
      if (!levels.empty()) {  // close the record that owned the list
        out.write('\n');
        out.blanks(indent - 4);
        out.write('}');
      }
      continue;
    }
    if (level.next > 0) out.write(',');
    const NodeInfo& n = (*level.list)[level.next++];
    out.write('\n');
    out.blanks(indent);
    out.write('{');
    member(indent + 2, "\"type\": ");
    string(n.Type);
    out.write(',');
    member(indent + 2, "\"name\": ");
    string(n.Name);
    out.write(',');
    member(indent + 2, "\"start_line\": ");
    out.integer(n.StartLine);
    out.write(',');
    member(indent + 2, "\"end_line\": ");
    out.integer(n.EndLine);
    if (n.Children.empty()) {
      out.write('\n');
      out.blanks(indent);
      out.write('}');
    } else {
      out.write(',');
      member(indent + 2, "\"children\": [");
      levels.push_back({&n.Children, 0});
    }
  }
  out.write('\n');
}

}  // namespace ostrel::bridge
