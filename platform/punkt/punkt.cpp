#include "platform/punkt/punkt.h"

#include <utf8proc.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/text/utf8.h"

// The trained English parameters, embedded at build time (english_data.cpp).
extern const unsigned char ostrelPunktEnglish[];
extern const std::size_t ostrelPunktEnglishSize;

namespace ostrel::punkt {

namespace {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
using StringMap = std::unordered_map<std::string, int, StringHash, std::equal_to<>>;

// Orthographic context flags: where a word type was seen with an upper- or
// lower-case first letter (sentence-initial, sentence-internal, unknown).
constexpr int kBegUc = 1 << 1, kMidUc = 1 << 2, kUnkUc = 1 << 3;
constexpr int kBegLc = 1 << 4, kMidLc = 1 << 5, kUnkLc = 1 << 6;
constexpr int kUc = kBegUc | kMidUc | kUnkUc;
constexpr int kLc = kBegLc | kMidLc | kUnkLc;

constexpr std::string_view kNumberType = "##number##";

}  // namespace

struct Parameters {
  StringSet abbrevs;       // abbreviation types, without their final period
  StringSet collocations;  // "first\nsecond": the two types around a period
  StringSet starters;      // frequent sentence starters
  StringMap ortho;         // type -> orthographic context flags

  bool isCollocation(std::string_view first, std::string_view second) const {
    std::string key;
    key.reserve(first.size() + 1 + second.size());
    key.append(first).append(1, '\n').append(second);  // no token holds "\n"
    return collocations.contains(key);
  }
  int orthoContext(std::string_view type) const {
    auto it = ortho.find(type);
    return it == ortho.end() ? 0 : it->second;
  }
};

namespace {

// ---- Characters -----------------------------------------------------------

struct Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};

// The character at byte `i` (< s.size()); an invalid byte is a character of
// its own that is neither space, letter, digit nor cased.
Char charAt(std::string_view s, std::size_t i) {
  const text::Utf8Char c = text::decodeUtf8(s.substr(i));
  if (c.size == 0) return {0xFFFD, 1, false};
  return {c.code, c.size, true};
}

// White space as Python's str.isspace() (and so the regex class \s) has it.
bool isSpace(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool isSpaceAt(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return isSpace(b);
  Char c = charAt(s, i);
  return c.valid && isSpace(c.cp);
}

// ASCII white space only (Python's string.whitespace).
bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

utf8proc_category_t category(const Char& c) {
  return c.valid ? utf8proc_category(static_cast<utf8proc_int32_t>(c.cp)) : UTF8PROC_CATEGORY_CN;
}

bool isDecimal(const Char& c) {
  if (c.cp < 0x80) return c.cp >= '0' && c.cp <= '9';
  return category(c) == UTF8PROC_CATEGORY_ND;
}

// A word character that is not a decimal digit (the regex class [^\W\d]).
bool isLetterLike(const Char& c) {
  if (c.cp < 0x80) return (c.cp >= 'a' && c.cp <= 'z') || (c.cp >= 'A' && c.cp <= 'Z') || c.cp == '_';
  switch (category(c)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

// Letters with the Unicode Other_Lowercase property that have no case mapping.
bool isOtherLowercase(char32_t c) {
  static constexpr std::pair<char32_t, char32_t> ranges[] = {
      {0xAA, 0xAA},     {0xBA, 0xBA},     {0x2B0, 0x2B8},   {0x2C0, 0x2C1},   {0x2E0, 0x2E4},
      {0x37A, 0x37A},   {0x1D2C, 0x1D6A}, {0x1D78, 0x1D78}, {0x1D9B, 0x1DBF}, {0x2071, 0x2071},
      {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2C7C, 0x2C7D}, {0xA69C, 0xA69D}, {0xA770, 0xA770},
      {0xA7F8, 0xA7F9}, {0xAB5C, 0xAB5F}};
  for (auto [lo, hi] : ranges)
    if (c >= lo && c <= hi) return true;
  return false;
}

bool isUpper(const Char& c) {
  if (c.cp < 0x80) return c.cp >= 'A' && c.cp <= 'Z';
  if (!c.valid) return false;
  auto cp = static_cast<utf8proc_int32_t>(c.cp);
  return category(c) == UTF8PROC_CATEGORY_LU || utf8proc_isupper(cp);
}

bool isLower(const Char& c) {
  if (c.cp < 0x80) return c.cp >= 'a' && c.cp <= 'z';
  if (!c.valid) return false;
  auto cp = static_cast<utf8proc_int32_t>(c.cp);
  return category(c) == UTF8PROC_CATEGORY_LL || utf8proc_islower(cp) || isOtherLowercase(c.cp);
}

// Lower-cases by the Unicode case mapping; invalid bytes are kept as they are.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Char c = charAt(s, i);
    if (c.cp < 0x80) {
      char b = s[i];
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
    } else if (!c.valid) {
      out.push_back(s[i]);
    } else if (c.cp == 0x130) {
      out.append("i\xCC\x87");  // the one full mapping longer than a character
    } else {
      utf8proc_uint8_t buf[4];
      auto n = utf8proc_encode_char(utf8proc_tolower(static_cast<utf8proc_int32_t>(c.cp)), buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
    }
    i += c.len;
  }
  return out;
}

// ---- Word tokens ----------------------------------------------------------

// Characters that cannot start a word.
bool isNonWordStart(char c) {
  return std::string_view("(\"`{[:;&#*@)}]-,").find(c) != std::string_view::npos;
}

// Punctuation that ends a word, and that may follow a sentence end.
bool isNonWord(char c) { return std::string_view(")\";}]*:@'({[!?").find(c) != std::string_view::npos; }

// Length of the multi-character punctuation at `i` ("--", "..", ". . ."), or 0.
std::size_t multiCharLength(std::string_view s, std::size_t i) {
  auto at = [&](std::size_t k) { return k < s.size() ? s[k] : '\0'; };
  if ((at(i) == '-' || at(i) == '.') && at(i + 1) == at(i)) {
    std::size_t k = i + 2;
    while (at(k) == s[i]) ++k;
    return k - i;
  }
  // Periods each followed by one space, at least two such pairs, then a period.
  std::size_t k = i, pairs = 0, prev = i;
  while (at(k) == '.' && k + 1 < s.size() && isSpaceAt(s, k + 1)) {
    prev = k;
    k += 1 + charAt(s, k + 1).len;
    ++pairs;
  }
  if (pairs >= 2 && at(k) == '.') return k + 1 - i;
  if (pairs >= 3) return prev + 1 - i;  // the last pair gives back its period
  return 0;
}

// Whether a word that has reached byte `i` of the line ends there.
bool wordEndsAt(std::string_view line, std::size_t i) {
  if (i == line.size() || isSpaceAt(line, i) || isNonWord(line[i]) || multiCharLength(line, i) > 0) return true;
  if (line[i] != ',') return false;
  std::size_t j = i + 1;
  return j == line.size() || isSpaceAt(line, j) || isNonWord(line[j]) || multiCharLength(line, j) > 0;
}

struct Token {
  std::string_view tok;
  std::string type;  // lower-cased; numbers become "##number##"
  bool periodFinal = false;
  bool sentbreak = false;
  bool abbr = false;
  bool ellipsis = false;

  std::string_view typeNoPeriod() const {
    std::string_view t = type;
    return t.size() > 1 && t.back() == '.' ? t.substr(0, t.size() - 1) : t;
  }
  std::string_view typeNoSentPeriod() const { return sentbreak ? typeNoPeriod() : std::string_view(type); }
  bool firstUpper() const { return isUpper(charAt(tok, 0)); }
  bool firstLower() const { return isLower(charAt(tok, 0)); }
  bool isInitial() const {
    Char c = charAt(tok, 0);
    return tok.size() == c.len + 1 && tok.back() == '.' && isLetterLike(c);
  }
};

// -?[.,]?\d[\d,.-]*\.?  as a whole token.
bool isNumeric(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && (t[i] == '.' || t[i] == ',')) ++i;
  if (i == t.size()) return false;
  Char c = charAt(t, i);
  if (!isDecimal(c)) return false;
  for (i += c.len; i < t.size(); i += c.len) {
    c = charAt(t, i);
    if (!isDecimal(c) && c.cp != ',' && c.cp != '.' && c.cp != '-') return false;
  }
  return true;
}

Token makeToken(std::string_view tok) {
  Token t;
  t.tok = tok;
  t.type = isNumeric(tok) ? std::string(kNumberType) : lower(tok);
  t.periodFinal = tok.back() == '.';
  return t;
}

// Appends the word tokens of one line (no "\n" inside).
void tokenizeLine(std::string_view line, std::vector<Token>& out) {
  for (std::size_t i = 0; i < line.size();) {
    Char c = charAt(line, i);
    if (c.valid && isSpace(c.cp)) {
      i += c.len;
      continue;
    }
    std::size_t end = i + c.len;
    if (std::size_t n = multiCharLength(line, i)) {
      end = i + n;
    } else if (!(c.cp < 0x80 && isNonWordStart(line[i]))) {
      while (!wordEndsAt(line, end)) end += charAt(line, end).len;
    }
    out.push_back(makeToken(line.substr(i, end - i)));
    i = end;
  }
}

// The tokens of a text, line by line; blank lines give none.
void tokenizeWords(std::string_view text, std::vector<Token>& out) {
  out.clear();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    tokenizeLine(text.substr(start, nl - start), out);
    start = nl + 1;
  }
}

// ---- Annotation -----------------------------------------------------------

enum class Starter { No, Yes, Unknown };

class Annotator {
 public:
  explicit Annotator(const Parameters& p) : p_(p) {}

  // Whether `context` holds a sentence break followed by another token.
  bool containsBreak(std::string_view context) {
    tokenizeWords(context, tokens_);
    for (Token& t : tokens_) firstPass(t);
    for (std::size_t i = 0; i + 1 < tokens_.size(); ++i) {
      secondPass(tokens_[i], tokens_[i + 1]);
      if (tokens_[i].sentbreak) return true;
    }
    return false;
  }

 private:
  bool isAbbrev(std::string_view type) const { return p_.abbrevs.contains(type); }

  // Sentence-end marks, ellipses and abbreviations, token by token.
  void firstPass(Token& t) const {
    std::string_view tok = t.tok;
    if (tok == "." || tok == "?" || tok == "!") {
      t.sentbreak = true;
    } else if (tok.size() >= 2 && tok.find_first_not_of('.') == std::string_view::npos) {
      t.ellipsis = true;
    } else if (t.periodFinal && !tok.ends_with("..")) {
      std::string word = lower(tok.substr(0, tok.size() - 1));
      std::string_view last = word;
      if (auto dash = last.rfind('-'); dash != std::string_view::npos) last.remove_prefix(dash + 1);
      if (isAbbrev(word) || isAbbrev(last))
        t.abbr = true;
      else
        t.sentbreak = true;
    }
  }

  // Whether `t` starts a sentence, judged by how its type is capitalised.
  Starter orthoHeuristic(const Token& t) const {
    if (std::string_view(";:,.!?").find(t.tok) != std::string_view::npos) return Starter::No;
    int ctx = p_.orthoContext(t.typeNoSentPeriod());
    if (t.firstUpper() && (ctx & kLc) && !(ctx & kMidUc)) return Starter::Yes;
    if (t.firstLower() && ((ctx & kUc) || !(ctx & kBegLc))) return Starter::No;
    return Starter::Unknown;
  }

  // Revises the decision on `t` (ending in a period) by the token after it.
  void secondPass(Token& t, const Token& next) const {
    if (!t.periodFinal) return;
    std::string_view type = t.typeNoPeriod();
    std::string_view nextType = next.typeNoSentPeriod();
    bool initial = t.isInitial();

    if (p_.isCollocation(type, nextType)) {
      t.sentbreak = false;
      t.abbr = true;
      return;
    }
    if ((t.abbr || t.ellipsis) && !initial) {
      if (orthoHeuristic(next) == Starter::Yes) {
        t.sentbreak = true;
        return;
      }
      if (next.firstUpper() && p_.starters.contains(nextType)) {
        t.sentbreak = true;
        return;
      }
    }
    if (initial || type == kNumberType) {
      Starter s = orthoHeuristic(next);
      if (s == Starter::No) {
        t.sentbreak = false;
        t.abbr = true;
        return;
      }
      if (s == Starter::Unknown && initial && next.firstUpper() && !(p_.orthoContext(nextType) & kLc)) {
        t.sentbreak = false;
        t.abbr = true;
      }
    }
  }

  const Parameters& p_;
  std::vector<Token> tokens_;
};

// ---- Slicing --------------------------------------------------------------

struct Span {
  std::size_t start, end;
};

// A possible sentence end: the mark at `pos`, then either punctuation or
// white space and the next token (starting at `nextTok`, else npos).
struct EndMatch {
  std::size_t pos, afterEnd, nextTok;
};

constexpr std::size_t npos = std::string_view::npos;

bool matchEnd(std::string_view text, std::size_t i, EndMatch& m) {
  std::size_t j = i + 1;
  if (j < text.size() && isNonWord(text[j])) {
    m = {i, j + 1, npos};
    return true;
  }
  std::size_t k = j;
  while (k < text.size() && isSpaceAt(text, k)) k += charAt(text, k).len;
  if (k == j || k == text.size()) return false;
  std::size_t e = k;
  while (e < text.size() && !isSpaceAt(text, e)) e += charAt(text, e).len;
  m = {i, e, k};
  return true;
}

// The realignment pattern ["')\]}]+?(?:\s+|(?=--)|$) at the start of `s`:
// the length of its closing marks and of the whole match, or false.
bool matchClosing(std::string_view s, std::size_t& marks, std::size_t& whole) {
  auto closing = [](char c) { return std::string_view("\"')]}").find(c) != std::string_view::npos; };
  std::size_t k = 0;
  while (k < s.size() && closing(s[k])) {
    ++k;
    if (k == s.size() || s.substr(k, 2) == "--") {
      marks = whole = k;
      return true;
    }
    if (isSpaceAt(s, k)) {
      marks = whole = k;
      while (whole < s.size() && isSpaceAt(s, whole)) whole += charAt(s, whole).len;
      return true;
    }
  }
  return false;
}

std::size_t rstripLength(std::string_view text) {
  std::size_t n = text.size();
  while (n > 0) {
    std::size_t b = n - 1;  // back up to the start of the last character
    while (b > 0 && n - b < 4 && (static_cast<unsigned char>(text[b]) & 0xC0) == 0x80) --b;
    Char c = charAt(text, b);
    if (b + c.len != n) b = n - 1, c = {0xFFFD, 1, false};
    if (!c.valid || !isSpace(c.cp)) break;
    n = b;
  }
  return n;
}

// Reads the parameter JSON straight into the tables: an object of four
// sections, each an object of type -> count.
class ParameterReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ParameterReader(Parameters& p) : p_(p) { p_.ortho.reserve(1 << 15); }

  const std::string& error() const { return error_; }
  // Whether every section was read; fails with the first one missing.
  Expected<void> complete() const {
    for (std::size_t i = 0; i < std::size(kSections); ++i)
      if (!seen_[i]) return unexpected(std::string("missing object \"") + kSections[i] + "\"");
    return {};
  }

  bool start_object(std::size_t) override {
    if (depth_ >= 2) return fail("nested value under \"" + key_ + "\"");
    if (depth_ == 1 && section_ >= 0) seen_[section_] = true;
    ++depth_;
    return true;
  }
  bool end_object() override {
    if (depth_-- == 2) section_ = -1;
    return true;
  }
  bool key(string_t& k) override {  // the key of the value that follows
    if (depth_ == 1) {
      section_ = -1;
      for (std::size_t i = 0; i < std::size(kSections); ++i)
        if (k == kSections[i]) section_ = static_cast<int>(i);
    }
    key_ = std::move(k);
    return true;
  }
  bool number_integer(number_integer_t v) override { return value(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return value(v > 0x7fffffffu ? -1 : static_cast<number_integer_t>(v));
  }
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t&) override { return other(); }
  bool binary(binary_t&) override { return other(); }
  bool start_array(std::size_t) override { return other(); }
  bool end_array() override { return other(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

 private:
  static constexpr const char* kSections[] = {"AbbrevTypes", "Collocations", "SentStarters", "OrthoContext"};

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  bool other() {
    if (depth_ == 0) return fail("not a JSON object");
    return fail("\"" + key_ + (depth_ == 1 ? "\" is not an object" : "\" is not an integer count"));
  }

  bool value(number_integer_t v) {
    if (depth_ != 2) return other();
    if (v < 0 || v > 0x7fffffff) return fail("count of \"" + key_ + "\" out of range");
    switch (section_) {
      case 0: p_.abbrevs.insert(std::move(key_)); break;
      case 1: {
        auto comma = key_.find(',');
        if (comma == std::string::npos) return fail("collocation \"" + key_ + "\" is not a pair");
        p_.collocations.insert(key_.substr(0, comma) + '\n' + key_.substr(comma + 1));
        break;
      }
      case 2: p_.starters.insert(std::move(key_)); break;
      case 3: p_.ortho.emplace(std::move(key_), static_cast<int>(v)); break;
      default: break;  // a section that is not used
    }
    return true;
  }

  Parameters& p_;
  int depth_ = 0;
  int section_ = -1;
  bool seen_[4] = {};
  std::string key_;
  std::string error_;
};

}  // namespace

SentenceSplitter::SentenceSplitter(std::shared_ptr<const Parameters> params) : params_(std::move(params)) {}

Expected<SentenceSplitter> SentenceSplitter::fromJson(std::string_view json) {
  auto params = std::make_shared<Parameters>();
  ParameterReader reader(*params);
  if (!nlohmann::json::sax_parse(json, &reader)) return unexpected("punkt parameters: " + reader.error());
  if (auto complete = reader.complete(); !complete) return unexpected("punkt parameters: " + complete.error());
  for (const char* extra : {"sgt", "gov", "no"}) params->abbrevs.insert(extra);
  return SentenceSplitter(std::move(params));
}

Expected<SentenceSplitter> SentenceSplitter::create() {
  return fromJson({reinterpret_cast<const char*>(ostrelPunktEnglish), ostrelPunktEnglishSize});
}

std::vector<Sentence> SentenceSplitter::split(std::string_view text) const {
  std::vector<Sentence> out;
  if (text.empty()) return out;
  Annotator annotator(*params_);

  // Sentence spans as the Punkt tokenizer cuts them (no surrounding space).
  std::vector<Span> spans;
  std::size_t lastBreak = 0;
  auto consider = [&](const EndMatch& m, std::size_t wordStart) {
    if (annotator.containsBreak(text.substr(wordStart, m.afterEnd - wordStart))) {
      spans.push_back({lastBreak, m.pos + 1});
      lastBreak = m.nextTok != npos ? m.nextTok : m.pos + 1;
    }
  };
  // Each possible end is judged with the word before it (back to the last
  // ASCII space) and what follows; an end whose word runs on into the next
  // one's is judged together with it.
  bool havePrev = false;
  EndMatch prev{};
  std::size_t prevStart = 0, prevStop = 0;
  for (std::size_t i = text.find_first_of(".?!"); i != npos; i = text.find_first_of(".?!", i + 1)) {
    EndMatch m;
    if (!matchEnd(text, i, m)) continue;
    std::size_t wordStart = prevStart;
    for (std::size_t k = i; k > prevStop + 1;) {
      if (isAsciiSpace(text[--k])) {
        wordStart = k + 1;
        break;
      }
    }
    if (havePrev && prevStop <= wordStart) consider(prev, prevStart);
    havePrev = true;
    prev = m;
    prevStart = wordStart;
    prevStop = i;
  }
  if (havePrev) consider(prev, prevStart);
  spans.push_back({lastBreak, rstripLength(text)});

  // Closing quotes and brackets after a break go with the earlier sentence.
  std::vector<std::size_t> ends;
  std::size_t shift = 0;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    Span s{spans[i].start + shift, spans[i].end};
    if (i + 1 == spans.size()) {
      if (s.start < s.end) ends.push_back(s.end);
      break;
    }
    const Span& next = spans[i + 1];
    std::size_t marks = 0, whole = 0;
    std::string_view nextText = text.substr(next.start, next.end > next.start ? next.end - next.start : 0);
    if (matchClosing(nextText, marks, whole)) {
      ends.push_back(next.start + marks);
      shift = whole;
    } else {
      shift = 0;
      if (s.start < s.end) ends.push_back(s.end);
    }
  }

  // Pieces run from one sentence's end to the next, the last to the text's end.
  std::size_t start = 0;
  for (std::size_t k = 0; k + 1 < ends.size(); ++k) {
    if (ends[k] <= start || ends[k] >= text.size()) continue;
    out.push_back({start, ends[k], text.substr(start, ends[k] - start)});
    start = ends[k];
  }
  out.push_back({start, text.size(), text.substr(start)});
  return out;
}

}  // namespace ostrel::punkt
