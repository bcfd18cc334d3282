// The wizard's scripted front end: a file of user actions played against the pages through
// the same event dispatch a person's clicks take.
//
//   click ID | check ID | uncheck ID     press a button or link, set a check box or radio
//   type ID TEXT                          the edit's new text (the rest of the line)
//   choose ID VALUE                       an item of a selector button
//   wait PAGE [SECONDS]                   until that page is shown (default 60 s)
//   wait-enabled ID [SECONDS]             until the element is shown and enabled
//   answer retry|cancel|yes|no|ok         the answer to the next message box
//   stop-service NAME                     what the user does in the services console
//
// Blank lines and lines starting with '#' are skipped. A message box that the script does not
// answer takes Cancel, No or OK.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "htmlayout/dom.h"
#include "htmlayout/loop.h"

namespace setup {

struct ScriptCommand {
  int line = 0;
  std::string verb;
  std::string id;    // element, page or service name
  std::string text;  // type's text, choose's value
  int answer = 0;    // answer's box answer (htmlayout::IDOK ...)
  double seconds = 60;
};

struct ScriptError : std::runtime_error {
  ScriptError(int line, const std::string& what)
      : std::runtime_error("line " + std::to_string(line) + ": " + what), line(line) {}
  int line;
};

// Throws ScriptError for an unknown command or a missing or bad argument.
std::vector<ScriptCommand> ParseScript(const std::string& text);
// Reads the file named by VXL_SETUP_SCRIPT: it must be a regular file owned by root and not
// writable by group or others, at most 1 MiB. Throws std::runtime_error with the reason.
std::string ReadScriptFile(const std::string& path);

// The page shown: the id of the first page block with the class "visible" below body#installer.
std::string ShownPage(const htmlayout::Document& doc);

// Checks a user's event against the tree: the element exists, is shown and enabled, and no
// box is open. Empty when the event may go; otherwise the reason.
std::string RefuseUserEvent(const htmlayout::Document& doc, const htmlayout::GuiLoop& loop,
                            const htmlayout::Element* target);

class ScriptedFrontEnd {
 public:
  struct Hooks {
    std::function<void(const std::string&)> log;                 // front-end lines for the setup log
    std::function<bool(const std::string&)> stop_service;        // stop-service NAME
    std::function<void(int line, const std::string&)> failed;    // a script error: the wizard closes as a cancel
    std::function<std::string(const htmlayout::Document&)> page;  // default: ShownPage
    std::function<bool()> window_hidden;  // on the loop's thread: no page shown, no event taken
    // On the loop's thread: the run has ended and its last page is up, so a wait for another
    // page fails at once.
    std::function<bool()> settled;
    double answer_wait_seconds = 60;                              // how long answer waits for a box
  };
  // The document and loop belong to the wizard window; the front end only acts through the loop.
  ScriptedFrontEnd(htmlayout::Document& doc, htmlayout::GuiLoop& loop, std::vector<ScriptCommand> script, Hooks hooks);
  ~ScriptedFrontEnd();

  void Start();  // plays the script on a thread of its own
  void Stop();   // ends it (the wizard has closed)
  void Join();
  bool Finished() const;
  bool Failed() const;

 private:
  void Play();
  bool RunOnLoop(const std::function<std::string()>& fn, std::string& error);
  bool WaitFor(const std::function<bool()>& cond, double seconds);
  void OnBox(const std::optional<htmlayout::Box>& box);
  void Log(const std::string& line);

  htmlayout::Document& doc_;
  htmlayout::GuiLoop& loop_;
  std::vector<ScriptCommand> script_;
  Hooks hooks_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  size_t next_ = 0;
  bool stop_ = false;
  bool acting_ = false;  // a user action is under way (a box it opens is the script's)
  bool finished_ = false;
  bool failed_ = false;
};

}  // namespace setup
