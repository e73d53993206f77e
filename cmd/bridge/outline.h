// The declaration outline: which nodes of a syntax tree are declarations
// (functions, classes, types, ...) and how they nest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tree_sitter/api.h>

#include "cmd/bridge/commands.h"
#include "platform/file/output.h"

namespace ostrel::bridge {

// One declaration of the outline.
struct NodeInfo {
  std::string Type;  // kind, such as "function" or "class"
  std::string Name;  // as cut from the source, or "Unknown"
  std::int64_t StartLine = 0;  // 1-based
  std::int64_t EndLine = 0;
  std::vector<NodeInfo> Children;

  NodeInfo() = default;
  NodeInfo(std::string type, std::string name, std::int64_t start, std::int64_t end)
      : Type(std::move(type)), Name(std::move(name)), StartLine(start), EndLine(end) {}
  // Move only: a copy would recurse once per level of nesting.
  NodeInfo(const NodeInfo&) = delete;
  NodeInfo(NodeInfo&&) noexcept = default;
  NodeInfo& operator=(const NodeInfo&) = delete;
  NodeInfo& operator=(NodeInfo&&) noexcept = default;
  // Releases the children without recursing, so outlines of any depth go.
  ~NodeInfo();
};

// The declarations among the named children of `node`, in document order,
// under the rules of `languageKey` ("c", "cpp", "go", "javascript",
// "typescript", "python", "rust", "bash", "css", "php", "html"). `content`
// holds the bytes the tree was parsed from. Uses no recursion.
std::vector<NodeInfo> extractNodes(TSNode node, std::string_view content, std::string_view languageKey);

// Writes the outline as JSON indented by two blanks ("null" when empty) and a
// line feed, in pieces. All the memory it needs is allocated before its first
// byte is written; it stops early once `out` is closed. Uses no recursion.
void writeOutline(const std::vector<NodeInfo>& outline, file::Output& out);

}  // namespace ostrel::bridge
