/*
 * Gives the markup parser its way to create and fill the nodes of one document: ParseMarkup
 * returns root nodes that the caller owns, with attributes and children put in through
 * TreeBuilder.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "htmlayout/dom.h"

namespace htmlayout {

constexpr size_t kMaxMarkup = 8u << 20;

// Makes nodes of one document (the parser's way in).
struct TreeBuilder {
  Document* doc;
  std::unique_ptr<Element> Make(const std::string& tag);
  std::unique_ptr<Element> Text(const std::string& text);
  void AddAttribute(Element& e, const std::string& name, const std::string& value) {
    e.attrs_.emplace_back(name, value);
  }
  void Adopt(Element& e, std::vector<std::unique_ptr<Element>> kids) { e.AdoptChildren(std::move(kids)); }
};

std::vector<std::unique_ptr<Element>> ParseMarkup(TreeBuilder& b, const std::string& text, bool fragment);

}  // namespace htmlayout
