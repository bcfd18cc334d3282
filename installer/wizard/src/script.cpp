#include "instwizard/script.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <sstream>

namespace setup {
namespace {

constexpr size_t kMaxScript = 1u << 20;

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Splits off the first word; rest keeps its inner blanks.
std::string Word(std::string& rest) {
  rest = Trim(rest);
  size_t sp = rest.find_first_of(" \t");
  std::string w = rest.substr(0, sp);
  rest = sp == std::string::npos ? "" : Trim(rest.substr(sp));
  return w;
}

double Seconds(const std::string& s, int line) {
  if (s.empty()) return 60;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  if (errno || !end || *end || !(v >= 0) || v > 86400) throw ScriptError(line, "bad seconds \"" + s + "\"");
  return v;
}

std::string KindName(htmlayout::WidgetKind k) {
  using K = htmlayout::WidgetKind;
  switch (k) {
    case K::Button: return "button";
    case K::CheckBox: return "check box";
    case K::Radio: return "radio";
    case K::Edit: return "edit";
    case K::Password: return "password";
    case K::Selector: return "selector";
    case K::Hyperlink: return "link";
    default: return "element";
  }
}

}  // namespace

std::vector<ScriptCommand> ParseScript(const std::string& text) {
  if (text.size() > kMaxScript) throw ScriptError(0, "script too large");
  std::vector<ScriptCommand> out;
  std::istringstream in(text);
  std::string raw;
  int line = 0;
  while (std::getline(in, raw)) {
    ++line;
    std::string rest = Trim(raw);
    if (rest.empty() || rest[0] == '#') continue;
    for (char c : rest)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') throw ScriptError(line, "control character");
    ScriptCommand c;
    c.line = line;
    c.verb = Word(rest);
    auto need_id = [&] {
      c.id = Word(rest);
      if (c.id.empty()) throw ScriptError(line, c.verb + " needs a name");
    };
    if (c.verb == "click" || c.verb == "check" || c.verb == "uncheck" || c.verb == "stop-service") {
      need_id();
      if (!rest.empty()) throw ScriptError(line, "unexpected \"" + rest + "\"");
    } else if (c.verb == "type") {
      need_id();
      c.text = rest;
    } else if (c.verb == "choose") {
      need_id();
      c.text = Word(rest);
      if (c.text.empty() || !rest.empty()) throw ScriptError(line, "choose needs one value");
    } else if (c.verb == "wait" || c.verb == "wait-enabled") {
      need_id();
      std::string s = Word(rest);
      if (!rest.empty()) throw ScriptError(line, "unexpected \"" + rest + "\"");
      c.seconds = Seconds(s, line);
    } else if (c.verb == "answer") {
      std::string a = Word(rest);
      if (!rest.empty()) throw ScriptError(line, "unexpected \"" + rest + "\"");
      if (a == "retry") c.answer = htmlayout::IDRETRY;
      else if (a == "cancel") c.answer = htmlayout::IDCANCEL;
      else if (a == "yes") c.answer = htmlayout::IDYES;
      else if (a == "no") c.answer = htmlayout::IDNO;
      else if (a == "ok") c.answer = htmlayout::IDOK;
      else throw ScriptError(line, "answer takes retry, cancel, yes, no or ok");
      c.id = a;
    } else {
      throw ScriptError(line, "unknown command \"" + c.verb + "\"");
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string ReadScriptFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string reason;
  if (::fstat(fd, &st) != 0) reason = std::strerror(errno);
  else if (!S_ISREG(st.st_mode)) reason = "not a regular file";
  else if (st.st_uid != 0) reason = "not owned by root";
  else if (st.st_mode & (S_IWGRP | S_IWOTH)) reason = "writable by group or others";
  else if (static_cast<size_t>(st.st_size) > kMaxScript) reason = "larger than 1 MiB";
  std::string data;
  if (reason.empty()) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        reason = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (data.size() > kMaxScript) {
        reason = "larger than 1 MiB";
        break;
      }
    }
  }
  ::close(fd);
  if (!reason.empty()) throw std::runtime_error("script " + path + " refused: " + reason);
  return data;
}

std::string ShownPage(const htmlayout::Document& doc) {
  if (!doc.Root()) return "";
  for (htmlayout::Element* e : doc.Select("body#installer > div"))
    if (e->HasClass("visible")) return e->Id();
  return "";
}

std::string RefuseUserEvent(const htmlayout::Document& doc, const htmlayout::GuiLoop& loop,
                            const htmlayout::Element* target) {
  if (!target || target->Owner() != &doc) return "no such element";
  if (loop.OpenBox()) return "a message box is open";
  if (!target->IsShown()) return "element is not shown";
  if (!target->IsEnabled()) return "element is disabled";
  return "";
}

ScriptedFrontEnd::ScriptedFrontEnd(htmlayout::Document& doc, htmlayout::GuiLoop& loop,
                                   std::vector<ScriptCommand> script, Hooks hooks)
    : doc_(doc), loop_(loop), script_(std::move(script)), hooks_(std::move(hooks)) {
  if (!hooks_.page) hooks_.page = ShownPage;
  if (hooks_.window_hidden) {
    auto shown = hooks_.page;
    auto hidden = hooks_.window_hidden;
    hooks_.page = [shown, hidden](const htmlayout::Document& d) { return hidden() ? std::string() : shown(d); };
  }
  loop_.SetBoxListener([this](const std::optional<htmlayout::Box>& b) { OnBox(b); });
}

ScriptedFrontEnd::~ScriptedFrontEnd() {
  Stop();
  Join();
  loop_.SetBoxListener(nullptr);
}

void ScriptedFrontEnd::Log(const std::string& line) {
  if (hooks_.log) hooks_.log(line);
}

void ScriptedFrontEnd::Start() { thread_ = std::thread([this] { Play(); }); }

void ScriptedFrontEnd::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
}

void ScriptedFrontEnd::Join() {
  if (thread_.joinable()) thread_.join();
}

bool ScriptedFrontEnd::Finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

bool ScriptedFrontEnd::Failed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_;
}

// On the loop's thread as a box opens: the script answers it when its next command is an
// answer; otherwise the box takes its default at once.
void ScriptedFrontEnd::OnBox(const std::optional<htmlayout::Box>& box) {
  if (!box) {
    cv_.notify_all();
    return;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!stop_ && !finished_ && (acting_ || (next_ < script_.size() && script_[next_].verb == "answer"))) {
    cv_.notify_all();  // the player answers it, or gives the default after the action
    return;
  }
  lock.unlock();
  int def = htmlayout::DefaultAnswer(box->flags);
  Log("message box \"" + box->text + "\" not answered by the script: " +
      (def == htmlayout::IDCANCEL ? "Cancel" : def == htmlayout::IDNO ? "No" : "OK"));
  loop_.Answer(box->id, def);
}

bool ScriptedFrontEnd::WaitFor(const std::function<bool()>& cond, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (stop_) return false;
    lock.unlock();
    bool ok = cond();
    lock.lock();
    if (ok) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

// Runs fn on the loop's thread as a user's event; returns when it has run or a box it opened
// is up (the box is then the script's next business).
bool ScriptedFrontEnd::RunOnLoop(const std::function<std::string()>& fn, std::string& error) {
  auto done = std::make_shared<std::promise<std::string>>();
  auto f = done->get_future();
  loop_.Post([fn, done] { done->set_value(fn()); });
  for (;;) {
    if (f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) {
      error = f.get();
      return error.empty();
    }
    if (loop_.OpenBox()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_) return false;
  }
}

// Asks the loop's thread for a fact; none while a box holds the loop or the loop has ended.
template <typename T>
static std::optional<T> AskLoop(htmlayout::GuiLoop& loop, std::function<T()> fn) {
  auto p = std::make_shared<std::promise<T>>();
  auto f = p->get_future();
  loop.Post([p, fn] { p->set_value(fn()); });
  for (int i = 0; i < 20; ++i) {
    if (f.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready) return f.get();
    if (!loop.Running() || loop.OpenBox()) return std::nullopt;
  }
  return std::nullopt;
}

void ScriptedFrontEnd::Play() {
  for (;;) {
    ScriptCommand c;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_ || next_ >= script_.size()) break;
      c = script_[next_];
    }
    std::string error;
    bool ok = true;
    auto on_element = [&](const std::function<std::string(htmlayout::Element*)>& act) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        acting_ = true;
      }
      return RunOnLoop([this, act, id = c.id]() -> std::string {
        if (hooks_.window_hidden && hooks_.window_hidden()) return "the window is not shown (" + id + ")";
        htmlayout::Element* e = doc_.FindById(id);
        std::string refused = RefuseUserEvent(doc_, loop_, e);
        if (!refused.empty()) return refused + " (" + id + ")";
        return act(e);
      }, error);
    };
    if (c.verb == "click") {
      ok = on_element([this, c](htmlayout::Element* e) -> std::string {
        return doc_.UserClick(e) ? "" : "cannot click a " + KindName(e->Kind());
      });
    } else if (c.verb == "check" || c.verb == "uncheck") {
      bool on = c.verb == "check";
      ok = on_element([this, c, on](htmlayout::Element* e) -> std::string {
        if (e->IsChecked() == on) return "";
        return doc_.UserSetChecked(e, on) ? "" : "cannot " + c.verb + " a " + KindName(e->Kind());
      });
    } else if (c.verb == "type") {
      ok = on_element([this, c](htmlayout::Element* e) -> std::string {
        return doc_.UserSetValue(e, c.text) ? "" : "cannot type into a " + KindName(e->Kind());
      });
    } else if (c.verb == "choose") {
      ok = on_element([this, c](htmlayout::Element* e) -> std::string {
        return doc_.UserChoose(e, c.text) ? "" : "no item \"" + c.text + "\"";
      });
    } else if (c.verb == "wait") {
      std::string page = c.id;
      auto page_fn = hooks_.page;
      auto settled = hooks_.settled;
      htmlayout::Document* doc = &doc_;
      std::string last;  // the last page of a run that has ended, when it is another one
      ok = WaitFor([&] {
        auto shown = AskLoop<std::pair<std::string, bool>>(loop_, [page_fn, settled, doc] {
          return std::make_pair(page_fn(*doc), settled && settled());
        });
        if (shown && shown->first != page && shown->second) {
          last = shown->first;
          return true;  // nothing but the user changes the page now
        }
        return shown && shown->first == page;
      }, c.seconds);
      if (!last.empty()) ok = false, error = "page " + page + " not shown: the run has ended on " + last;
      else if (!ok) error = "page " + page + " not shown within " + std::to_string(c.seconds) + " s";
    } else if (c.verb == "wait-enabled") {
      std::string id = c.id;
      htmlayout::Document* doc = &doc_;
      auto hidden = hooks_.window_hidden;
      ok = WaitFor([&] {
        auto on = AskLoop<bool>(loop_, [doc, id, hidden] {
          if (hidden && hidden()) return false;
          htmlayout::Element* e = doc->FindById(id);
          return e && e->IsShown() && e->IsEnabled();
        });
        return on && *on;
      }, c.seconds);
      if (!ok) error = id + " not enabled within " + std::to_string(c.seconds) + " s";
    } else if (c.verb == "answer") {
      ok = WaitFor([&] { return loop_.OpenBox().has_value(); }, hooks_.answer_wait_seconds);
      if (ok) {
        auto box = loop_.OpenBox();
        if (!box || !loop_.Answer(box->id, c.answer)) {
          ok = false;
          error = "the box has no " + c.id + " button";
        } else {
          Log("message box \"" + box->text + "\" answered " + c.id);
        }
      } else {
        error = "no message box to answer";
      }
    } else if (c.verb == "stop-service") {
      ok = hooks_.stop_service && hooks_.stop_service(c.id);
      if (!ok) error = "cannot stop service " + c.id;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      acting_ = false;
      if (stop_) break;
      if (!ok) {
        failed_ = true;
        finished_ = true;
      } else {
        ++next_;
      }
    }
    if (!ok) {
      Log("script line " + std::to_string(c.line) + " failed: " + error);
      if (hooks_.failed) hooks_.failed(c.line, error);
      return;
    }
    // a box this command opened and the next command does not answer takes its default
    if (auto box = loop_.OpenBox()) {
      std::unique_lock<std::mutex> lock(mutex_);
      bool answers = next_ < script_.size() && script_[next_].verb == "answer";
      lock.unlock();
      if (!answers) OnBox(box);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  finished_ = true;
}

}  // namespace setup
