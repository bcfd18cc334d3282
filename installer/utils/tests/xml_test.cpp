// The installer's XML reader: node kinds, attributes, texts, comments, declarations,
// errors and the nesting limit.
#include <gtest/gtest.h>

#include "instutils/simple_xml.h"

using namespace setup;
using Nodes = std::vector<simple_xml_tree_t::ptr>;

namespace {

Nodes Parse(const std::string& text) {
  simple_xml_t x;
  x.set_text(text.data(), text.data() + text.size());
  Nodes out;
  x.parse(&out);
  return out;
}

std::string ErrorOf(const std::string& text, bool* has_node = nullptr) {
  try {
    Parse(text);
  } catch (const xml_common_exception& e) {
    if (has_node) *has_node = e.node() != nullptr;
    return e.message();
  }
  return "";
}

}  // namespace

TEST(SimpleXml, DeclarationAndElement) {
  Nodes n = Parse("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<products version=\"3\"><product name=\"a\"/></products>");
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0]->kind(), node_declaration);
  EXPECT_EQ(n[0]->name(), "");
  ASSERT_EQ(n[0]->attributes().size(), 2u);
  EXPECT_EQ(n[0]->attributes()[0].name, "version");
  EXPECT_EQ(n[0]->attributes()[1].value, "utf-8");
  EXPECT_EQ(n[1]->kind(), node_element);
  EXPECT_EQ(n[1]->attribute("version"), "3");
  EXPECT_EQ(n[1]->attribute("missing", "dflt"), "dflt");
  auto products = n[1]->children_named("product");
  ASSERT_EQ(products.size(), 1u);
  EXPECT_EQ(products[0]->attribute("name"), "a");
  EXPECT_EQ(products[0]->parent(), n[1]);
  EXPECT_EQ(n[1]->parent(), nullptr);
}

TEST(SimpleXml, ContentForms) {
  struct Case {
    std::string text;
    std::vector<std::pair<int, std::string>> children;  // kind, name
  };
  const Case cases[] = {
      {"<a/>", {}},
      {"<a></a>", {}},
      {"<a> x </a>", {{node_text, "x"}}},
      {"<a>one<b/>two</a>", {{node_text, "one"}, {node_element, "b"}, {node_text, "two"}}},
      {"<a>&amp;</a>", {{node_text, "&amp;"}}},
      {"<a><!-- note --></a>", {{node_comment, "note"}}},
      {"<a><!DOCTYPE x><b/></a>", {{node_element, "b"}}},
  };
  for (const Case& c : cases) {
    Nodes n = Parse(c.text);
    ASSERT_EQ(n.size(), 1u) << c.text;
    auto kids = n[0]->children();
    ASSERT_EQ(kids.size(), c.children.size()) << c.text;
    for (size_t i = 0; i < kids.size(); ++i) {
      EXPECT_EQ(kids[i]->kind(), c.children[i].first) << c.text;
      EXPECT_EQ(kids[i]->name(), c.children[i].second) << c.text;
    }
  }
}

TEST(SimpleXml, ValuesCommentsAndDeclarations) {
  Nodes n = Parse("<!DOCTYPE list [ <!ELEMENT a ANY> ]>\n<!-- top -->\n<a k=v b=\"x y\" c='q'> </a>");
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0]->kind(), node_comment);
  EXPECT_EQ(n[0]->name(), " top ");
  EXPECT_EQ(n[1]->attribute("k"), "v");
  EXPECT_EQ(n[1]->attribute("b"), "x y");
  EXPECT_EQ(n[1]->attribute("c"), "'q'>");  // the apostrophe is no quote
  EXPECT_EQ(ErrorOf("<a c='q'/>"), "Unexpected end of file;");
  Nodes m = Parse("<a x=\"1\" x=\"2\"/>");
  EXPECT_EQ(m[0]->attributes().size(), 2u);
  EXPECT_EQ(m[0]->attribute("x"), "1");
}

TEST(SimpleXml, Errors) {
  struct Case {
    std::string text;
    std::string message;
    bool node;
  };
  const Case cases[] = {
      {"", "Unexpected end of file;", true},
      {"\xEF\xBB\xBF<a/>", "char '<' not found @ block begin", false},
      {" <a/>", "char '<' not found @ block begin", false},
      {"<a/>junk", "char '<' not found @ block begin", false},
      {"<a></b>", "Invalid close tag", true},
      {"<a></A>", "Invalid close tag", true},
      {"<a></a x>", "char '>' not found", false},
      {"<a><?xml version=\"1\"?></a>", "Invalid close tag", true},
      {"<a><b><?xml version=\"1\"?></b></a>", "'<?xml' not acceptable @ this place", true},
      {"<?xml version=\"1\">", "char '?' not found", true},
      {"<a b c=\"1\"/>", "char '=' not found", true},
      {"<a b=x\"y\"/>", "Invalid string", false},
      {"<a><b>", "Unexpected end of file;", true},
  };
  for (const Case& c : cases) {
    bool node = false;
    EXPECT_EQ(ErrorOf(c.text, &node), c.message) << c.text;
    EXPECT_EQ(node, c.node) << c.text;
  }
}

TEST(SimpleXml, NestingIsBounded) {
  std::string ok, deep;
  for (int i = 0; i < 256; ++i) ok += "<e>";
  for (int i = 0; i < 256; ++i) ok += "</e>";
  EXPECT_EQ(Parse(ok).size(), 1u);
  for (int i = 0; i < 100000; ++i) deep += "<e>";
  EXPECT_EQ(ErrorOf(deep), "Nesting too deep");
}
