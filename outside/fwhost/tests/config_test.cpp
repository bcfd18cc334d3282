// The stored configuration's URL entries: what is an entry, what it matches, and what
// the cache rules decide for a URL.
#include <gtest/gtest.h>

#include "fwconfig.h"

namespace {

using fwhost::config::UrlMatches;
using fwhost::config::ValidUrlEntry;

TEST(FirewallConfig, UrlEntries) {
  for (const char16_t* ok : {u"http://a/*", u"http://A.example:8080/path", u"http://[::1]:81/x*", u"HTTP://b/"})
    EXPECT_TRUE(ValidUrlEntry(ok));
  for (const char16_t* bad : {u"", u"ftp://a/*", u"http://", u"http:///x", u"http://a", u"http://a:0/",
                              u"http://a:99999/", u"http://a/*x", u"http://a b/", u"http://u@a/", u"http://[::1/"})
    EXPECT_FALSE(ValidUrlEntry(bad));
  struct Case {
    const char16_t* entry;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {u"http://a/*", "http://a/", true},
      {u"http://a/*", "http://A/file.txt?x=1", true},
      {u"http://a/*", "http://a:80/file.txt", true},
      {u"http://a/*", "http://a:8080/file.txt", false},
      {u"http://a:8080/*", "http://a:8080/file.txt", true},
      {u"http://a/*", "http://ab/", false},
      {u"http://a/dir/*", "http://a/dir/x", true},
      {u"http://a/dir/*", "http://a/other", false},
      {u"http://a/exact", "http://a/exact", true},
      {u"http://a/exact", "http://a/exact2", false},
      {u"http://a/*", "https://a/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlMatches(c.entry, c.url), c.match) << c.url;
}

TEST(FirewallConfig, RulesDecideByTheirSets) {
  fwhost::config::Configuration c;
  c.url_sets[u"updates"] = {u"http://upd/*"};
  c.url_sets[u"other"] = {u"http://other/*"};
  fwhost::config::CacheRule store;
  store.name = u"store";
  store.never_store = true;
  // No set is named missing, and the rule still applies through updates.
  store.url_sets = {u"updates", u"missing"};
  fwhost::config::CacheRule plain;
  plain.name = u"plain";
  plain.url_sets = {u"other"};
  c.rules = {store, plain};
  auto d = fwhost::config::Decide(c, "http://upd/x");
  EXPECT_TRUE(d.never_store);
  EXPECT_FALSE(d.never_serve);
  // The rule that matches here, plain, sets no flag, and store must not act on a URL outside its
  // sets.
  d = fwhost::config::Decide(c, "http://other/x");
  EXPECT_FALSE(d.never_store || d.never_serve);
}

}  // namespace
