/*
 * Carries one file from a browser request to an upload widget. The widget registers a ticket and
 * shows it to the page as an upload address; takeUpload() exchanges the ticket for its target, and
 * an UploadReceiver spools the file part while the body is parsed. The outcome reaches the widget
 * as an event of its session, where the ticket is compared again in case the widget has moved on.
 * The duty to delete the spool file passes from the receiver to a guard in the event and then to
 * the widget.
 */
#include <Wt/WApplication.h>
#include <Wt/WFileUpload.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "random_hex.h"
#include "server_core.h"
#include "session.h"
#include "upload.h"

namespace Wt {

namespace detail {

namespace {
std::mutex g_ticketsMutex;
// An entry holds its session by shared pointer, so the session object lives at least until the
// ticket is taken or forgotten.
std::map<std::string, UploadTarget> g_tickets;

// A spooled file on its way to the widget: removed unless the widget took it.
struct SpoolGuard {
  std::string path;
  bool taken = false;
  ~SpoolGuard() {
    if (!taken && !path.empty()) ::unlink(path.c_str());
  }
};
}  // namespace

std::string registerUpload(const std::shared_ptr<Session>& s, const std::string& widgetId) {
  std::string t = randomHex(24);
  std::lock_guard<std::mutex> g(g_ticketsMutex);
  g_tickets[t] = UploadTarget{s, widgetId, t};
  return t;
}

void forgetUpload(const std::string& ticket) {
  std::lock_guard<std::mutex> g(g_ticketsMutex);
  g_tickets.erase(ticket);
}

bool takeUpload(const std::string& ticket, const std::string& browserKey, const std::string& token,
                UploadTarget& out) {
  std::lock_guard<std::mutex> g(g_ticketsMutex);
  auto it = g_tickets.find(ticket);
  if (it == g_tickets.end()) return false;
  auto& s = it->second.session;
  // A request that does not fit leaves the ticket in place, so a wrong attempt does not use it up
  // for the right page.
  if (!s || s->ending() || browserKey.empty() || s->browserKey != browserKey || s->token != token) return false;
  // Copied before the erase, which destroys the entry that it and s refer to.
  out = it->second;
  g_tickets.erase(it);
  return true;
}

UploadReceiver::UploadReceiver(UploadTarget target, const std::string& boundary, const std::string& spoolDir)
    : target_(std::move(target)), spoolDir_(spoolDir), reader_(boundary, MultipartReader::Limits()) {
  reader_.onPart = [this](const MultipartReader::Part& p) {
    // The first file part is the upload; other fields are read past.
    if (p.isFile && !haveFile_) {
      // Set before the name is looked at, so an empty file field also counts as the first file
      // part and later ones are ignored. inFile_ stays false for it, and onData then skips its
      // bytes.
      haveFile_ = true;
      clientName_ = p.fileName;
      contentType_ = p.contentType;
      if (p.fileName.empty()) return true;  // no file chosen
      inFile_ = true;
      return openSpool();
    }
    return true;
  };
  // write() may take less than it is given: of 1000 bytes it may write 600, and the loop goes on
  // with the other 400. A call interrupted by a signal is repeated.
  reader_.onData = [this](const char* d, size_t n) {
    if (!inFile_) return true;
    while (n > 0) {
      ssize_t w = ::write(fd_, d, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error_ = std::string("cannot write the spool file: ") + std::strerror(errno);
        return false;
      }
      d += w;
      n -= static_cast<size_t>(w);
      spooled_ += w;
    }
    return true;
  };
  reader_.onPartEnd = [this]() {
    if (inFile_) {
      inFile_ = false;
      // Checked because some write errors only show at close. fd_ becomes -1 on both paths, so the
      // destructor does not close the descriptor a second time.
      if (::close(fd_) != 0) {
        fd_ = -1;
        error_ = "cannot write the spool file";
        return false;
      }
      fd_ = -1;
    }
    return true;
  };
}

// Gives the widget an answer even when finish() was not reached or failed. With the path cleared,
// deliver() reports that nothing was received.
UploadReceiver::~UploadReceiver() {
  if (fd_ >= 0) ::close(fd_);
  if (!delivered_) {
    // Malformed, cut short or failed: nothing is kept and the widget may ask again.
    if (!spoolPath_.empty()) ::unlink(spoolPath_.c_str());
    spoolPath_.clear();
    deliver(false, 0);
  }
}

bool UploadReceiver::openSpool() {
  std::string tmpl = spoolDir_ + "/upload-XXXXXX";
  // mkostemp writes the final name over the X characters, so it needs a writable buffer that ends
  // in a null. O_CLOEXEC keeps the descriptor out of programs started by exec.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  fd_ = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd_ < 0) {
    error_ = std::string("cannot make a spool file: ") + std::strerror(errno);
    return false;
  }
  ::fchmod(fd_, 0600);
  spoolPath_ = name.data();
  return true;
}

bool UploadReceiver::feed(const char* data, size_t size) {
  if (reader_.feed(data, size)) return true;
  // A spool error set by a callback is kept, as it names the real cause better than the reader's
  // own error.
  if (error_.empty()) error_ = reader_.error();
  return false;
}

// On failure nothing is delivered here; the destructor does that. On success the spool path
// decides whether the widget gets a file or hears that none came.
bool UploadReceiver::finish() {
  if (!reader_.finish()) {
    if (error_.empty()) error_ = reader_.error();
    return false;
  }
  deliver(false, 0);
  return true;
}

void UploadReceiver::tooLarge(::int64_t size) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!spoolPath_.empty()) ::unlink(spoolPath_.c_str());
  // An empty path leaves the guard in deliver() with nothing to remove.
  spoolPath_.clear();
  deliver(true, size);
}

// Acts once; later calls, such as the destructor's after finish(), return at once. The event gets
// copies of all it needs, because the receiver may be gone when it runs.
void UploadReceiver::deliver(bool tooLarge, ::int64_t size) {
  if (delivered_) return;
  delivered_ = true;
  // Shared with the event, so the file is removed when the last holder goes without the widget
  // having taken it, also if the session ends and the event never runs.
  auto guard = std::make_shared<SpoolGuard>();
  guard->path = spoolPath_;
  auto s = target_.session;
  std::string id = target_.widgetId, ticket = target_.ticket, name = clientName_, type = contentType_;
  bool file = !spoolPath_.empty();
  s->post([s, id, ticket, name, type, guard, file, tooLarge, size]() {
    auto* w = dynamic_cast<WFileUpload*>(s->app->findWidget(id));
    if (!w || w->ticket() != ticket) return;  // the widget is gone or asked again
    if (tooLarge) {
      w->refused(ticket, size);
    } else if (file) {
      // Set before the call, since received() takes charge of the file in either case: it keeps
      // it, or unlinks it when the ticket does not match.
      guard->taken = true;
      w->received(ticket, guard->path, name, type);
    } else {
      w->nothingReceived(ticket);
    }
  });
}

}  // namespace detail

// ---------------------------------------------------------------- WFileUpload

WFileUpload::WFileUpload(WContainerWidget* parent) : WWidget(parent) {}

// Forgetting the ticket stops a later request from using it and releases the session held by its
// entry.
WFileUpload::~WFileUpload() {
  if (!ticket_.empty()) detail::forgetUpload(ticket_);
  dropSpool();
}

// A stolen file is left on disk, as it no longer belongs to the widget. The flag is reset so that
// it does not apply to the next file.
void WFileUpload::dropSpool() {
  if (!spoolFile_.empty() && !stolen_) ::unlink(spoolFile_.c_str());
  spoolFile_.clear();
  stolen_ = false;
}

void WFileUpload::upload() {
  // One ticket at a time: a call while one is outstanding does nothing.
  if (!ticket_.empty()) return;
  auto s = detail::sessionOf(app());
  if (!s) return;
  ticket_ = detail::registerUpload(s, id());
  markChanged();
}

void WFileUpload::renderProps(Json& out) const {
  WWidget::renderProps(out);
  // Present only while a ticket is outstanding; the methods that clear the ticket mark the widget
  // changed so that the page learns of it.
  if (!ticket_.empty()) out["up"] = "/_wt/upload/" + ticket_;
  if (changed_.isConnected()) out["onchange"] = true;
}

bool WFileUpload::handleEvent(const std::string& signal, const Json& value, bool apply) {
  if (signal == "change") {
    if (!value.is_null() && !value.is_string()) return false;
    // With apply false the event is only checked, and no signal goes out.
    if (apply) changed_.emit();
    return true;
  }
  return WWidget::handleEvent(signal, value, apply);
}

void WFileUpload::received(const std::string& ticket, const std::string& spoolFile, const std::string& clientName,
                           const std::string& contentType) {
  if (ticket != ticket_) {
    ::unlink(spoolFile.c_str());
    return;
  }
  // Cleared before the signal is emitted, so a handler can call upload() again at once.
  ticket_.clear();
  // Must come before the new path is stored, or it would delete the file that has just arrived.
  dropSpool();
  spoolFile_ = spoolFile;
  clientFileName_ = clientName;
  contentType_ = contentType;
  markChanged();
  uploaded_.emit();
}

// A file from an earlier upload stays available; only the ticket is given up.
void WFileUpload::refused(const std::string& ticket, ::int64_t size) {
  if (ticket != ticket_) return;
  ticket_.clear();
  markChanged();
  fileTooLarge_.emit(size);
}

// No signal is emitted, but the widget is free to ask for a new upload.
void WFileUpload::nothingReceived(const std::string& ticket) {
  if (ticket != ticket_) return;
  ticket_.clear();
  markChanged();
}

}  // namespace Wt
