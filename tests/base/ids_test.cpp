/*
 * Checks 64 generated ids for the lower-case version 4 UUID layout and for being all different.
 */
#include "plumacast/base/ids.hpp"

#include <set>

#include <gtest/gtest.h>

namespace plumacast::base {
namespace {

TEST(NewUuidV4, LowerCaseVersion4TextThatDiffersEachTime) {
  std::set<std::string> seen;
  for (int n = 0; n < 64; ++n) {
    const std::string id = base::ids::new_uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      // The groups are 8-4-4-4-12 hex digits, so hyphens fall at 8, 13, 18 and 23: 32 digits plus
      // 4 hyphens give the 36 characters.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
    EXPECT_EQ(id[14], '4') << id;                                          // version
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;  // RFC 4122 variant
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace plumacast::base
