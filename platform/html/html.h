// HTML documents parsed by the HTML5 rules (Gumbo), with a small CSS selector
// matcher: compound selectors of type, #id and .class joined by descendant
// combinators.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;

namespace ostrel::html {

using Node = GumboInternalNode;

// A compiled selector such as "#links.results .result" or "form input".
class Selector {
 public:
  // Throws std::invalid_argument on a form outside the supported grammar.
  explicit Selector(std::string_view text);

  struct Compound {
    std::string tag;                   // lower case; empty for any element
    std::string id;                    // empty for none
    std::vector<std::string> classes;  // all must be present
  };
  const std::vector<Compound>& compounds() const { return compounds_; }

 private:
  std::vector<Compound> compounds_;  // left to right
};

// A parsed document. The bytes are taken as UTF-8 (invalid sequences become
// U+FFFD); "noscript" is treated as with scripting on: its content is text.
class Document {
 public:
  explicit Document(std::string_view bytes);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  const Node* root() const;  // the document node

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The elements below `scope` (never `scope` itself) that match, in document
// order, each once. Ancestor tests may match elements above `scope`. One
// pass over the subtree.
std::vector<const Node*> select(const Node* scope, const Selector& selector);

// For each of `scopes`, elements of one document in document order (as
// select returns them), the first element below it that matches, or null.
// One pass over the document, however the scopes nest.
std::vector<const Node*> selectFirst(const std::vector<const Node*>& scopes, const Selector& selector);

// The text nodes below each element, concatenated in order, untrimmed.
std::string text(const std::vector<const Node*>& elements);

// text(select(scope, selector)), measured before it is built: each match's
// text counts once per match, so nested matches can make it far larger than
// the page. Measuring is one pass over the subtree; building one pass over
// the outermost matches, then a copy for each match nested in them.
class SelectedText {
 public:
  SelectedText(const Node* scope, const Selector& selector);
  std::size_t size() const { return size_; }
  std::string build() const;

 private:
  struct Match {
    const Node* node;
    std::size_t start;  // the text below the scope before it
    std::size_t size;   // its own text
    std::size_t outer;  // the outermost match around it (itself when it is one)
  };
  std::vector<Match> matches_;  // in document order
  std::size_t size_ = 0;
};

// The first element's attribute, or the empty text when there is none.
std::string attr(const std::vector<const Node*>& elements, std::string_view name);

}  // namespace ostrel::html
