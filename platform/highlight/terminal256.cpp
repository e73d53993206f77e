/*
 * Converts styles into 256-colour escape text and writes tokens with it. For each token type that
 * has an entry, EscapeTable resolves the entry with resolveEntry, inheriting fields from the
 * parent chain, and maps its colours to the nearest palette index. A second pass gives each type
 * without an entry the escape of its nearest ancestor, then of Text, then of Background.
 * Terminal256Formatter builds this table once and then wraps each line of a token's text in the
 * escape and a reset.
 */
#include "platform/highlight/terminal256.h"

#include <vector>

namespace ostrel::highlight {
namespace {

// Palette indices 0 to 15.
constexpr std::array<std::uint32_t, 16> kSystemColours{
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xc0c0c0,
    0x808080, 0xff0000, 0x00ff00, 0xffff00, 0x0000ff, 0xff00ff, 0x00ffff, 0xffffff,
};
// The six levels each channel takes in the 6x6x6 cube at indices 16 to 231.
constexpr std::array<int, 6> kCubeSteps{0, 95, 135, 175, 215, 255};

constexpr const char* kReset = "\x1b[0m";

int red(std::uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); }
int green(std::uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); }
int blue(std::uint32_t c) { return static_cast<int>(c & 0xFF); }

// Weighted squared RGB distance: the red weight rises and the blue weight falls as the mean red m
// grows. The integer divisions truncate. Example: 0xff0000 against 0x000000 gives m = 127 and (639
// * 65025) / 256 = 162308.
long distance(std::uint32_t a, std::uint32_t b) {
  const long m = (red(a) + red(b)) / 2;
  const long dr = red(a) - red(b), dg = green(a) - green(b), db = blue(a) - blue(b);
  return (512 + m) * dr * dr / 256 + 4 * dg * dg + (767 - m) * db * db / 256;
}

// Indices whose colour does not appear again at a higher index.
const std::vector<int>& candidates() {
  // Built once by comparing every index with every later one. A colour that appears twice keeps
  // only its higher index, so 0 gives way to 16 and 15 gives way to 231.
  static const std::vector<int> list = [] {
    std::vector<int> out;
    for (int i = 0; i < 256; ++i) {
      bool later = false;
      for (int j = i + 1; j < 256 && !later; ++j) later = paletteColour(j) == paletteColour(i);
      if (!later) out.push_back(i);
    }
    return out;
  }();
  return list;
}

// Sets the field only while it is still Unset, so the first link of the chain that sets a flag
// decides it.
void fill(Flag& field, Flag from) {
  if (field == Flag::Unset) field = from;
}

}  // namespace

// For the cube, index 209 gives i = 193, so r = steps[5] = 255, g = steps[193/6%6 = 2] = 135 and b
// = steps[1] = 95, which is 0xff875f. The greys run from 232 at 8 (0x080808) in steps of 10 up to
// 255 at 238 (0xeeeeee).
std::uint32_t paletteColour(int index) {
  if (index < 16) return kSystemColours[static_cast<std::size_t>(index)];
  if (index < 232) {
    const int i = index - 16;
    const auto r = static_cast<std::uint32_t>(kCubeSteps[static_cast<std::size_t>(i / 36)]);
    const auto g = static_cast<std::uint32_t>(kCubeSteps[static_cast<std::size_t>(i / 6 % 6)]);
    const auto b = static_cast<std::uint32_t>(kCubeSteps[static_cast<std::size_t>(i % 6)]);
    return r << 16 | g << 8 | b;
  }
  const auto v = static_cast<std::uint32_t>(8 + 10 * (index - 232));
  return v << 16 | v << 8 | v;
}

// Only a strictly smaller distance replaces the best. Because candidates ascend, a tie keeps the
// lower index.
int nearestPaletteIndex(std::uint32_t rgb) {
  int best = -1;
  long bestDistance = 0;
  for (int i : candidates()) {
    const long d = distance(rgb, paletteColour(i));
    if (best < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

// Starts from the type's own fields. Every field still unset is then filled from the first link in
// the chain that sets it.
StyleEntry resolveEntry(const Style& style, TokenType type) {
  StyleEntry e = style[type].value_or(StyleEntry{});
  // A noInherit entry and the page background use only their own fields.
  if (e.noInherit || type == TokenType::Background) return e;
  // Sub-category, category, plain text, background: the first that sets a field.
  std::array<TokenType, 4> chain{};
  std::size_t n = 0;
  // Climbs the parents until a type is its own parent. For LiteralStringChar, its ancestors come
  // first, so the colour of LiteralString wins over the colours of Text and Background.
  for (TokenType t = type; tokenTypeParent(t) != t;) {
    t = tokenTypeParent(t);
    chain[n++] = t;
  }
  // Text resolving itself does not list Text a second time.
  if (type != TokenType::Text) chain[n++] = TokenType::Text;
  // Background comes last, so its foreground is used only when no nearer link sets one.
  chain[n++] = TokenType::Background;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& from = style[chain[i]];
    if (!from) continue;
    if (!e.foreground) e.foreground = from->foreground;
    if (!e.background) e.background = from->background;
    fill(e.bold, from->bold);
    fill(e.italic, from->italic);
    fill(e.underline, from->underline);
  }
  return e;
}

EscapeTable::EscapeTable(const Style& chosen) {
  // The terminal's own background shows: the page background is dropped.
  Style style = chosen;
  // Dropping the page background and marking the entry noInherit means no escape ever contains a
  // 48;5 background for the page. The page foreground can still be inherited by other types.
  StyleEntry page = style[TokenType::Background].value_or(StyleEntry{});
  page.background.reset();
  page.noInherit = true;
  style[TokenType::Background] = page;

  std::array<std::optional<std::string>, kTokenTypeCount> own;
  for (std::size_t i = 0; i < kTokenTypeCount; ++i) {
    const auto type = static_cast<TokenType>(i);
    // Types without their own entry are skipped here and are filled in by the second pass below.
    if (!style[type]) continue;
    const StyleEntry e = resolveEntry(style, type);
    std::string esc;
    // The order bold, underline, italic, foreground, background is fixed, and the expected strings
    // in the tests depend on it.
    if (e.bold == Flag::Yes) esc += "\x1b[1m";
    if (e.underline == Flag::Yes) esc += "\x1b[4m";
    if (e.italic == Flag::Yes) esc += "\x1b[3m";
    if (e.foreground) esc += "\x1b[38;5;" + std::to_string(nearestPaletteIndex(*e.foreground)) + "m";
    if (e.background) esc += "\x1b[48;5;" + std::to_string(nearestPaletteIndex(*e.background)) + "m";
    own[i] = std::move(esc);
  }
  // A type without an entry takes the escape of the nearest type above it
  // that has one, then plain text's, then the background's.
  for (std::size_t i = 0; i < kTokenTypeCount; ++i) {
    auto type = static_cast<TokenType>(i);
    const std::optional<std::string>* found = &own[i];
    while (!*found && tokenTypeParent(type) != type) {
      type = tokenTypeParent(type);
      found = &own[static_cast<std::size_t>(type)];
    }
    if (!*found) found = &own[static_cast<std::size_t>(TokenType::Text)];
    if (!*found) found = &own[static_cast<std::size_t>(TokenType::Background)];
    escapes_[i] = **found;
  }
}

void Terminal256Formatter::write(TokenType type, std::string_view text) {
  const std::string& esc = table_[type];
  // An empty escape writes the text verbatim, line breaks included, with no reset.
  if (esc.empty()) {
    out_.write(text);
    return;
  }
  std::size_t start = 0;
  for (;;) {
    // Each line's content is wrapped in the escape and a reset, and the line break is written
    // after the reset, unstyled. A CR just before the LF stays outside the styled part, so
    // "a\r\nb" gives esc a reset CR LF esc b reset.
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) break;
    std::size_t partEnd = lf;
    if (partEnd > start && text[partEnd - 1] == '\r') --partEnd;
    out_.write(esc);
    out_.write(text.substr(start, partEnd - start));
    out_.write(kReset);
    out_.write(text.substr(partEnd, lf + 1 - partEnd));
    start = lf + 1;
  }
  // Text that ends in a line break leaves nothing here, so no empty escape and reset follows it.
  if (start < text.size()) {
    out_.write(esc);
    out_.write(text.substr(start));
    out_.write(kReset);
  }
}

}  // namespace ostrel::highlight
