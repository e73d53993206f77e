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

// The text nodes below each element, concatenated in order, untrimmed.
std::string text(const std::vector<const Node*>& elements);

// The selections below each of several scopes at once: for each scope, the
// first element below it that matches, and the text of all of them, as
// select and text give them. Scopes are elements of one document in document
// order, as select returns them, and may nest. One pass over the document
// finds everything; each match's text is a piece of the document's text, so
// a text is measured without being built, and building one costs its size.
class SelectionsBelow {
 public:
  SelectionsBelow(const std::vector<const Node*>& scopes, const Selector& selector);
  const Node* first(std::size_t scope) const;  // null when none matches
  std::size_t textSize(std::size_t scope) const;
  std::string text(std::size_t scope) const;

 private:
  struct Match {
    const Node* node;
    std::size_t start;  // where its text begins in text_
    std::size_t size;   // of its text
  };
  std::string text_;                 // every text node of the document, in order
  std::vector<Match> matches_;       // in document order
  std::vector<std::size_t> before_;  // the size of the texts of the matches before each
  std::vector<std::size_t> nonEmpty_;  // from each match on, the first with text
  std::vector<std::pair<std::size_t, std::size_t>> ranges_;  // each scope's matches
};

// The first element's attribute, or the empty text when there is none.
std::string attr(const std::vector<const Node*>& elements, std::string_view name);

}  // namespace ostrel::html
