// The base exception of the in-house library: a text read through GetMessage.
#pragma once

#include <string>
#include <utility>

namespace QVN {

class CCommonEx {
 public:
  explicit CCommonEx(std::string text) : text_(std::move(text)) {}
  virtual ~CCommonEx() = default;
  // The exception's text (narrow, UTF-8).
  virtual const char* GetMessage() const { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace QVN
