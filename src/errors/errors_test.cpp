/*
 * Checks the error texts, that wrapping loses neither kind nor structure, and that the macros pass
 * a failure up unchanged.
 */
#include "errors/errors.h"

#include <gtest/gtest.h>

namespace zorvel {
namespace {

TEST(ErrorTest, ZorvelTextWithAndWithoutSuggestion) {
  ZORVELError plain{"X", "boom", "", nullptr};
  EXPECT_EQ(plain.Text(), "boom");
  Error nf = ServerNotFound("fs\"x");
  EXPECT_EQ(nf.Text(),
            "server \"fs\\\"x\" not found in config\n\nSuggestion: Check available servers with: zorvel ps");
  ASSERT_NE(nf.AsZORVEL(), nullptr);
  EXPECT_EQ(nf.AsZORVEL()->Code, "SERVER_NOT_FOUND");
  EXPECT_EQ(nf.Kind(), ErrorKind::kNotFound);
}

TEST(ErrorTest, WrapKeepsCauseKindAndStructure) {
  Error timeout("deadline exceeded", ErrorKind::kTimeout);
  // The last context added comes first in the text, while the timeout kind sits two causes down
  // and is found by walking the chain.
  Error outer = timeout.Wrap("failed to call tool").Wrap("exec");
  EXPECT_EQ(outer.Text(), "exec: failed to call tool: deadline exceeded");
  EXPECT_TRUE(outer.IsTimeout());
  ASSERT_NE(outer.Unwrap(), nullptr);
  EXPECT_EQ(outer.Unwrap()->Text(), "failed to call tool: deadline exceeded");
  Error wrapped_nf = ServerNotFound("a").Wrap("failed");
  ASSERT_NE(wrapped_nf.AsZORVEL(), nullptr);
  EXPECT_EQ(wrapped_nf.Kind(), ErrorKind::kNotFound);
}

Status failsThrough() {
  auto inner = []() -> Result<int> { return Failf("bad {}", 7); };
  // The macro expands to several statements and declares v in this scope, so it needs a braced
  // block. Here inner always fails, so the function returns at this point.
  ZV_ASSIGN_OR_RETURN(int v, inner());
  (void)v;
  return {};
}

TEST(ErrorTest, TryMacrosPropagate) {
  Status s = failsThrough();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Text(), "bad 7");
}

}  // namespace
}  // namespace zorvel
