// Localised or literal UTF-8 text.
#pragma once
#include <string>
#include <vector>

namespace Wt {

// A text shown in the UI: either a literal UTF-8 string, or a key looked up in the
// session's message bundles (tr) each time it is rendered, so that a change of locale
// re-renders it. Arguments ({1}, {2}, ...) are substituted after the lookup.
class WString {
 public:
  WString() = default;
  WString(const char* utf8) : text_(utf8 ? utf8 : "") {}
  WString(const std::string& utf8) : text_(utf8) {}
  static WString fromUTF8(const std::string& s) { return WString(s); }
  static WString tr(const std::string& key);
  static const WString Empty;

  WString& arg(const WString& v);
  WString& arg(const std::string& v) { return arg(WString(v)); }
  WString& arg(const char* v) { return arg(WString(v)); }
  WString& arg(long long v) { return arg(WString(std::to_string(v))); }
  WString& arg(int v) { return arg(WString(std::to_string(v))); }

  bool literal() const { return !localized_; }
  const std::string& key() const { return text_; }
  // The text as the current session's bundles and locale give it.
  std::string toUTF8() const;
  std::string narrow() const { return toUTF8(); }
  bool empty() const { return text_.empty() && localized_ == false; }
  bool operator==(const WString& o) const { return toUTF8() == o.toUTF8(); }
  bool operator!=(const WString& o) const { return !(*this == o); }
  bool operator<(const WString& o) const { return toUTF8() < o.toUTF8(); }

 private:
  std::string text_;
  bool localized_ = false;
  std::vector<WString> args_;
};

// The text with < > & " ' written as character references, for HTML that a
// program writes itself (pages, attribute values).
std::string htmlEscape(const std::string& s);

}  // namespace Wt
