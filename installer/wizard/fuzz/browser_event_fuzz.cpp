// The browser front end's message reader over any text, and what it reads carried out
// against a small page: nothing may crash, and a refused event changes nothing.
#include <cstdint>
#include <string>

#include "htmlayout/dom.h"
#include "htmlayout/loop.h"
#include "instwizard/browser_front.h"

namespace {

const char* kPage =
    "<html><body id=\"installer\">"
    "<div id=\"shown\" class=\"visible\">"
    "<input type=\"checkbox\" id=\"box\" class=\"master-01\"/>"
    "<button id=\"next\" class=\"sub-master-01\">Next</button>"
    "<input type=\"text\" id=\"name\"/><input type=\"password\" id=\"secret\"/>"
    "<button type=\"selector\" id=\"lang\"><caption>en</caption><popup><li value=\"en\">en</li>"
    "<li value=\"ru\">ru</li></popup></button>"
    "<a id=\"link\" exhref=\"https://example.org/\">link</a>"
    "<input type=\"radio\" name=\"r\" id=\"r1\"/><input type=\"radio\" name=\"r\" id=\"r2\"/>"
    "</div>"
    "<div id=\"gone\" style=\"visibility: collapse;\"><button id=\"hidden\">Hidden</button></div>"
    "</body></html>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = (htmlayout::SetLogSink([](const std::string&) {}), true);
  (void)quiet;
  setup::BrowserMessage m;
  std::string error = setup::ReadBrowserMessage(std::string(reinterpret_cast<const char*>(data), size), &m);
  if (!error.empty() || m.kind != setup::BrowserMessage::Kind::Event) return 0;
  if (m.value.size() > setup::kMaxBrowserValue) __builtin_trap();
  htmlayout::Document doc;
  if (!doc.Load(kPage, "file:///", nullptr)) __builtin_trap();
  htmlayout::GuiLoop loop;
  int events = 0;
  doc.SetEventHandler([&](const htmlayout::BehaviorEvent&) { ++events; });
  // uids are small numbers in load order: aim some of the input at real elements
  setup::BrowserMessage aimed = m;
  aimed.uid = m.uid % 64;
  for (const auto* msg : {&m, &aimed}) {
    uint64_t before = doc.Revision();
    int seen = events;
    std::string refused = setup::ApplyBrowserEvent(doc, loop, *msg);
    if (!refused.empty() && (doc.Revision() != before || events != seen)) __builtin_trap();
  }
  htmlayout::Element* hidden = doc.FindById("hidden");
  if (hidden) {
    setup::BrowserMessage at = m;
    at.uid = hidden->Uid();
    if (setup::ApplyBrowserEvent(doc, loop, at).empty()) __builtin_trap();
  }
  return 0;
}
