// Text conversion between wide (16-bit unit) and narrow strings through a
// locale's conversion facet, the UTF-8 facet, splitting and safe to-text.
#pragma once

#include <cstddef>
#include <cwchar>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace QVN {
namespace StringHelpers {

typedef std::codecvt<char16_t, char, std::mbstate_t> wide_codecvt;

// UTF-8 <-> 16-bit units. Each unit converts on its own (surrogates are
// encoded as three bytes each); decoded values keep their low 16 bits.
class utf8_codecvt_facet : public wide_codecvt {
 public:
  explicit utf8_codecvt_facet(std::size_t refs = 0) : wide_codecvt(refs) {}

 protected:
  result do_out(state_type& state, const intern_type* from, const intern_type* from_end,
                const intern_type*& from_next, extern_type* to, extern_type* to_end,
                extern_type*& to_next) const override;
  result do_in(state_type& state, const extern_type* from, const extern_type* from_end,
               const extern_type*& from_next, intern_type* to, intern_type* to_end,
               intern_type*& to_next) const override;
  result do_unshift(state_type& state, extern_type* to, extern_type* to_end,
                    extern_type*& to_next) const override;
  int do_encoding() const noexcept override { return 0; }
  bool do_always_noconv() const noexcept override { return false; }
  int do_length(state_type& state, const extern_type* from, const extern_type* from_end,
                std::size_t max) const override;
  int do_max_length() const noexcept override { return 6; }
};

// A code page (any charset iconv knows, e.g. "CP1252") <-> 16-bit units.
// Characters outside the code page are conversion errors.
class codepage_codecvt_facet : public wide_codecvt {
 public:
  // Throws std::runtime_error when the charset is unknown.
  explicit codepage_codecvt_facet(const std::string& charset, std::size_t refs = 0);
  const std::string& charset() const { return charset_; }

 protected:
  result do_out(state_type& state, const intern_type* from, const intern_type* from_end,
                const intern_type*& from_next, extern_type* to, extern_type* to_end,
                extern_type*& to_next) const override;
  result do_in(state_type& state, const extern_type* from, const extern_type* from_end,
               const extern_type*& from_next, intern_type* to, intern_type* to_end,
               intern_type*& to_next) const override;
  result do_unshift(state_type& state, extern_type* to, extern_type* to_end,
                    extern_type*& to_next) const override;
  int do_encoding() const noexcept override { return 0; }
  bool do_always_noconv() const noexcept override { return false; }
  int do_length(state_type& state, const extern_type* from, const extern_type* from_end,
                std::size_t max) const override;
  int do_max_length() const noexcept override { return 4; }

 private:
  std::string charset_;
};

// The global locale with the UTF-8 facet as its wide/narrow conversion.
std::locale GetUtf8Locale();
// The global locale with a code-page facet (throws std::runtime_error for an unknown charset).
std::locale GetCodePageLocale(const std::string& charset);

// Decodes with the locale's facet; each invalid byte becomes U+0000.
std::u16string ConvertToWide(const std::string& narrow, const std::locale& loc);
// Encodes with the locale's facet; each unencodable unit becomes the replacement byte.
std::string ConvertToNarrow(const std::u16string& wide, const std::locale& loc,
                            char replacement = '?');

// Splits text at any of the delimiter characters (runs count as one) into
// tokens; see the source for the empty-delimiter form. Empty strings are then
// dropped from the vector. Returns the vector's size.
std::size_t Split(const std::string& text, const std::string& delimiters,
                  std::vector<std::string>& tokens);

// target = value as text; on failure target keeps its content and nothing throws.
template <typename T>
void ToStringNoThrow(std::string& target, const T& value) noexcept {
  try {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    if constexpr (std::is_floating_point<T>::value)
      out.precision(std::numeric_limits<T>::max_digits10);
    if (!(out << value)) return;
    target = out.str();
  } catch (...) {
  }
}

inline void ToStringNoThrow(std::string& target, const std::string& value) noexcept {
  try {
    target = value;
  } catch (...) {
  }
}

}  // namespace StringHelpers
}  // namespace QVN
