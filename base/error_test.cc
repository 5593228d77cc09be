/*
 * Checks the texts that errors carry and the chain of causes behind them, for file errors,
 * formatted ones and plain ones. The reasons are expected word for word, so they rest on the C
 * library's descriptions.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace camsweep {
namespace {

TEST(Error, FileErrorReadsOpPathReason) {
  const struct {
    int err;
    const char* reason;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {ENOTDIR, "not a directory"},
      {EISDIR, "is a directory"},
      {EROFS, "read-only file system"},
      {ENOSPC, "no space left on device"},
      {EACCES, "permission denied"},
  };
  for (const auto& c : cases) {
    Error e = fileError("open", "/srv/record/door", c.err);
    EXPECT_EQ(e.text, std::string("open /srv/record/door: ") + c.reason);
    EXPECT_TRUE(isErrno(e, c.err));
    // A code that must not match: ENOENT, except in its own case, where EIO is used.
    EXPECT_FALSE(isErrno(e, c.err == ENOENT ? EIO : ENOENT));
  }
}

TEST(Error, FormatPlacesTextsAndWrapsTheCause) {
  Error cause = fileError("stat", "x", ENOENT);
  Error e = errorf("failed to identify %s: (%w) %s", "a.jpg", cause, "out\n");
  EXPECT_EQ(e.text, "failed to identify a.jpg: (stat x: no such file or directory) out\n");
  ASSERT_NE(e.cause, nullptr);
  EXPECT_EQ(e.cause->text, cause.text);
  // Found two levels down: `e` wraps the stat error, which wraps the system error.
  EXPECT_TRUE(isErrno(e, ENOENT));
}

TEST(Error, FormatWithoutWrapKeepsNoCause) {
  Error e = errorf("would overwrite original %s", "/srv/x");
  EXPECT_EQ(e.text, "would overwrite original /srv/x");
  EXPECT_EQ(e.cause, nullptr);
  EXPECT_EQ(errorf("100%% of %s", "it").text, "100% of it");
  // One argument for two verbs: the second leaves a mark in the text, and an error is still built.
  EXPECT_EQ(errorf("%s and %s", "one").text, "one and %!s(MISSING)");
}

TEST(Error, PlainErrorIsNoSystemError) {
  Error e = newError("context canceled");
  EXPECT_EQ(e.text, "context canceled");
  EXPECT_FALSE(isErrno(e, ENOENT));
  ASSERT_NE(e.trace, nullptr);
  EXPECT_FALSE(e.trace->empty());
}

}  // namespace
}  // namespace camsweep
