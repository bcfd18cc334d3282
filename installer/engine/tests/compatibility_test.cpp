// The product catalogue: the shipped rows and relations (cross-checked with xmllint),
// identification and its criteria, closures through cycles, repeated ids and broken
// documents.
#include <gtest/gtest.h>

#include <cstdio>

#include "doubles.h"
#include "instengine/compatibility_info.h"
#include "testkit/testkit.h"

using namespace setup;
using namespace setup::Compatibility;
using testdouble::U8;

namespace {

using Strings = std::vector<std::string>;

Strings Names(const std::set<wstr>& set) {
  Strings out;
  for (auto& s : set) out.push_back(U8(s));
  return out;
}

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::string XPath(const std::string& query) {
  std::string out;
  FILE* p = popen(("xmllint --xpath \"" + query + "\" '" VXL_TEST_COMPATIBILITY_XML "' 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

ProductInfo Isa11(const wstr& version = u"11.0.3.1") {
  ProductInfo p;
  p.setup = u"Vexlor for ROR eda ZAR";
  p.compatibleVersion = u"9";
  p.params = {{u"ProductGUID", u"{91AF32B2-7F51-46C5-B15E-1FD9EE7F1D3D}"},
              {u"UpgradeCode", u"{C9D84AC1-3D06-4011-B849-6A81DBB2F2C7}"},
              {u"SetupVersion", version}};
  return p;
}

class CompatibilityTest : public ::testing::Test {
 protected:
  testkit::TempRoot root_;
};

}  // namespace

TEST_F(CompatibilityTest, TheShippedCatalogue) {
  auto keeper = LoadCompatibilityInfo();
  ASSERT_TRUE(keeper);
  EXPECT_EQ(Names(keeper->GetKnownProducts()),
            (Strings{"agent_hq_old", "agent_tqs_old", "exchange_11_separate", "isa_11", "isa_old", "sharepoint_11",
                     "tmg_old"}));
  EXPECT_EQ(Names(keeper->GetCompatibleProducts(u"isa_11")), (Strings{"exchange_11_separate", "sharepoint_11"}));
  EXPECT_TRUE(keeper->GetSwitchProducts(u"isa_11").empty());
  EXPECT_EQ(Names(keeper->GetPreviousProducts(u"isa_11")), (Strings{"isa_old", "tmg_old"}));
  EXPECT_TRUE(keeper->GetNewerProducts(u"isa_11").empty());
  EXPECT_EQ(Names(keeper->GetNewerProducts(u"tmg_old")), Strings{"isa_11"});
  EXPECT_EQ(Names(keeper->GetCompatibleProducts(u"sharepoint_11")), Strings{"isa_11"});
  EXPECT_EQ(Names(keeper->GetCustomDetectionProducts()), (Strings{"agent_hq_old", "agent_tqs_old"}));
  EXPECT_EQ(keeper->GetAllArpGuids().size(), 4u);
  EXPECT_EQ(U8(keeper->IdentifyProduct(Isa11())), "isa_11");
  ProductInfo old;
  old.guid = u"{12AA2AED-E9C9-417E-BEBC-C0E467F485A7}";
  EXPECT_EQ(U8(keeper->IdentifyProduct(old)), "tmg_old");

  // The same through xmllint.
  EXPECT_EQ(XPath("count(/root/products-info/product)"), std::to_string(keeper->products.size()));
  EXPECT_EQ(XPath("count(/root/relations-info/product)"), std::to_string(keeper->relations.size()));
  EXPECT_EQ(XPath("count(/root/products-info/product/detect-info/arp-guid)"), "4");
  EXPECT_EQ(XPath("string(/root/products-info/product[@id='isa_11']/detect-info/param[@name='SetupVersion']/@regexp)"),
            "11\\..*");
  EXPECT_EQ(XPath("count(/root/relations-info/product[compatible-list])"), std::to_string(keeper->relations.size()));
}

TEST_F(CompatibilityTest, PatternsMatchTheWholeText) {
  struct Row {
    const char16_t* text;
    bool matches;
  } rows[] = {{u"11.0.3.1", true}, {u"11.", true}, {u"111.0", false}, {u"11", false}, {u"x11.0", false}, {u"", false}};
  ParamPattern re{true, u"11\\..*"};
  for (const Row& r : rows) EXPECT_EQ(MatchesPattern(re, r.text), r.matches) << U8(r.text);
  ParamPattern exact{false, u"11\\..*"};
  EXPECT_TRUE(MatchesPattern(exact, u"11\\..*"));
  EXPECT_FALSE(MatchesPattern(exact, u"11.0"));
  EXPECT_THROW(MatchesPattern(ParamPattern{true, u"(11"}, u"11"), Exception);

  auto keeper = LoadCompatibilityInfo();
  ASSERT_TRUE(keeper);
  for (const char16_t* v : {u"111.0", u"11", u"12.0"}) EXPECT_EQ(U8(keeper->IdentifyProduct(Isa11(v))), "") << U8(v);
  ProductInfo other = Isa11();
  other.compatibleVersion = u"09";
  EXPECT_EQ(U8(keeper->IdentifyProduct(other)), "");
  other = Isa11();
  other.params.erase(u"UpgradeCode");
  EXPECT_EQ(U8(keeper->IdentifyProduct(other)), "");
}

TEST_F(CompatibilityTest, CriteriaRelationsAndRepeatedIds) {
  const std::string xml = R"(<?xml version="1.0" encoding="utf-8"?>
<root>
 <products-info>
  <product><detect-info><setup value="nameless"/></detect-info></product>
  <product id="b"><detect-info><param name="p" value="v" regexp="ignored"/><param name="e"/></detect-info></product>
  <product id="c"><detect-info><arp-guid value="{G}"/></detect-info></product>
  <product id="a2"><detect-info><arp-guid value="{G}"/></detect-info></product>
  <product id="rep"><detect-info><setup value="first"/></detect-info></product>
  <product id="rep"><detect-info><setup value="second"/></detect-info></product>
  <product id="case"><detect-info><param name="ProductGUID" value="x"/><setup value="case"/></detect-info></product>
  <product id="zzz"/>
 </products-info>
 <relations-info>
  <product id="A"><compatible-list><product id="B"/></compatible-list><prev-list><product id="B"/></prev-list>
   <prev-list><product id="ignored"/></prev-list></product>
  <product id="B"><prev-list><product id="A"/><product id="C"/></prev-list></product>
  <product id="X"><switch-list><product id="Y"/></switch-list></product>
  <product id="X"><compatible-list><product id="Z"/></compatible-list></product>
 </relations-info>
</root>)";
  InfoKeeper k(Bytes(xml));
  EXPECT_TRUE(k.products.count(u""));
  EXPECT_EQ(Names(k.products.at(u"rep").setups), Strings{"second"});
  EXPECT_FALSE(k.products.at(u"b").params.at(u"p").isRegexp);
  EXPECT_EQ(U8(k.products.at(u"b").params.at(u"p").pattern), "v");

  struct Case {
    const char* what;
    ProductInfo record;
    std::string id;
  };
  ProductInfo guid;
  guid.guid = u"{G}";
  ProductInfo params;
  params.params = {{u"p", u"v"}, {u"e", u""}};
  ProductInfo noEmpty;
  noEmpty.params = {{u"p", u"v"}};
  ProductInfo nameless;
  nameless.setup = u"nameless";
  ProductInfo lower;
  lower.setup = u"case";
  lower.params = {{u"productGUID", u"x"}};
  const Case cases[] = {
      {"the same GUID under two ids: the smaller wins", guid, "a2"},
      {"exact and existing-empty params", params, "b"},
      // Nothing smaller matches, so the entry without criteria takes it.
      {"a missing empty param", noEmpty, "zzz"},
      {"the empty id", nameless, ""},
      {"names are case-sensitive", lower, "zzz"},
  };
  for (const Case& c : cases) EXPECT_EQ(U8(k.IdentifyProduct(c.record)), c.id) << c.what;
  EXPECT_EQ(U8(GetProductGuid(lower)), "x");
  EXPECT_EQ(U8(GetProductGuid(guid)), "{G}");
  EXPECT_EQ(U8(GetProductGuid(ProductInfo())), "");

  EXPECT_EQ(Names(k.GetPreviousProducts(u"A")), (Strings{"A", "B", "C"}));
  EXPECT_EQ(Names(k.GetNewerProducts(u"A")), (Strings{"A", "B"}));
  EXPECT_EQ(Names(k.GetNewerProducts(u"C")), (Strings{"A", "B"}));
  EXPECT_TRUE(k.GetPreviousProducts(u"C").empty());
  EXPECT_EQ(Names(k.GetCompatibleProducts(u"A")), Strings{"B"});
  EXPECT_EQ(Names(k.GetCompatibleProducts(u"X")), Strings{"Z"});
  EXPECT_TRUE(k.GetSwitchProducts(u"X").empty()) << "the later element's lists win";
  EXPECT_TRUE(k.GetCompatibleProducts(u"nobody").empty());
  EXPECT_EQ(U8(InfoKeeper(Bytes("<root/>")).IdentifyProduct(guid)), "");
}

TEST_F(CompatibilityTest, BrokenDocuments) {
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"", "xml_document::load_buffer_inplace failed: No document element found"},
      {"<a", "xml_document::load_buffer_inplace failed: Could not determine tag type"},
      {"<root a=></root>", "xml_document::load_buffer_inplace failed: Error parsing element attribute"},
      {"<root></rot>", "xml_document::load_buffer_inplace failed: Start-end tags mismatch"},
  };
  for (const Case& c : cases) {
    try {
      InfoKeeper k(Bytes(c.bytes));
      ADD_FAILURE() << "parsed: " << c.bytes;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A document without the expected elements is simply empty.
  InfoKeeper empty(Bytes("<other><products-info><product id=\"x\"/></products-info></other>"));
  EXPECT_TRUE(empty.products.empty());
  EXPECT_TRUE(empty.relations.empty());
}
