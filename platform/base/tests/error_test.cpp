/*
 * Checks the failure texts of error.h against the system messages for several errno values.
 */
#include "platform/base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace ostrel {
namespace {

TEST(SystemCause, FirstLetterLowerCased) {
  EXPECT_EQ(systemCause(ENOENT), "no such file or directory");
  EXPECT_EQ(systemCause(ENOMEM), "cannot allocate memory");
  EXPECT_EQ(systemCause(EISDIR), "is a directory");
  // An errno value with no assigned meaning still yields a text, lower-cased like the rest.
  EXPECT_EQ(systemCause(99999), "unknown error 99999");
}

TEST(PathError, OperationPathAndCause) {
  EXPECT_EQ(pathError("open", "models/a b/config.json", EACCES), "open models/a b/config.json: permission denied");
  // An empty path keeps both separators, giving "read : ..." rather than dropping the space.
  EXPECT_EQ(pathError("read", "", EISDIR), "read : is a directory");
}

}  // namespace
}  // namespace ostrel
