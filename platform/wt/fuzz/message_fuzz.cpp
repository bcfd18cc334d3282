// The page's messages: parsed with the server's limits, then checked and carried out
// against a small widget tree.
#include <Wt/WApplication.h>
#include <Wt/WDialog.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "../src/ws_connection.h"

using namespace Wt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  Json msg = detail::parseLimited(text, 65536, 32);
  if (!msg.is_object()) return 0;
  WEnvironment env;
  WApplication app(env);
  // Known ids so that the fuzzer can reach every kind: w-ids are per process, so the
  // message's id is mapped onto one of these by its last digit.
  WWidget* widgets[] = {new WPushButton("b", app.root()), new WLineEdit("e", app.root()),
                        new WCheckBox("c", app.root()), new WComboBox(app.root()),
                        new WText("t", app.root()), new WAnchor("", "a", app.root())};
  static_cast<WComboBox*>(widgets[3])->addItem("x");
  static_cast<WAnchor*>(widgets[5])->setRefInternalPath("/p");
  auto* d = new WDialog("d");
  new WLineEdit(d->contents());
  if (msg.contains("id") && msg["id"].is_string()) {
    std::string id = msg["id"];
    if (!id.empty()) {
      unsigned k = static_cast<unsigned char>(id.back()) % 7;
      msg["id"] = k < 6 ? widgets[k]->id() : d->id();
    }
  }
  if (msg.contains("f") && msg["f"].is_object()) {
    Json f = Json::object();
    unsigned i = 0;
    for (auto it = msg["f"].begin(); it != msg["f"].end() && i < 8; ++it, ++i) f[widgets[i % 6]->id()] = it.value();
    msg["f"] = f;
  }
  detail::dispatchEvent(&app, msg);
  app.takeUpdate();
  WApplication::setInstance(nullptr);
  return 0;
}
