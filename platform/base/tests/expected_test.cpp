/*
 * Exercises Expected through two small steps: half fails on odd numbers, and even hands half's
 * failure on as an Expected<void>. The tests check which side each result holds, and that
 * move-only values and errors leave through the rvalue accessors.
 */
#include "platform/base/expected.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ostrel {
namespace {

Expected<int> half(int n) {
  if (n % 2 != 0) return unexpected("odd: " + std::to_string(n));
  return n / 2;
}

Expected<void> even(int n) {
  // The failure text moves on unchanged, so even(3) fails with "odd: 3" just as half(7) fails with
  // "odd: 7".
  if (auto h = half(n); !h) return unexpected(std::move(h).error());
  return {};
}

TEST(Expected, HoldsTheValueOrTheFailure) {
  const auto ok = half(8);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 4);
  const auto failed = half(7);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "odd: 7");
}

TEST(Expected, VoidIsSuccessUnlessAFailureIsGiven) {
  EXPECT_TRUE(Expected<void>());
  EXPECT_TRUE(even(2));
  const auto failed = even(3);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "odd: 3");
}

TEST(Expected, MovesItsContentsOut) {
  Expected<std::unique_ptr<int>> owned(std::make_unique<int>(5));
  std::unique_ptr<int> taken = std::move(owned).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);

  struct Failure {
    std::unique_ptr<std::string> text;
  };
  // A move-only error type checks that error() on an rvalue moves the failure out instead of
  // copying it.
  Expected<int, Failure> failed = unexpected(Failure{std::make_unique<std::string>("gone")});
  Failure f = std::move(failed).error();
  EXPECT_EQ(*f.text, "gone");
  Expected<void, Failure> failedVoid = unexpected(Failure{std::make_unique<std::string>("void")});
  EXPECT_EQ(*std::move(failedVoid).error().text, "void");
}

}  // namespace
}  // namespace ostrel
