// The messages the browser front end's page sends: read strictly, then carried out against
// the tree with the same checks as the scripted front end's.
#include <nlohmann/json.hpp>
#include <set>

#include "instwizard/browser_front.h"
#include "instwizard/script.h"

namespace setup {
namespace {

using json = nlohmann::json;

// The parser reports a plain value in the root object at depth 1, one in a nested object at 2 and
// one a level further down at 3, which is refused. What nests within the limit still fails the
// type or field checks below.
constexpr int kMaxMessageDepth = 2;

// Takes only a JSON integer without a sign: -1 and 1.0 are refused as well as "1". On failure *out
// keeps its old value.
bool Unsigned(const json& j, const char* key, uint64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return false;
  *out = it->get<uint64_t>();
  return true;
}

}  // namespace

std::string ReadBrowserMessage(const std::string& text, BrowserMessage* out) {
  // Measured before parsing, so an oversized text costs no parse.
  if (text.size() > kMaxBrowserMessage) return "message too long";
  bool too_deep = false;
  json m = json::parse(
      text,
      [&](int depth, json::parse_event_t, json&) {
        if (depth > kMaxMessageDepth) too_deep = true;
        return !too_deep;
      },
      false);
  // Tested before is_discarded(), because the callback's refusal also discards values and would
  // otherwise be reported as bad JSON.
  if (too_deep) return "message nested too deeply";
  if (m.is_discarded() || !m.is_object()) return "not a JSON object";
  auto t = m.find("t");
  if (t == m.end() || !t->is_string()) return "no message type";
  BrowserMessage r;
  // The number may be left out, but when present it must be unsigned, as the reply carries it
  // back.
  if (m.contains("n") && !Unsigned(m, "n", &r.seq)) return "bad sequence number";
  std::set<std::string> allowed = {"t", "n"};
  if (*t == "event") {
    r.kind = BrowserMessage::Kind::Event;
    allowed.insert({"u", "e", "v"});
    if (!Unsigned(m, "u", &r.uid)) return "no element";
    auto e = m.find("e");
    if (e == m.end() || !e->is_string()) return "no event";
    r.event = e->get<std::string>();
    if (r.event != "click" && r.event != "check" && r.event != "value" && r.event != "choose")
      return "unknown event " + r.event.substr(0, 32);
    auto v = m.find("v");
    if (v != m.end()) {
      if (!v->is_string()) return "the value is not text";
      r.value = v->get<std::string>();
      if (r.value.size() > kMaxBrowserValue) return "the value is too long";
    }
    if (r.event == "check" && r.value != "yes" && r.value != "no") return "a check is yes or no";
  } else if (*t == "answer") {
    r.kind = BrowserMessage::Kind::Answer;
    allowed.insert({"id", "a"});
    uint64_t answer = 0;
    // The bound of 64 is checked on the 64-bit value, so the cast to int below cannot overflow.
    if (!Unsigned(m, "id", &r.box) || !Unsigned(m, "a", &answer) || answer > 64) return "bad answer";
    r.answer = static_cast<int>(answer);
  } else {
    return "unknown message type";
  }
  // The allowed set depends on the kind: an answer that also carries "u" ends here with "unknown
  // field u". Only after this loop is *out written, so a refused message leaves it untouched.
  for (auto it = m.begin(); it != m.end(); ++it)
    if (!allowed.count(it.key())) return "unknown field " + it.key().substr(0, 32);
  *out = std::move(r);
  return "";
}

std::string ApplyBrowserEvent(htmlayout::Document& doc, const htmlayout::GuiLoop& loop, const BrowserMessage& m) {
  if (m.kind != BrowserMessage::Kind::Event) return "not an event";
  htmlayout::Element* e = doc.FindByUid(m.uid);
  std::string refused = RefuseUserEvent(doc, loop, e);
  if (!refused.empty()) return refused;
  // A check that already has the asked state counts as done without calling the document: a
  // checked box asked for "yes" returns success and changes nothing.
  bool ok = false;
  if (m.event == "click") ok = doc.UserClick(e);
  else if (m.event == "check") ok = e->IsChecked() == (m.value == "yes") || doc.UserSetChecked(e, m.value == "yes");
  else if (m.event == "value") ok = m.value.size() <= kMaxBrowserValue && doc.UserSetValue(e, m.value);
  else if (m.event == "choose") ok = doc.UserChoose(e, m.value);
  else return "unknown event " + m.event;
  return ok ? "" : "the element does not take " + m.event;
}

}  // namespace setup
