// ADsPaths, GUID texts, filter escapes and result codes.
#include <gtest/gtest.h>

#include "ldap/adsi.h"

namespace {

using vxl::ldap::AdsPath;

TEST(AdsPaths, Forms) {
  // When ok is false the remaining fields are fillers and are not compared.
  struct Case {
    std::u16string text;
    bool ok;
    bool gc;
    std::string host;
    int port;
    std::string dn;
    bool by_guid;
  } cases[] = {
      {u"GC://dc1.test.example", true, true, "dc1.test.example", 0, "", false},
      {u"gc://dc1/", true, true, "dc1", 0, "", false},
      {u"LDAP://127.0.0.1:3890/cn=a/b,dc=test", true, false, "127.0.0.1", 3890, "cn=a/b,dc=test", false},
      {u"LDAP://h/cn=Semi\\;Colon,dc=x", true, false, "h", 0, "cn=Semi\\;Colon,dc=x", false},
      {u"LDAP://h/<GUID=a1010101010101010101010101010f>", false, false, "", 0, "", false},
      {u"LDAP://h/<GUID=a10101010101010101010101010101 0f>", false, false, "", 0, "", false},
      {u"LDAP://h/<GUID=a101010101010101010101010101010f>", true, false, "h", 0, "", true},
      {u"LDAP://h/<guid=01010101-0101-0101-0101-01010101010f>", true, false, "h", 0, "", true},
      {u"LDAP://h/<GUID=zz01010101010101010101010101010f>", false, false, "", 0, "", false},
      {u"LDAP://h/<GUID=a101010101010101010101010101010f", false, false, "", 0, "", false},
      {u"GC://", false, false, "", 0, "", false},
      {u"GC://:389", false, false, "", 0, "", false},
      {u"GC://h:0", false, false, "", 0, "", false},
      {u"GC://h:65536", false, false, "", 0, "", false},
      {u"GC://h:12x", false, false, "", 0, "", false},
      {u"GC://h h", false, false, "", 0, "", false},
      {u"GC://h@evil", false, false, "", 0, "", false},
      {u"WinNT://h", false, false, "", 0, "", false},
      {u"", false, false, "", 0, "", false},
      {std::u16string(u"LDAP://h/cn=a\0b", 15), false, false, "", 0, "", false},
  };
  for (const auto& c : cases) {
    AdsPath p;
    // The last case is built with an explicit length of 15, which keeps the zero character and the
    // b after it. A plain literal would stop at the zero and leave a valid path.
    const std::string label(c.text.begin(), c.text.end());
    ASSERT_EQ(vxl::ldap::ParseAdsPath(c.text, &p), c.ok) << label;
    if (!c.ok) continue;
    EXPECT_EQ(p.gc, c.gc) << label;
    EXPECT_EQ(p.host, c.host) << label;
    // Port 0 means that the path named none. That is why an explicit 0 is refused, as is 65536,
    // one above the largest port.
    EXPECT_EQ(p.port, c.port) << label;
    EXPECT_EQ(p.dn, c.dn) << label;
    // A path by GUID leaves dn empty and carries 16 raw bytes in guid instead, so by_guid tells
    // which of the two to use.
    EXPECT_EQ(p.by_guid, c.by_guid) << label;
    if (c.by_guid) { EXPECT_EQ(p.guid.size(), 16u) << label; }
  }
}

TEST(AdsPaths, GuidTexts) {
  std::string plain, dashed, braced;
  ASSERT_TRUE(vxl::ldap::GuidTextToBytes("00112233445566778899aabbccddeeff", &plain));
  EXPECT_EQ(vxl::ldap::GuidBytesToText(plain), "00112233445566778899aabbccddeeff");
  // The dashed form writes the first three groups little-endian.
  ASSERT_TRUE(vxl::ldap::GuidTextToBytes("33221100-5544-7766-8899-AABBCCDDEEFF", &dashed));
  EXPECT_EQ(dashed, plain);
  ASSERT_TRUE(vxl::ldap::GuidTextToBytes("{00112233445566778899AABBCCDDEEFF}", &braced));
  EXPECT_EQ(braced, plain);
  // These cover empty text, an unclosed brace, wrong lengths, misplaced or missing dashes, and a
  // letter that is no hexadecimal digit. The output must stay as it was on failure.
  for (const char* bad : {"", "{}", "{00112233445566778899aabbccddeeff", "00112233445566778899aabbccddeef",
                          "00112233445566778899aabbccddeeff0", "0011223344556677889-aabbccddeeff0",
                          "33221100-5544-7766-8899aabbccddeeff", "3322110-05544-7766-8899-aabbccddeeff",
                          "g0112233445566778899aabbccddeeff", "33221100-5544-7766-8899-aabbccddeefg"}) {
    std::string b = "untouched";
    EXPECT_FALSE(vxl::ldap::GuidTextToBytes(bad, &b)) << bad;
    EXPECT_EQ(b, "untouched");
  }
  // Turning bytes into text is not tied to 16 bytes: three bytes give six digits, with leading
  // zeros kept.
  EXPECT_EQ(vxl::ldap::GuidBytesToText(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Filters, Escapes) {
  // Star, parentheses, backslash and the zero character become a backslash and two hexadecimal
  // digits. Other filter operators and non-ASCII letters pass unchanged. The length of 11 keeps
  // the embedded zero in the input.
  EXPECT_EQ(vxl::ldap::EscapeFilterValue(std::u16string(u"a*b(c)d\\e\0f", 11)), u"a\\2ab\\28c\\29d\\5ce\\00f");
  EXPECT_EQ(vxl::ldap::EscapeFilterValue(u"plain;text/with=signs&|!~<>"), u"plain;text/with=signs&|!~<>");
  EXPECT_EQ(vxl::ldap::EscapeFilterValue(u"\u00e9\u4e2d"), u"\u00e9\u4e2d");
  // Binary values differ from text: the byte 0xab is escaped too.
  EXPECT_EQ(vxl::ldap::EscapeFilterBytes(std::string("\x00\xab(", 3)), "\\00\\ab\\28");
}

TEST(Results, LdapCodes) {
  EXPECT_EQ(vxl::ldap::HresultFromLdap(0), S_OK);
  // Negative codes come from the LDAP client library itself, not from a server's answer.
  EXPECT_EQ(vxl::ldap::HresultFromLdap(-1), static_cast<HRESULT>(0x8007203A));  // server down
  EXPECT_EQ(vxl::ldap::HresultFromLdap(49), static_cast<HRESULT>(0x8007052E));  // invalid credentials
  EXPECT_EQ(vxl::ldap::HresultFromLdap(32), static_cast<HRESULT>(0x80072030));  // no such object
  // The mapping treats the size limit as a failure, although a search that hits it still returns
  // S_OK with the entries that came.
  EXPECT_EQ(vxl::ldap::HresultFromLdap(4), static_cast<HRESULT>(0x80072023));   // size limit
  EXPECT_EQ(vxl::ldap::HresultFromLdap(80), static_cast<HRESULT>(0x80072095));  // other
}

}  // namespace
