// Selectors from any text, run over a small fixed tree.
#include <cstdint>
#include <string>

#include "htmlayout/dom.h"
#include "htmlayout/selector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static htmlayout::Document* doc = [] {
    htmlayout::SetLogSink([](const std::string&) {});
    auto* d = new htmlayout::Document;
    d->Load("<body id=\"installer\"><div id=\"a\" class=\"x y\"><p lang=\"en ru\"><b>t</b></p></div>"
            "<div id=\"b\"><div><div><span class=\"x\"/></div></div></div></body>",
            "", nullptr);
    return d;
  }();
  try {
    htmlayout::Selector s(std::string(reinterpret_cast<const char*>(data), size));
    s.All(doc->Root());
  } catch (const htmlayout::SelectorError&) {
  }
  return 0;
}
