// Inner HTML from any text: parsed or set as text, then serialized and parsed again.
#include <cstdint>
#include <string>

#include "htmlayout/dom.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    htmlayout::SetLogSink([](const std::string&) {});
    return true;
  }();
  (void)quiet;
  htmlayout::Document doc;
  if (!doc.Load("<body><div id=\"t\"/></body>", "", nullptr)) __builtin_trap();
  htmlayout::Element* t = doc.FindById("t");
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!t->SetInnerHtml(text)) return 0;
  std::string again = t->InnerHtml();
  if (!t->SetInnerHtml(again)) __builtin_trap();  // what we write always parses back
  if (t->InnerHtml() != again) __builtin_trap();
  return 0;
}
