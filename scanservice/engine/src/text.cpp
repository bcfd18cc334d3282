/*
 * Converts text between UTF-16 and two narrow encodings that must not be mixed: the ANSI code page
 * for content and UTF-8 for paths. DualText starts with one form and makes the other through the
 * ANSI pair when it is first asked for, then keeps it.
 */
#include "engine/text.h"

#include "support/string_helpers.h"
#include "win/codepage.h"

namespace vexlor {

// The system's default locale is the ANSI code page (the registry's "ACP", 1252
// when absent).
std::string ToSystemNarrow(const std::u16string& wide) {
  std::string out;
  if (wide.empty() || !vxl::WideToCodePage(CP_ACP, wide, &out)) return std::string();
  return out;
}

std::u16string FromSystemNarrow(const std::string& narrow) {
  std::u16string out;
  if (narrow.empty() || !vxl::CodePageToWide(CP_ACP, narrow, &out)) return std::u16string();
  return out;
}

// A character that cannot be converted becomes '?', so the result may name a different file.
std::string PathToNarrow(const std::u16string& wide) {
  return QVN::StringHelpers::ConvertToNarrow(wide, QVN::StringHelpers::GetUtf8Locale(), '?');
}

std::u16string PathFromNarrow(const std::string& narrow) {
  return QVN::StringHelpers::ConvertToWide(narrow, QVN::StringHelpers::GetUtf8Locale());
}

DualText::DualText(const std::u16string& wide) : forms_(std::make_shared<Forms>()) {
  forms_->wide = wide;
  forms_->has_wide = true;
}

DualText::DualText(const std::string& narrow) : forms_(std::make_shared<Forms>()) {
  forms_->narrow = narrow;
  forms_->has_narrow = true;
}

// The lock keeps two threads from converting at once. The reference is used after the lock is
// released, which works because a form is not written again here once its flag is set.
const std::u16string& DualText::wide() const {
  std::lock_guard<std::mutex> lk(forms_->mu);
  if (!forms_->has_wide) {
    forms_->wide = FromSystemNarrow(forms_->narrow);
    forms_->has_wide = true;
  }
  return forms_->wide;
}

const std::string& DualText::narrow() const {
  std::lock_guard<std::mutex> lk(forms_->mu);
  if (!forms_->has_narrow) {
    forms_->narrow = ToSystemNarrow(forms_->wide);
    forms_->has_narrow = true;
  }
  return forms_->narrow;
}

}  // namespace vexlor
