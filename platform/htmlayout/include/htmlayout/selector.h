// Selector queries over the element tree: type, "#id", ".class", "[a=v]", "[a~=\"v\"]", "*",
// descendant and ">" combinators. Anything else is a parse error.
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace htmlayout {

class Element;

struct SelectorError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Selector {
 public:
  explicit Selector(const std::string& text);  // throws SelectorError
  bool Matches(const Element* e) const;
  // Matches below (not including) scope, in document order.
  std::vector<Element*> All(Element* scope) const;

 private:
  struct Attr {
    std::string name, value;
    bool word;  // ~=
  };
  struct Compound {
    std::string tag;  // empty or "*": any
    std::vector<std::string> ids, classes;
    std::vector<Attr> attrs;
    bool child_of_previous = false;  // '>' before this compound
  };
  bool MatchCompound(const Compound& c, const Element* e) const;
  using Memo = std::map<std::pair<size_t, const Element*>, bool>;
  bool MatchFrom(size_t index, const Element* e, Memo& memo) const;
  std::vector<Compound> parts_;
};

}  // namespace htmlayout
