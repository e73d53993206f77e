/*
 * Tests for the html module: the selector grammar, scoping and ancestor rules of select, text
 * concatenation, attr, and that SelectionsBelow gives per scope exactly what select and text give
 * for that scope alone. They also cover noscript handled as with scripting on, input that is not
 * HTML, and very deep nesting. Each test parses its own Document and checks results by the id
 * attributes of the matched elements.
 */
#include "platform/html/html.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrel::html {
namespace {

// Uses attr on a one-element vector to read each node's own id, in the order given; a node without
// an id yields an empty string.
std::vector<std::string> ids(const std::vector<const Node*>& nodes) {
  std::vector<std::string> out;
  for (const Node* n : nodes) out.push_back(attr({n}, "id"));
  return out;
}

// Selects from the document node, so every element of the document is a candidate.
std::vector<std::string> ids(const Document& doc, std::string_view selector) {
  return ids(select(doc.root(), Selector(selector)));
}

using Ids = std::vector<std::string>;

TEST(Html, CompoundAndDescendantSelectors) {
  Document doc(R"(<div id="links" class="results wide">
      <div id="r1" class="result"><div id="r1x" class="result"></div></div>
      <div id="r2" class="  other	result "></div>
      <div id="r3" class="results"></div>
    </div>
    <div id="links2" class="results"><div id="r4" class="result"></div></div>
    <div class="result" id="r5"></div>)");
  // r1x is nested inside r1 yet still appears once in its own place; r4 is left out because its
  // ancestor's id is links2, and r3 has class results, not result.
  EXPECT_EQ(ids(doc, "#links.results .result"), (Ids{"r1", "r1x", "r2"}));
  // Classes match whole tokens, so r2's attribute with tabs and extra spaces still holds result.
  EXPECT_EQ(ids(doc, ".result"), (Ids{"r1", "r1x", "r2", "r4", "r5"}));
  // #links itself has class results but is not returned, since no element above it has id links.
  EXPECT_EQ(ids(doc, "#links .results"), (Ids{"r3"}));
  EXPECT_EQ(ids(doc, "div#r2.other.result"), (Ids{"r2"}));
  EXPECT_EQ(ids(doc, "#LINKS .result"), Ids{});   // ids match exactly
  EXPECT_EQ(ids(doc, "DIV#r5"), (Ids{"r5"}));     // element names do not care for case
  EXPECT_EQ(ids(doc, "span"), Ids{});
}

TEST(Html, SelectionIsBelowTheScopeButAncestorsReachTheRoot) {
  Document doc(R"(<form id="f"><div class="nav-link" id="nav">
      <input id="i1" name="q"><div><input id="i2"></div>
    </div></form>
    <div class="nav-link" id="nav2"><input id="i3"></div>)");
  auto navs = select(doc.root(), Selector(".nav-link"));
  ASSERT_EQ(navs.size(), 2u);
  // navs[0] sits inside form f, so the form test is met above the scope; i2, one div deeper,
  // matches too.
  EXPECT_EQ(ids(select(navs[0], Selector("form input"))), (Ids{"i1", "i2"}));
  // navs[1] has no form ancestor, so its input does not match.
  EXPECT_EQ(ids(select(navs[1], Selector("form input"))), Ids{});
  // The scope itself is never part of its own selection.
  EXPECT_EQ(ids(select(navs[0], Selector(".nav-link"))), Ids{});
}

TEST(Html, TextIsEveryTextNodeUntrimmed) {
  Document doc("<p class=t>\n  Fish &amp; <b>chips</b><!-- no --> &lt;3 \n</p><p class=t>caf\xC3\xA9</p>"
               "<p class=u>bad \xFF byte</p>");
  // Entities are decoded, the comment is dropped, all whitespace is kept, and the two .t texts are
  // joined with no separator.
  EXPECT_EQ(text(select(doc.root(), Selector(".t"))), "\n  Fish & chips <3 \ncaf\xC3\xA9");
  // The invalid byte 0xFF becomes U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(text(select(doc.root(), Selector(".u"))), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(text({}), "");
}

TEST(Html, NestedMatchesCountTheirTextOncePerMatch) {
  Document doc("<div class=s>a<div class=s>b</div></div>");
  // The outer match gives "ab" and the inner one "b" again, so nested text repeats.
  EXPECT_EQ(text(select(doc.root(), Selector(".s"))), "abb");
}

TEST(Html, LongerSelectorsMatchAnyChainOfAncestors) {
  Document doc(R"(<div class=x id=top><div class=y><div class=x><p class=z id=p1></p></div></div>
      <div class=y><div class=x><p class=z id=p2></p></div></div></div>
    <div class=y><div class=x><div class=x><p class=z id=p3></p></div></div></div>
    <div class=x><div class=y><div class=y><span class=z id=p4></span></div></div><p class=z id=p5></p></div>)");
  // p3 fails: its .y has no .x above it. p5 fails: there is no .y between it and its .x.
  EXPECT_EQ(ids(doc, ".x .y .z"), (Ids{"p1", "p2", "p4"}));
  EXPECT_EQ(ids(doc, ".y .x .z"), (Ids{"p1", "p2", "p3"}));
  EXPECT_EQ(ids(doc, ".x .x .z"), (Ids{"p1", "p2", "p3"}));
  EXPECT_EQ(ids(doc, ".y .y .z"), (Ids{"p4"}));
  EXPECT_EQ(ids(doc, "div .x p.z"), (Ids{"p1", "p2", "p3"}));
  // Below a scope, ancestors above it still count, the scope included.
  auto top = select(doc.root(), Selector("#top"));
  ASSERT_EQ(top.size(), 1u);
  // Only p1 and p2 lie below #top; #top itself still serves as the .x ancestor.
  EXPECT_EQ(ids(select(top[0], Selector(".x .y .z"))), (Ids{"p1", "p2"}));
  auto inner = select(top[0], Selector(".y"));
  ASSERT_EQ(inner.size(), 2u);
  // inner[1] is the second .y of #top; the chain #top(.x), inner[1](.y), .x, p2 uses both
  // ancestors above and the scope itself.
  EXPECT_EQ(ids(select(inner[1], Selector(".x .y .x .z"))), (Ids{"p2"}));
}

TEST(Html, SelectionsBelowNestedScopes) {
  // r1 holds r2 and r3; r2 holds r4. Scopes are the .r elements in document order.
  Document doc(R"(<div class=r id=r1>
      <div class=r id=r2>a<div class=r id=r4>b<b id=b4>c</b></div>d<b id=b2>e<b id=b2x>f</b></b></div>
      <div class=r id=r3>g</div><b id=b1>h</b>
    </div>
    <div class=r id=r5><i><b id=b5a><b id=b5b></b></b></i></div>
    <b class=r id=r6>i</b><div class=r id=r7></div>)");
  auto scopes = select(doc.root(), Selector(".r"));
  // r4 comes before r3 because it lies inside r2, which precedes r3 in document order.
  ASSERT_EQ(ids(scopes), (Ids{"r1", "r2", "r4", "r3", "r5", "r6", "r7"}));
  SelectionsBelow below(scopes, Selector("b"));
  Ids first;
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < scopes.size(); ++i) {
    first.push_back(below.first(i) == nullptr ? "-" : attr({below.first(i)}, "id"));
    texts.push_back(below.text(i));
    EXPECT_EQ(below.textSize(i), texts.back().size()) << i;
    // The same as selecting below each scope alone.
    auto alone = select(scopes[i], Selector("b"));
    EXPECT_EQ(below.first(i), alone.empty() ? nullptr : alone.front()) << i;
    EXPECT_EQ(texts.back(), text(alone)) << i;
  }
  // r6 is a b itself, but a scope is never its own match; r3 and r7 hold none.
  EXPECT_EQ(first, (Ids{"b4", "b4", "b4", "-", "b5a", "-", "-"}));
  // For r1: b4 gives "c", b2 gives "ef" including its child b2x, b2x gives "f" again, b1 gives
  // "h". r5 has matches but none with text.
  EXPECT_EQ(texts, (std::vector<std::string>{"c" "ef" "f" "h", "c" "ef" "f", "c", "", "", "", ""}));
  // An empty scope list must construct without reading any scope.
  SelectionsBelow none({}, Selector("b"));
}

// The text of every match below a scope, in document order, nested matches
// counted once for each match around them.
TEST(Html, SelectionTextIsTheTextOfEveryMatch) {
  // Each case has a single #s scope; the expected text must come both from SelectionsBelow and
  // from text over select.
  struct Case {
    const char* html;
    const char* selector;
    const char* text;
  } cases[] = {
      {"<div id=s><p class=t>a<b class=t>b</b>c</p></div>", ".t", "abcb"},
      {"<div id=s><p class=t>a<b class=t>b<i class=t>c</i></b>d</p>e<p class=t>f</p></div>", ".t", "abcdbcc" "f"},
      {"<div id=s><p class=t></p>x<p class=t>y</p></div>", ".t", "y"},
      {"<div id=s>none</div>", ".t", ""},
      {"<div class=t><div id=s><span>1</span><p class=t><span>2<span>3</span></span></p></div></div>", ".t span",
       "1" "23" "3"},
      {"<div id=s><p class=t>a &amp; <!-- c -->\n b</p><noscript class=t><b>x</b></noscript></div>", ".t",
       "a & \n b" "<b>x</b>"},
      {"<p class=t>out</p><div id=s class=t>in<p class=t>deep</p></div><p class=t>after</p>", ".t", "deep"},
  };
  for (const Case& c : cases) {
    Document doc(c.html);
    auto scope = select(doc.root(), Selector("#s"));
    ASSERT_EQ(scope.size(), 1u) << c.html;
    SelectionsBelow below(scope, Selector(c.selector));
    // textSize must agree with the length of the text that text(0) builds.
    EXPECT_EQ(below.textSize(0), std::string_view(c.text).size()) << c.html;
    EXPECT_EQ(below.text(0), c.text) << c.html;
    EXPECT_EQ(text(select(scope[0], Selector(c.selector))), c.text) << c.html;
  }
}

TEST(Html, AttributeOfTheFirstElement) {
  Document doc(R"(<a id=a1 href="/one?x=1&amp;y=2" href="/dup">1</a><a id=a2 href="/two">2</a><a id=a3>3</a>)");
  auto links = select(doc.root(), Selector("a"));
  EXPECT_EQ(attr(links, "href"), "/one?x=1&y=2");
  EXPECT_EQ(attr({links[2]}, "href"), "");
  EXPECT_EQ(attr({}, "href"), "");
}

TEST(Html, NoscriptHoldsTextAsWithScriptingOn) {
  // Scripting off would build the inner div, keep the noscript open (the
  // "</noscript>" cannot close across it) and bury the result inside.
  Document doc(R"(<div id=outer><noscript id=n><div class="result" id=hidden>a &amp; b</noscript>)"
               R"(<div class="result" id=shown>x</div></div>)");
  // The div inside noscript is never built as an element, so only the later div matches.
  EXPECT_EQ(ids(doc, ".result"), (Ids{"shown"}));
  // The noscript's content is kept as raw source: the markup and "&amp;" are not decoded.
  EXPECT_EQ(text(select(doc.root(), Selector("noscript"))), R"(<div class="result" id=hidden>a &amp; b)");
  EXPECT_EQ(ids(doc, "#outer div"), (Ids{"shown"}));
}

TEST(Html, NoscriptInTheHeadKeepsItsRawSource) {
  Document doc("<html><head><noscript id=n><link rel=x><style>s</style></noscript></head>"
               "<body><p class=t>body</p></body>");
  // In the head, the noscript content is also one raw text, not link and style elements.
  EXPECT_EQ(text(select(doc.root(), Selector("#n"))), "<link rel=x><style>s</style>");
  // No link element exists in the head.
  EXPECT_EQ(ids(doc, "head link"), Ids{});
}

TEST(Html, NestedNoscriptEndsAtTheFirstEndTag) {
  Document doc("<body><noscript><noscript>a</noscript>b</noscript><p id=p>c</p>");
  // The inner "<noscript>" is text, the first end tag closes the outer one, and the stray second
  // end tag is dropped, leaving "b" and "c" as body text.
  EXPECT_EQ(text(select(doc.root(), Selector("body"))), "<noscript>abc");
  EXPECT_EQ(ids(doc, "p"), (Ids{"p"}));
}

TEST(Html, NoscriptThatScriptingOffWouldNestInAnEarlierOne) {
  // Scripting off nests the second noscript in the first, which with
  // scripting on ended at the first "</noscript>".
  Document doc("<body><noscript><noscript></noscript><noscript class=r><a class=s>&amp;</a></noscript>"
               "<p id=p>x</p>");
  // The a inside the second noscript is text only, so nothing has class s.
  EXPECT_EQ(ids(doc, ".s"), Ids{});
  EXPECT_EQ(text(select(doc.root(), Selector(".r"))), "<a class=s>&amp;</a>");
  auto r = select(doc.root(), Selector(".r"));
  ASSERT_EQ(r.size(), 1u);
  // With no .s elements below r, the combined text is empty.
  EXPECT_EQ(SelectionsBelow(r, Selector(".s")).text(0), "");
  // The body text joins the first noscript's "<noscript>", the second noscript's raw content, and
  // the p's "x".
  EXPECT_EQ(text(select(doc.root(), Selector("body"))), "<noscript><a class=s>&amp;</a>x");
  EXPECT_EQ(ids(doc, "body p"), (Ids{"p"}));
}

TEST(Html, NonHtmlBodiesParse) {
  Document empty("");
  // Even empty input yields html, head and body elements.
  EXPECT_EQ(select(empty.root(), Selector("html head")).size(), 1u);
  EXPECT_EQ(select(empty.root(), Selector("html body")).size(), 1u);
  Document json(R"({"a": [1, 2]})");
  // Non-HTML input ends up as body text, unchanged.
  EXPECT_EQ(text(select(json.root(), Selector("body"))), R"({"a": [1, 2]})");
  EXPECT_TRUE(select(json.root(), Selector(".result")).empty());
}

TEST(Html, DeepNestingNeitherRecursesNorCrashes) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  deep += "<span class=x>deep</span>";
  Document doc(deep);
  // The span lies under 10000 nested divs, so select must not fail at that depth.
  auto found = select(doc.root(), Selector("div .x"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(text(found), "deep");
}

TEST(Html, SelectorGrammar) {
  // Leading, trailing and repeated spaces are ignored, leaving two compounds.
  EXPECT_EQ(Selector("  form   input ").compounds().size(), 2u);
  // Empty or blank text, child combinators, selector lists, bare "." or "#", pseudo-classes and
  // attribute tests are all rejected.
  for (const char* bad : {"", "  ", "a > b", "a,b", ".", "#", "a:hover", "[href]"})
    EXPECT_THROW(Selector{bad}, std::invalid_argument) << bad;
}

}  // namespace
}  // namespace ostrel::html
