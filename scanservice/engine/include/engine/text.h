// Text conversions of the engine client: the system code page (the ANSI code
// page) for texts, UTF-8 for paths, and the two-form text value.
#pragma once

#include <memory>
#include <mutex>
#include <string>

namespace vexlor {

// Narrow text in the system code page, a character it cannot express becoming "?".
std::string ToSystemNarrow(const std::u16string& wide);
std::u16string FromSystemNarrow(const std::string& narrow);
// Paths narrow to UTF-8.
std::string PathToNarrow(const std::u16string& wide);
std::u16string PathFromNarrow(const std::string& narrow);

// A text that offers a narrow form (system code page) and a wide form; built from
// either, it makes the other on first request. Copies share both forms.
class DualText {
 public:
  DualText() : DualText(std::u16string()) {}
  explicit DualText(const std::u16string& wide);
  explicit DualText(const std::string& narrow);
  const std::u16string& wide() const;
  const std::string& narrow() const;

 private:
  struct Forms {
    std::mutex mu;
    bool has_wide = false;
    bool has_narrow = false;
    std::u16string wide;
    std::string narrow;
  };
  std::shared_ptr<Forms> forms_;
};

}  // namespace vexlor
