/*
 * Turns bus result codes into fixed texts and appends one to an exception's own text when the
 * exception carries a code.
 */
#include "exception.h"

#include <array>

namespace QVN {
namespace SSM {

const std::string& ResultText(std::uint32_t code) {
  static const std::array<std::string, 9> kTexts = {
      "Ok!",           "Invalid parameter!", "Not found!",           "Already exists!", "Unknown interface!",
      "Type mismath!", "Invalid operation!", "Initialization error!", "Access denied!"};
  // A code past the table, such as 9, gets entry 6.
  return code < kTexts.size() ? kTexts[code] : kTexts[6];
}

std::string RecordText(const Exception& e) {
  std::string text = e.what();
  if (e.HasCode()) text += " Result: " + ResultText(e.GetCode());
  return text;
}

}  // namespace SSM
}  // namespace QVN
