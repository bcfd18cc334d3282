#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "instwizard/script.h"
#include "testkit/testkit.h"

using namespace setup;
using htmlayout::Document;
using htmlayout::Element;
using htmlayout::GuiLoop;

TEST(ScriptReader, Commands) {
  auto cmds = ParseScript(
      "# install with defaults\n\n"
      "check notify_user\n"
      "  click start_next  \n"
      "type old_settings_username  the admin\n"
      "choose lang_button ru\n"
      "wait 06_ready 2.5\n"
      "wait-enabled ready_install\n"
      "answer retry\n"
      "stop-service fwsrv\n"
      "uncheck remove_save_settings_checkbox\n");
  ASSERT_EQ(cmds.size(), 9u);
  EXPECT_EQ(cmds[0].line, 3);
  EXPECT_EQ(cmds[1].verb, "click");
  EXPECT_EQ(cmds[1].id, "start_next");
  EXPECT_EQ(cmds[2].text, "the admin");
  EXPECT_EQ(cmds[3].text, "ru");
  EXPECT_DOUBLE_EQ(cmds[4].seconds, 2.5);
  EXPECT_DOUBLE_EQ(cmds[5].seconds, 60);
  EXPECT_EQ(cmds[6].answer, htmlayout::IDRETRY);
  EXPECT_EQ(cmds[7].id, "fwsrv");
  EXPECT_EQ(cmds[8].line, 11);
}

TEST(ScriptReader, ErrorsNameTheirLine) {
  struct Case {
    const char* text;
    int line;
  } cases[] = {
      {"press start_next\n", 1}, {"check a\nclick\n", 2},     {"click a b\n", 1},    {"wait p -1\n", 1},
      {"wait p soon\n", 1},      {"answer maybe\n", 1},       {"choose x\n", 1},     {"choose x a b\n", 1},
      {"\n\nanswer yes no\n", 3}, {"type\n", 1},              {"click a\x01\n", 1},  {"wait p 1e9\n", 1},
  };
  for (const auto& c : cases) {
    try {
      ParseScript(c.text);
      ADD_FAILURE() << c.text;
    } catch (const ScriptError& e) {
      EXPECT_EQ(e.line, c.line) << c.text;
      EXPECT_EQ(std::string(e.what()).rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << e.what();
    }
  }
}

TEST(ScriptReader, FileMustBeRootsAndNotWritableByOthers) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file";
  testkit::TempRoot root;
  std::string path = root.path() + "/install.script";
  std::ofstream(path) << "click start_next\n";
  chmod(path.c_str(), 0644);
  EXPECT_EQ(ReadScriptFile(path), "click start_next\n");
  chmod(path.c_str(), 0666);
  EXPECT_THROW(ReadScriptFile(path), std::runtime_error);
  chmod(path.c_str(), 0620);
  EXPECT_THROW(ReadScriptFile(path), std::runtime_error);
  chmod(path.c_str(), 0644);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  EXPECT_THROW(ReadScriptFile(path), std::runtime_error);
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  std::string link = root.path() + "/link.script";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  EXPECT_THROW(ReadScriptFile(link), std::runtime_error);
  EXPECT_THROW(ReadScriptFile(root.path()), std::runtime_error);
  EXPECT_THROW(ReadScriptFile(root.path() + "/none"), std::runtime_error);
}

namespace {

const char* kPages = R"(<html><body id="installer">
<div id="01_start" class="vflow visible">
  <input type="checkbox" id="notify_user" class="master-01"/>
  <div class="actions"><button id="start_next" class="sub-master-01">Next</button>
  <button id="start_exit" class="cancel">Exit</button></div>
  <input type="text" id="user"/>
  <button type="selector" id="lang" class="language_select"><caption>English</caption>
    <popup><li value="en">English</li><li value="ru">Russian</li></popup></button>
</div>
<div id="02_next" class="vflow hidden"><button id="done">Done</button></div>
</body></html>)";

// A small window: next shows the second page, exit asks whether to leave.
struct Window {
  Document doc;
  GuiLoop loop;
  std::vector<std::string> log;
  std::mutex log_mutex;
  std::string typed;
  int exit_answer = 0;
  Window() {
    EXPECT_TRUE(doc.Load(kPages, "", nullptr));
    doc.SetEventHandler([this](const htmlayout::BehaviorEvent& ev) {
      std::string id = ev.target->Id();
      if (ev.cmd == htmlayout::BUTTON_CLICK && id == "start_next") {
        doc.FindById("01_start")->SetAttribute("class", "vflow hidden");
        doc.FindById("02_next")->SetAttribute("class", "vflow visible");
      } else if (ev.cmd == htmlayout::BUTTON_CLICK && id == "start_exit") {
        exit_answer = loop.AskBox("Setup", "Leave setup?", htmlayout::MB_YESNO);
        if (exit_answer == htmlayout::IDYES) loop.Quit(4);
      } else if (ev.cmd == htmlayout::EDIT_VALUE_CHANGED) {
        typed = ev.target->Value();
      }
    });
  }
  ScriptedFrontEnd::Hooks Hooks(int* failed_line = nullptr) {
    ScriptedFrontEnd::Hooks h;
    h.log = [this](const std::string& l) {
      std::lock_guard<std::mutex> lock(log_mutex);
      log.push_back(l);
    };
    h.failed = [this, failed_line](int line, const std::string&) {
      if (failed_line) *failed_line = line;
      loop.Quit(3);
    };
    h.stop_service = [](const std::string& name) { return name == "fwsrv"; };
    h.answer_wait_seconds = 0.2;
    return h;
  }
  bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(log_mutex);
    for (const auto& l : log)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

int Play(Window& w, const std::string& script, int* failed_line = nullptr) {
  ScriptedFrontEnd fe(w.doc, w.loop, ParseScript(script), w.Hooks(failed_line));
  fe.Start();
  std::thread stopper([&] {
    fe.Join();
    if (!fe.Failed()) w.loop.Post([&] { w.loop.Quit(0); });
  });
  int code = w.loop.Run();
  fe.Stop();
  stopper.join();
  return code;
}

}  // namespace

TEST(ScriptedFrontEnd, PlaysUserEventsThroughTheDispatch) {
  Window w;
  EXPECT_EQ(Play(w,
                 "type user admin\n"
                 "choose lang ru\n"
                 "check notify_user\n"
                 "wait-enabled start_next 5\n"
                 "click start_next\n"
                 "wait 02_next 5\n"
                 "stop-service fwsrv\n"),
            0);
  EXPECT_EQ(w.typed, "admin");
  EXPECT_EQ(w.doc.FindById("lang")->Value(), "ru");
  EXPECT_EQ(ShownPage(w.doc), "02_next");
}

TEST(ScriptedFrontEnd, ErrorsEndTheRunWithTheirLine) {
  struct Case {
    const char* script;
    int line;
    const char* logged;
  } cases[] = {
      {"click start_next\n", 1, "disabled"},                        // the check box is not checked
      {"check notify_user\nclick nowhere\n", 2, "no such element"},
      {"click done\n", 1, "not shown"},                             // on a hidden page
      {"wait 02_next 0.05\n", 1, "not shown within"},
      {"choose lang fr\n", 1, "no item"},
      {"type start_exit x\n", 1, "cannot type"},
      {"stop-service other\n", 1, "cannot stop service"},
      {"answer ok\n", 1, "no message box"},
      {"click start_exit\nanswer ok\n", 2, "no ok button"},
  };
  for (const auto& c : cases) {
    Window w;
    int line = 0;
    EXPECT_EQ(Play(w, c.script, &line), 3) << c.script;
    EXPECT_EQ(line, c.line) << c.script;
    EXPECT_TRUE(w.Logged(c.logged)) << c.script;
    EXPECT_TRUE(w.Logged("script line " + std::to_string(c.line) + " failed")) << c.script;
  }
}

TEST(ScriptedFrontEnd, BoxesAreAnsweredOrTakeTheirDefault) {
  {
    Window w;  // No, then Yes
    EXPECT_EQ(Play(w, "click start_exit\nanswer no\nclick start_exit\nanswer yes\nwait never 30\n"), 4);
    EXPECT_EQ(w.exit_answer, htmlayout::IDYES);
    EXPECT_TRUE(w.Logged("answered no"));
  }
  {
    Window w;  // unanswered: No, logged, and the run goes on
    EXPECT_EQ(Play(w, "click start_exit\ncheck notify_user\nclick start_next\n"), 0);
    EXPECT_EQ(w.exit_answer, htmlayout::IDNO);
    EXPECT_TRUE(w.Logged("not answered by the script: No"));
    EXPECT_EQ(ShownPage(w.doc), "02_next");
  }
}
