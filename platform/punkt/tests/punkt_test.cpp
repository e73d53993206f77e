#include "platform/punkt/punkt.h"

#include <gtest/gtest.h>

TEST(Punkt, Smoke) {
  std::string err;
  auto s = ostrel::punkt::SentenceSplitter::create(err);
  ASSERT_TRUE(s) << err;
  EXPECT_EQ(s->split("Hi. There.").size(), 2u);
}
