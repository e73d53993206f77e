/*
 * Tests the Quarrix client against a fake provider that returns a canned answer and logs each
 * count it is asked for. The tests cover the default count, labelling of results, empty lists and
 * the failure text.
 */
#include "quarrix/quarrix.h"

#include <gtest/gtest.h>

#include <vector>

namespace ostrel::quarrix {
namespace {

using provider::Result;
using provider::Results;

// Returns its canned answer and records the counts it was asked for.
class FakeProvider : public provider::Provider {
 public:
  FakeProvider(std::vector<std::int64_t>* asked, Expected<Results> answer)
      : asked_(asked), answer_(std::move(answer)) {}
  provider::ProviderName Name() const override { return "fake"; }
  Expected<Results> Search(std::string_view, std::int64_t count) const override {
    asked_->push_back(count);
    return answer_;
  }

 private:
  // Owned by the test; each Search appends to it, so the test can check the counts in call order.
  std::vector<std::int64_t>* asked_;
  Expected<Results> answer_;
};

// Builds a client whose fake logs into `asked` and answers with an empty list unless told
// otherwise.
Quarrix client(std::vector<std::int64_t>* asked, Expected<Results> answer = Results{}) {
  return New(std::make_unique<FakeProvider>(asked, std::move(answer)));
}

TEST(Quarrix, CountDefaultsToTenAndPassesUnchecked) {
  std::vector<std::int64_t> asked;
  Quarrix c = client(&asked);
  EXPECT_TRUE(c.Search("q"));
  EXPECT_TRUE(c.Search("q", 3));
  EXPECT_TRUE(c.Search("q", 0));
  EXPECT_TRUE(c.Search("q", -1));
  // The first call gets the default 10; 3, 0 and -1 reach the provider as given.
  EXPECT_EQ(asked, (std::vector<std::int64_t>{10, 3, 0, -1}));
}

TEST(Quarrix, LabelsResultsWithTheProviderName) {
  std::vector<std::int64_t> asked;
  Results two{Result{"a", "", {}, ""}, Result{"b", "d", {}, ""}};
  auto got = client(&asked, two).Search("q");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "a");
  EXPECT_EQ((*got)[1].Title, "b");
  EXPECT_EQ((*got)[1].Description, "d");
  // Both entries carry the fake's Name(), which Quarrix::Search writes into each result.
  EXPECT_EQ((*got)[0].Provider, "fake");
  EXPECT_EQ((*got)[1].Provider, "fake");
}

TEST(Quarrix, EmptyListIsNoFailure) {
  std::vector<std::int64_t> asked;
  auto got = client(&asked).Search("q");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(Quarrix, ProviderFailureKeepsItsText) {
  std::vector<std::int64_t> asked;
  // The failure text holds escaped quotes and raw high bytes, and it must come back byte for byte
  // through Error::text().
  auto got = client(&asked, unexpected(std::string("Post \"x\": \xC3\xA9 \"odd\""))).Search("q");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Post \"x\": \xC3\xA9 \"odd\"");
}

}  // namespace
}  // namespace ostrel::quarrix
