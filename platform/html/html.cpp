#include "platform/html/html.h"

#include <gumbo.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

namespace ostrel::html {
namespace {

// Gumbo allocates many small blocks; a bump arena released in one go is both
// faster and free of Gumbo's recursive tree destruction. Gumbo allocates
// through it alone, so when memory runs out, std::bad_alloc unwinds through
// Gumbo's frames (built with unwind tables, holding nothing of their own) and
// the arena still releases every block.
class Arena {
 public:
  static void* allocate(void* self, size_t size) { return static_cast<Arena*>(self)->take(size); }
  static void release(void*, void*) {}
  void clear() {
    blocks_.clear();
    left_ = 0;
  }

 private:
  void* take(size_t size) {
    size = (size + 15) & ~size_t{15};
    if (size == 0) size = 16;
    if (size > left_) {
      size_t blockSize = std::max(size, next_);
      next_ = std::min<size_t>(next_ * 2, size_t{16} << 20);
      blocks_.emplace_back(new (std::align_val_t{16}) std::byte[blockSize]);
      cursor_ = blocks_.back().get();
      left_ = blockSize;
    }
    void* p = cursor_;
    cursor_ += size;
    left_ -= size;
    return p;
  }
  struct Free {
    void operator()(std::byte* p) const { ::operator delete[](p, std::align_val_t{16}); }
  };
  std::vector<std::unique_ptr<std::byte[], Free>> blocks_;
  std::byte* cursor_ = nullptr;
  size_t left_ = 0;
  size_t next_ = size_t{64} << 10;
};

bool isElement(const Node* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

bool isNoscript(const Node* n) {
  return isElement(n) && n->v.element.tag == GUMBO_TAG_NOSCRIPT &&
         n->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

bool inHead(const Node* n) {
  const Node* p = n->parent;
  return p != nullptr && isElement(p) && p->v.element.tag == GUMBO_TAG_HEAD;
}

const GumboVector* childrenOf(const Node* n) {
  if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
  if (isElement(n)) return &n->v.element.children;
  return nullptr;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where a "noscript" start tag's raw content ends with scripting on: at the
// next "</noscript" followed by a blank, "/" or ">", else at the end.
size_t rawTextEnd(std::string_view s, size_t from) {
  static constexpr std::string_view kEnd = "</noscript";
  for (size_t i = s.find('<', from); i != std::string_view::npos; i = s.find('<', i + 1)) {
    if (s.size() - i <= kEnd.size()) break;
    bool same = true;
    for (size_t k = 0; k < kEnd.size() && same; ++k) same = lower(s[i + k]) == kEnd[k];
    char after = s[i + kEnd.size()];
    if (same && std::strchr("\t\n\f\r />", after) != nullptr && after != '\0') return i;
  }
  return s.size();
}

// Pre-order walk over the nodes below `scope`: `enter` returns whether to
// descend into a node; `leave` follows the subtree of every node entered so.
template <class Enter, class Leave>
void walk(const Node* scope, Enter enter, Leave leave) {
  struct Frame {
    const Node* node;
    const GumboVector* children;
    unsigned index;
  };
  std::vector<Frame> stack;
  if (const GumboVector* c = childrenOf(scope)) stack.push_back({scope, c, 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.index == top.children->length) {
      const Node* done = top.node;
      stack.pop_back();
      if (!stack.empty()) leave(done);  // not the scope itself
      continue;
    }
    const Node* node = static_cast<const Node*>(top.children->data[top.index++]);
    if (!enter(node)) continue;
    if (const GumboVector* c = childrenOf(node); c != nullptr && c->length > 0)
      stack.push_back({node, c, 0});
    else
      leave(node);
  }
}

template <class Enter>
void walk(const Node* scope, Enter enter) {
  walk(scope, enter, [](const Node*) {});
}

std::string_view tagName(const Node* n) {
  if (n->v.element.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(n->v.element.tag);
  GumboStringPiece piece = n->v.element.original_tag;
  gumbo_tag_from_original_text(&piece);
  return {piece.data, piece.length};
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

bool hasClass(std::string_view list, std::string_view wanted) {
  for (size_t i = 0; i < list.size();) {
    if (isBlank(list[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < list.size() && !isBlank(list[end])) ++end;
    if (list.substr(i, end - i) == wanted) return true;
    i = end;
  }
  return false;
}

bool matches(const Node* n, const Selector::Compound& c) {
  if (!c.tag.empty()) {
    std::string_view name = tagName(n);
    if (name.size() != c.tag.size()) return false;
    for (size_t i = 0; i < name.size(); ++i)
      if (lower(name[i]) != c.tag[i]) return false;
  }
  const GumboVector* attrs = &n->v.element.attributes;
  if (!c.id.empty()) {
    const GumboAttribute* id = gumbo_get_attribute(attrs, "id");
    if (id == nullptr || c.id != id->value) return false;
  }
  if (!c.classes.empty()) {
    const GumboAttribute* cls = gumbo_get_attribute(attrs, "class");
    if (cls == nullptr) return false;
    for (const std::string& wanted : c.classes)
      if (!hasClass(cls->value, wanted)) return false;
  }
  return true;
}

std::string_view textOf(const Node* n) {
  switch (n->type) {
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_CDATA:
    case GUMBO_NODE_WHITESPACE:
      return n->v.text.text;
    default:
      return {};
  }
}

// A selector matched along the path from the document down. A node's state
// is the number of leading compounds that its ancestors match one below the
// other; taking the topmost match of each compound first finds the longest
// such chain, since every combinator is a descendant one. An element
// matches when the state above it covers all compounds but the last and it
// matches the last. Below a noscript, whose content is text, nothing matches.
class PathMatcher {
 public:
  explicit PathMatcher(const Selector& selector)
      : compounds_(selector.compounds()), last_(static_cast<unsigned>(compounds_.size() - 1)) {}

  // The state of the nodes just below `scope`.
  unsigned below(const Node* scope) const {
    std::vector<const Node*> path;
    for (const Node* n = scope; n != nullptr && isElement(n); n = n->parent) path.push_back(n);
    unsigned state = 0;
    for (auto it = path.rbegin(); it != path.rend(); ++it) state = next(*it, state);
    return state;
  }
  bool matches(const Node* element, unsigned state) const {
    return state == last_ && html::matches(element, compounds_[last_]);
  }
  // The state of the nodes just below `element`.
  unsigned next(const Node* element, unsigned state) const {
    if (state == kInert || isNoscript(element)) return kInert;
    return state < last_ && html::matches(element, compounds_[state]) ? state + 1 : state;
  }

 private:
  static constexpr unsigned kInert = ~0u;
  const std::vector<Selector::Compound>& compounds_;
  unsigned last_;
};

// Walks below `scope` in document order: element(node, matches) on entering
// each element, text(node) for each text node, leave(element) after each
// element's subtree.
template <class Element, class Text, class Leave>
void walkMatching(const Node* scope, const Selector& selector, Element element, Text text, Leave leave) {
  PathMatcher matcher(selector);
  std::vector<unsigned> states{matcher.below(scope)};
  walk(
      scope,
      [&](const Node* n) {
        if (!isElement(n)) {
          if (std::string_view t = textOf(n); !t.empty()) text(t);
          return false;
        }
        unsigned state = states.back();
        element(n, matcher.matches(n, state));
        states.push_back(matcher.next(n, state));
        return true;
      },
      [&](const Node* n) {
        states.pop_back();
        leave(n);
      });
}

bool isNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c >= 0x80;
}

}  // namespace

Selector::Selector(std::string_view text) {
  size_t i = 0;
  auto name = [&] {
    size_t start = i;
    while (i < text.size() && isNameChar(text[i])) ++i;
    if (i == start) throw std::invalid_argument("bad selector: " + std::string(text));
    return std::string(text.substr(start, i - start));
  };
  auto blank = [&] { return i < text.size() && std::strchr(" \t\n\f\r", text[i]) != nullptr && text[i]; };
  while (blank()) ++i;
  while (i < text.size()) {
    Compound c;
    if (isNameChar(text[i])) {
      c.tag = name();
      for (char& ch : c.tag) ch = lower(ch);
    } else if (text[i] == '*') {
      ++i;
    }
    while (i < text.size() && (text[i] == '#' || text[i] == '.')) {
      char kind = text[i++];
      if (kind == '#')
        c.id = name();
      else
        c.classes.push_back(name());
    }
    if (i < text.size() && !blank()) throw std::invalid_argument("bad selector: " + std::string(text));
    compounds_.push_back(std::move(c));
    while (blank()) ++i;
  }
  if (compounds_.empty()) throw std::invalid_argument("empty selector");
}

struct Document::Impl {
  std::string bytes;
  Arena arena;
  GumboOutput* output = nullptr;

  void escapeNoscripts(std::vector<std::pair<size_t, size_t>> tags);
  void rawHeadNoscripts();

  void parse() {
    arena.clear();
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Arena::allocate;
    options.deallocator = &Arena::release;
    options.userdata = &arena;
    options.max_errors = 0;  // parse errors are not needed
    output = gumbo_parse_with_options(&options, bytes.data(), bytes.size());
  }
};

Document::Document(std::string_view bytes) : impl_(std::make_unique<Impl>()) {
  impl_->bytes.assign(bytes);
  impl_->parse();
  // Gumbo parses with scripting off, where markup inside "noscript" builds
  // elements. With scripting on its content is raw text up to "</noscript".
  // Body noscripts are made so by escaping their content and parsing again;
  // head noscripts get their raw source as their only child.
  // A noscript that scripting-off markup nested in an earlier one may start
  // after that one's raw text ends, so the walk goes into noscripts too.
  std::vector<std::pair<size_t, size_t>> tags;  // start tag offset, length
  walk(impl_->output->document, [&](const Node* n) {
    if (!isElement(n)) return false;
    const GumboStringPiece& tag = n->v.element.original_tag;
    if (isNoscript(n) && tag.length > 0 && !inHead(n))
      tags.emplace_back(tag.data - impl_->bytes.data(), tag.length);
    return true;
  });
  if (!tags.empty()) {
    impl_->escapeNoscripts(std::move(tags));
    impl_->parse();
  }
  impl_->rawHeadNoscripts();
}

void Document::Impl::escapeNoscripts(std::vector<std::pair<size_t, size_t>> tags) {
  std::sort(tags.begin(), tags.end());
  const std::string& in = bytes;
  std::string out;
  out.reserve(in.size() + in.size() / 8);
  size_t done = 0;
  for (auto [start, length] : tags) {
    if (start < done) continue;  // inside an earlier noscript's raw text
    size_t begin = start + length;
    size_t end = rawTextEnd(in, begin);
    out.append(in, done, begin - done);
    for (size_t i = begin; i < end; ++i) {
      switch (in[i]) {
        case '<': out += "&lt;"; break;
        case '&': out += "&amp;"; break;
        case '\0': out += "\xEF\xBF\xBD"; break;
        default: out += in[i];
      }
    }
    done = end;
  }
  out.append(in, done);
  bytes = std::move(out);
}

void Document::Impl::rawHeadNoscripts() {
  std::vector<Node*> found;
  walk(output->document, [&](const Node* n) {
    if (!isElement(n)) return false;
    if (!isNoscript(n)) return n->v.element.tag == GUMBO_TAG_HTML || n->v.element.tag == GUMBO_TAG_HEAD;
    if (inHead(n) && n->v.element.original_tag.length > 0) found.push_back(const_cast<Node*>(n));
    return false;
  });
  for (Node* n : found) {
    const GumboStringPiece& tag = n->v.element.original_tag;
    size_t begin = tag.data - bytes.data() + tag.length;
    std::string_view raw = std::string_view(bytes).substr(begin, rawTextEnd(bytes, begin) - begin);
    std::string content;
    for (const char& c : raw) {
      if (c == '\0')
        content += "\xEF\xBF\xBD";
      else if (c != '\r')
        content += c;
      else if (&c == &raw.back() || (&c)[1] != '\n')
        content += '\n';
    }
    char* copy = static_cast<char*>(Arena::allocate(&arena, content.size() + 1));
    std::memcpy(copy, content.c_str(), content.size() + 1);
    auto* child = static_cast<Node*>(Arena::allocate(&arena, sizeof(Node)));
    std::memset(child, 0, sizeof(Node));
    child->type = GUMBO_NODE_TEXT;
    child->parent = n;
    child->v.text.text = copy;
    child->v.text.original_text = {raw.data(), raw.size()};
    auto** slot = static_cast<void**>(Arena::allocate(&arena, sizeof(void*)));
    slot[0] = child;
    n->v.element.children = GumboVector{slot, 1, 1};
  }
}

Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

const Node* Document::root() const { return impl_->output->document; }

std::vector<const Node*> select(const Node* scope, const Selector& selector) {
  std::vector<const Node*> found;
  walkMatching(
      scope, selector, [&](const Node* n, bool matches) { if (matches) found.push_back(n); },
      [](std::string_view) {}, [](const Node*) {});
  return found;
}

std::string text(const std::vector<const Node*>& elements) {
  std::string out;
  for (const Node* e : elements) {
    out += textOf(e);
    if (!isElement(e)) continue;
    walk(e, [&](const Node* n) {
      out += textOf(n);
      return isElement(n);
    });
  }
  return out;
}

SelectionsBelow::SelectionsBelow(const std::vector<const Node*>& scopes, const Selector& selector)
    : ranges_(scopes.size()) {
  if (scopes.empty()) return;
  const Node* root = scopes.front();
  while (root->parent != nullptr) root = root->parent;
  std::size_t next = 0;              // the next scope to meet, in document order
  std::vector<std::size_t> scopesOpen;   // around the walk
  std::vector<std::size_t> matchesOpen;  // around the walk
  walkMatching(
      root, selector,
      [&](const Node* n, bool matches) {
        if (matches) {  // below every open scope, not below itself
          matchesOpen.push_back(matches_.size());
          matches_.push_back({n, text_.size(), 0});
        }
        if (next < scopes.size() && scopes[next] == n) {
          ranges_[next].first = matches_.size();
          scopesOpen.push_back(next++);
        }
      },
      [&](std::string_view t) { text_ += t; },
      [&](const Node* n) {
        if (!scopesOpen.empty() && scopes[scopesOpen.back()] == n) {
          ranges_[scopesOpen.back()].second = matches_.size();
          scopesOpen.pop_back();
        }
        if (!matchesOpen.empty() && matches_[matchesOpen.back()].node == n) {
          Match& m = matches_[matchesOpen.back()];
          m.size = text_.size() - m.start;
          matchesOpen.pop_back();
        }
      });
  before_.resize(matches_.size() + 1, 0);
  for (std::size_t i = 0; i < matches_.size(); ++i) before_[i + 1] = before_[i] + matches_[i].size;
  nonEmpty_.resize(matches_.size() + 1, matches_.size());
  for (std::size_t i = matches_.size(); i-- > 0;) nonEmpty_[i] = matches_[i].size > 0 ? i : nonEmpty_[i + 1];
}

const Node* SelectionsBelow::first(std::size_t scope) const {
  auto [begin, end] = ranges_[scope];
  return begin < end ? matches_[begin].node : nullptr;
}

std::size_t SelectionsBelow::textSize(std::size_t scope) const {
  auto [begin, end] = ranges_[scope];
  return before_[end] - before_[begin];
}

std::string SelectionsBelow::text(std::size_t scope) const {
  auto [begin, end] = ranges_[scope];
  std::string out;
  out.reserve(textSize(scope));
  for (std::size_t i = nonEmpty_[begin]; i < end; i = nonEmpty_[i + 1])
    out.append(text_, matches_[i].start, matches_[i].size);
  return out;
}

std::string attr(const std::vector<const Node*>& elements, std::string_view name) {
  if (elements.empty() || !isElement(elements.front())) return {};
  const GumboAttribute* a = gumbo_get_attribute(&elements.front()->v.element.attributes, std::string(name).c_str());
  return a != nullptr ? a->value : std::string();
}

}  // namespace ostrel::html
