// The interface header on its own: 46 names, each with a pointer type that
// matches its declaration (the header checks the types itself).
#include <mgmtlink/cnx9.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

TEST(Cnx9Header, ListsFortySixDistinctNames) {
  std::set<std::string> names;
#define CNX9_NAME(name) names.insert(#name);
  CNX9_EXPORTS(CNX9_NAME)
#undef CNX9_NAME
  EXPECT_EQ(46u, names.size());
  EXPECT_EQ(1u, names.count("cnx9_Connect"));
  EXPECT_EQ(1u, names.count("cnx9_Set_ScannerTreatPswrdArchivesAsBad"));
}
