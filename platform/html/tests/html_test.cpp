#include "platform/html/html.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ostrel::html {
namespace {

std::vector<std::string> ids(const std::vector<const Node*>& nodes) {
  std::vector<std::string> out;
  for (const Node* n : nodes) out.push_back(attr({n}, "id"));
  return out;
}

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
  EXPECT_EQ(ids(doc, "#links.results .result"), (Ids{"r1", "r1x", "r2"}));
  EXPECT_EQ(ids(doc, ".result"), (Ids{"r1", "r1x", "r2", "r4", "r5"}));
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
  EXPECT_EQ(ids(select(navs[0], Selector("form input"))), (Ids{"i1", "i2"}));
  EXPECT_EQ(ids(select(navs[1], Selector("form input"))), Ids{});
  // The scope itself is never part of its own selection.
  EXPECT_EQ(ids(select(navs[0], Selector(".nav-link"))), Ids{});
}

TEST(Html, TextIsEveryTextNodeUntrimmed) {
  Document doc("<p class=t>\n  Fish &amp; <b>chips</b><!-- no --> &lt;3 \n</p><p class=t>caf\xC3\xA9</p>"
               "<p class=u>bad \xFF byte</p>");
  EXPECT_EQ(text(select(doc.root(), Selector(".t"))), "\n  Fish & chips <3 \ncaf\xC3\xA9");
  EXPECT_EQ(text(select(doc.root(), Selector(".u"))), "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(text({}), "");
}

TEST(Html, NestedMatchesCountTheirTextOncePerMatch) {
  Document doc("<div class=s>a<div class=s>b</div></div>");
  EXPECT_EQ(text(select(doc.root(), Selector(".s"))), "abb");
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
  EXPECT_EQ(ids(doc, ".result"), (Ids{"shown"}));
  EXPECT_EQ(text(select(doc.root(), Selector("noscript"))), R"(<div class="result" id=hidden>a &amp; b)");
  EXPECT_EQ(ids(doc, "#outer div"), (Ids{"shown"}));
}

TEST(Html, NoscriptInTheHeadKeepsItsRawSource) {
  Document doc("<html><head><noscript id=n><link rel=x><style>s</style></noscript></head>"
               "<body><p class=t>body</p></body>");
  EXPECT_EQ(text(select(doc.root(), Selector("#n"))), "<link rel=x><style>s</style>");
  EXPECT_EQ(ids(doc, "head link"), Ids{});
}

TEST(Html, NestedNoscriptEndsAtTheFirstEndTag) {
  Document doc("<body><noscript><noscript>a</noscript>b</noscript><p id=p>c</p>");
  EXPECT_EQ(text(select(doc.root(), Selector("body"))), "<noscript>abc");
  EXPECT_EQ(ids(doc, "p"), (Ids{"p"}));
}

TEST(Html, NonHtmlBodiesParse) {
  Document empty("");
  EXPECT_EQ(select(empty.root(), Selector("html head")).size(), 1u);
  EXPECT_EQ(select(empty.root(), Selector("html body")).size(), 1u);
  Document json(R"({"a": [1, 2]})");
  EXPECT_EQ(text(select(json.root(), Selector("body"))), R"({"a": [1, 2]})");
  EXPECT_TRUE(select(json.root(), Selector(".result")).empty());
}

TEST(Html, DeepNestingNeitherRecursesNorCrashes) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "<div>";
  deep += "<span class=x>deep</span>";
  Document doc(deep);
  auto found = select(doc.root(), Selector("div .x"));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(text(found), "deep");
}

TEST(Html, SelectorGrammar) {
  EXPECT_EQ(Selector("  form   input ").compounds().size(), 2u);
  for (const char* bad : {"", "  ", "a > b", "a,b", ".", "#", "a:hover", "[href]"})
    EXPECT_THROW(Selector{bad}, std::invalid_argument) << bad;
}

}  // namespace
}  // namespace ostrel::html
