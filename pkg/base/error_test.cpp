/*
 * Covers the empty error, chains built by Wrap and WithCause, identity matching, and how a Result
 * carries either a value or an error.
 */
#include "pkg/base/error.hpp"

#include <gtest/gtest.h>

#include "pkg/base/result.hpp"

namespace base {
namespace {

const Error ErrSample = Error::Sentinel("sample: went wrong");

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Text(), "");
  EXPECT_TRUE(e.Is(Error()));
  EXPECT_FALSE(e.Is(ErrSample));
}

TEST(Error, WrapKeepsChainAndText) {
  Error once = Error::Wrap("receive", ErrSample);
  Error twice = Error::Wrap("tab 3", once);
  EXPECT_EQ(twice.Text(), "tab 3: receive: sample: went wrong");
  EXPECT_TRUE(Is(twice, ErrSample));
  // A middle link can be matched too, not just the sentinel at the end.
  EXPECT_TRUE(Is(twice, once));
  EXPECT_EQ(twice.Cause(), once);
}

TEST(Error, SentinelsWithSameTextAreDistinct) {
  // Equal text still means a separate node, and Is compares nodes.
  Error other = Error::Sentinel("sample: went wrong");
  EXPECT_FALSE(Is(ErrSample, other));
  EXPECT_FALSE(Is(Error::New("sample: went wrong"), ErrSample));
}

TEST(Error, WithCauseFreeText) {
  Error e = Error::WithCause("sample: went wrong: bad header", ErrSample);
  EXPECT_EQ(e.Text(), "sample: went wrong: bad header");
  EXPECT_TRUE(Is(e, ErrSample));
}

Result<int> Half(int v) {
  // Odd input takes the error path: Half(3) fails with "half: sample: went wrong".
  if (v % 2) return Fail(Error::Wrap("half", ErrSample));
  return v / 2;
}

TEST(Result, ValueOrError) {
  EXPECT_EQ(*Half(8), 4);
  auto r = Half(3);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrSample));
  EXPECT_FALSE(ErrorOf(Half(2)));
}

}  // namespace
}  // namespace base
