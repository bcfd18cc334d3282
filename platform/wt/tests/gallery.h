// The gallery application: each facility of the layer on one page, for the layer's
// tests (the protocol client and the browser).
#pragma once
#include <Wt/WApplication.h>
#include <Wt/WDialog.h>
#include <Wt/WFileUpload.h>
#include <Wt/WFormWidgets.h>
#include <Wt/WResource.h>
#include <Wt/WServer.h>
#include <Wt/WValidator.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

using namespace Wt;

namespace {

// Each new Gallery overwrites it, so it points to the one made last.
std::atomic<WApplication*> g_lastApp{nullptr};
// Taken from nowUs(), so it compares only with other values of that function in the same process.
std::atomic<long long> g_pushedAtUs{0};
// Guards g_lastSpool, which the upload handler writes while another thread may want to read it.
std::mutex g_spoolMutex;
std::string g_lastSpool;  // the spool file of the last upload

// A steady clock has no fixed relation to the time of day; only differences between two values
// mean something.
long long nowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A download: a text file under a name with non-ASCII letters.
class Report : public WResource {
 public:
  using WResource::WResource;
  // Wt requires this in the destructor of the derived class: it waits for requests still being
  // handled, which would otherwise run on a half-destroyed object.
  ~Report() override { beingDeleted(); }
  void handleRequest(const Http::Request&, Http::Response& r) override {
    r.setMimeType("text/plain; charset=utf-8");
    r.out() << "report body\n";
  }
};

// Exercises the facilities one widget at a time.
class Gallery : public WApplication {
 public:
  // Most handlers write their outcome to the status text, so a test can act and then wait for that
  // one widget to change.
  explicit Gallery(const WEnvironment& env) : WApplication(env) {
    setTitle("Gallery");
    g_lastApp = this;
    // Without this, triggerUpdate() in the Push handler could not reach the browser outside an
    // event.
    enableUpdates(true);
    status = new WText("idle", PlainText, root());
    status->setObjectName("status");
    auto* count = new WPushButton("Count", root());
    count->clicked().connect(this, [this]() { status->setText(std::to_string(++clicks)); });
    auto* hidden = new WPushButton("Hidden", root());
    hidden->hide();
    // Connected although the button is hidden: a click event that got through to it would show in
    // the status.
    hidden->clicked().connect(this, [this]() { status->setText("hidden clicked"); });
    auto* box = new WContainerWidget(root());
    // Disables the button inside along with it; off itself is never disabled directly.
    box->disable();
    auto* off = new WPushButton("Off", box);
    off->clicked().connect(this, [this]() { status->setText("disabled clicked"); });
    ro = new WLineEdit("fixed", root());
    // Read below also reports this field's text as the server has it, so a value accepted from a
    // client in spite of read-only would show.
    ro->setReadOnly(true);
    edit = new WLineEdit(root());
    edit->setValidator(new WIntValidator(0, 100));
    auto* read = new WPushButton("Read", root());
    read->clicked().connect(this, [this]() { status->setText("text=" + edit->text().toUTF8() + " ro=" + ro->text().toUTF8()); });
    // A script edits a text area; the edit reaches the server with the next event.
    auto* area = new WTextArea("ab", root());
    auto* insert = new WPushButton("Insert", root());
    // The handler's copy of the shared pointer keeps the slot alive as long as the connection.
    auto slot = std::make_shared<JSlot>("", insert);
    insert->clicked().connect(this, [area, slot]() {
      // Replaces the selection: with the cursor after the a of "ab", the area becomes "a%X'<", a
      // line break and "b". jsStringLiteral does the quoting, since the text holds a quote and a
      // line break that would end a plain literal.
      slot->setJavaScript("var t=" + area->jsRef() + ";if(t){var s=t.selectionStart;t.value=t.value.substring(0,s)+" +
                          jsStringLiteral("%X'<\n") + "+t.value.substring(t.selectionEnd);}");
      slot->exec();
    });
    auto* readArea = new WPushButton("Show area", root());
    readArea->clicked().connect(this, [this, area]() { status->setText("area=" + area->text().toUTF8()); });
    combo = new WComboBox(root());
    combo->addItem("zero");
    combo->addItem("one");
    combo->activated().connect(this, [this](int i) { status->setText("combo=" + std::to_string(i)); });

    // A list with extended selection: the button shows the selected rows.
    auto* many = new WSelectionBox(root());
    for (const char* t : {"red", "green", "blue"}) many->addItem(t);
    many->setSelectionMode(ExtendedSelection);
    many->setVerticalSize(3);
    auto* showRows = new WPushButton("Show rows", root());
    showRows->clicked().connect(this, [this, many]() {
      std::string rows = "rows";
      // With red and blue selected the status reads "rows 0 2", with none just "rows".
      for (int r : many->selectedIndexes()) rows += " " + std::to_string(r);
      status->setText(rows);
    });

    auto* ask = new WPushButton("Ask", root());
    ask->clicked().connect(this, [this]() {
      // On the heap, because exec() returns before the user answers and the dialog must outlive
      // this handler.
      auto* d = new WDialog("Question");
      auto* name = new WLineEdit(d->contents());
      // Enter accepts both from the line edit and from the dialog as a whole.
      name->enterPressed().connect(d, &WDialog::accept);
      d->enterPressed().connect(d, &WDialog::accept);
      auto* ok = new WPushButton("Ok", d->footer());
      ok->clicked().connect(d, &WDialog::accept);
      auto* cancel = new WPushButton("Cancel", d->footer());
      cancel->clicked().connect(d, &WDialog::reject);
      d->exec([this, d, name](WDialog::DialogCode code) {
        // The name is read before the delete, which takes the line edit with it.
        status->setText(std::string(code == WDialog::Accepted ? "accepted " : "rejected ") + name->text().toUTF8());
        delete d;
      });
      status->setText("asking");  // runs before the answer: exec returned at once
    });
    auto* warn = new WPushButton("Warn", root());
    warn->clicked().connect(this, [this]() {
      // Any answer other than Ok is shown as cancel.
      WMessageBox::show("Error", "Something failed", Ok | Cancel,
                        [this](StandardButton b) { status->setText(b == Ok ? "box ok" : "box cancel"); });
    });
    auto* menuTarget = new WText("Right-click me", PlainText, root());
    menuTarget->contextMenu().connect(this, [this](const WMouseEvent& e) {
      auto* m = new WPopupMenu();
      m->addItem("Rename");
      m->addSeparator();
      m->addItem("Delete");
      m->exec(e, [this, m](WMenuItem* item) {
        // item is null when the menu closes without a choice. Its text is read before the menu,
        // which owns it, is deleted.
        status->setText(item ? "menu " + item->text().toUTF8() : "menu none");
        delete m;
      });
    });
    auto* push = new WPushButton("Push", root());
    push->clicked().connect(this, [this]() {
      WApplication* app = this;
      // The change is made outside any event, so the thread needs the UpdateLock before it touches
      // widgets. The lock tests false when the application can no longer be locked, and then
      // nothing is done.
      std::thread([app]() {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        WApplication::UpdateLock lock(app);
        if (!lock) return;
        auto* g = static_cast<Gallery*>(app);
        new WText("pushed row", PlainText, g->root());
        // Taken right before the push, so the time until a client sees the row does not include
        // the pause above.
        g_pushedAtUs = nowUs();
        app->triggerUpdate();
      }).detach();
    });
    auto* bye = new WPushButton("Quit", root());
    bye->clicked().connect(this, [this]() { quit(); });
    auto* report = new Report(this);
    // The literal is split because a hex escape takes in every hex digit that follows: "\xBCber"
    // would read the b and e as part of the number.
    report->suggestFileName("Bericht \xC3\xBC" "ber \xE2\x82\xAC.txt");
    new WAnchor(report->url(), "Download", root());
    auto* go = new WAnchor("", "Go deeper", root());
    // A click changes the internal path without loading a new page, and the handler below then
    // shows "path /deeper/1".
    go->setRefInternalPath("/deeper/1");
    internalPathChanged().connect(this, [this](const std::string& p) { status->setText("path " + p); });
    // An upload starts as soon as a file is chosen; the status tells what arrived.
    auto* up = new WFileUpload(root());
    up->changed().connect(up, &WFileUpload::upload);
    up->uploaded().connect(this, [this, up]() {
      // Binary mode keeps the bytes as they were uploaded, with no line-end conversion.
      std::ifstream in(up->spoolFileName(), std::ios::binary);
      std::ostringstream body;
      body << in.rdbuf();
      {
        // The lock covers only the copy of the name and is released before the status is set.
        std::lock_guard<std::mutex> g(g_spoolMutex);
        g_lastSpool = up->spoolFileName();
      }
      // At most the first 64 bytes of the content are shown, after the client's file name and the
      // content type.
      status->setText("uploaded " + up->clientFileName().toUTF8() + " (" + up->contentDescription().toUTF8() +
                      ") " + body.str().substr(0, 64));
    });
    up->fileTooLarge().connect(this, [this](::int64_t size) { status->setText("too large " + std::to_string(size)); });
  }
  // These widgets belong to the tree under root(); the pointers here do not own them.
  WText* status;
  WLineEdit* ro;
  WLineEdit* edit;
  WComboBox* combo;
  // Incremented before it is shown, so the first click on Count displays 1.
  int clicks = 0;
};

}  // namespace
