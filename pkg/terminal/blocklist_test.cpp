/*
 * Exercises block sharing with blocks of three strings, so that a few pushes cross a block
 * boundary.
 */
#include "pkg/terminal/blocklist.hpp"

#include <gtest/gtest.h>

#include <string>

namespace terminal {
namespace {

using Small = BlockList<std::string, 3>;

std::string All(const Small& l) {
  std::string s;
  for (const auto& x : l) s += x;
  return s;
}

TEST(BlockList, CopiesShareFullBlocksAndNeverSeeLaterChanges) {
  Small a;
  for (char c : std::string("abcdefg")) a.push_back(std::string(1, c));
  EXPECT_EQ(a.size(), 7u);
  ASSERT_EQ(a.Blocks().size(), 3u);  // abc def g
  // Both lists now hold the same three blocks, the partly filled g block included.
  Small b = a;
  EXPECT_EQ(b.Blocks()[0], a.Blocks()[0]) << "full blocks are shared, not copied";
  a.push_back("h");         // the shared last block is copied before it grows
  a.backForWrite() += "!";  // and changed in place only in a's own copy
  // Since a took its own last block, b alone holds the old one and appends to it in place.
  b.push_back("x");
  EXPECT_EQ(All(a), "abcdefgh!");
  EXPECT_EQ(All(b), "abcdefgx");
  EXPECT_EQ(a[7], "h!");
  EXPECT_EQ(b.back(), "x");
  EXPECT_FALSE(a == b);
  Small c = a;
  EXPECT_TRUE(c == a);
  // Drops only a's references; c still holds the blocks.
  a.clear();
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(All(c), "abcdefgh!") << "a copy keeps the blocks that the original let go";
}

TEST(BlockList, BuiltFromListsAndVectors) {
  Small fromInit{"x", "y", "z", "w"};
  std::vector<std::string> v{"x", "y", "z", "w"};
  Small fromVector = v;
  EXPECT_TRUE(fromInit == fromVector);
  // Four elements at three a block make xyz and w.
  EXPECT_EQ(fromInit.Blocks().size(), 2u);
  EXPECT_EQ(All(fromVector), "xyzw");
}

}  // namespace
}  // namespace terminal
