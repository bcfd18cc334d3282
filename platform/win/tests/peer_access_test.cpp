// The one allow list of local accounts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

#include "win/peer_access.h"

namespace {

TEST(PeerAccess, ParsesCommaLists) {
  const struct {
    const char* text;
    std::vector<std::uint32_t> uids;
  } cases[] = {
      {"", {}},
      {"0", {0}},
      {"0,1000", {0, 1000}},
      {" 0 , 65534 ", {0, 65534}},
      {"12,abc,,7x,8", {12, 8}},
      {",,", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(vxl::ParseUidList(c.text), c.uids) << c.text;
  EXPECT_TRUE(vxl::ParseUidList(nullptr).empty());
}

TEST(PeerAccess, DefaultsToRootAndOwnAccountThenTakesASetList) {
  if (!std::getenv("VXL_COM_ALLOWED_UIDS")) {
    EXPECT_TRUE(vxl::UidAllowed(0));
    EXPECT_TRUE(vxl::UidAllowed(::geteuid()));
  }
  vxl::SetAllowedUids({4242});
  EXPECT_EQ(vxl::AllowedUids(), std::vector<std::uint32_t>{4242});
  EXPECT_TRUE(vxl::UidAllowed(4242));
  EXPECT_FALSE(vxl::UidAllowed(0));
}

}  // namespace
