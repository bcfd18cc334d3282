// The web filter of the firewall's web proxy: the process-wide filter object with its
// store connection, and the request and response handlers.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "firewall/httpfilt.h"

class CVxlWebgateImpl {
 public:
  virtual ~CVxlWebgateImpl() = default;
  // headers: the firewall's access to the request's header fields (null when it has none).
  DWORD OnRequest(PHTTP_FILTER_CONTEXT pfc, PHTTP_FILTER_PREPROC_HEADERS headers = nullptr);
  // A request while the store cannot be reached: a GET it would check gets the "could not
  // check" reply.
  DWORD OnRequestUnconnected(PHTTP_FILTER_CONTEXT pfc);
  DWORD OnWebRequest(PHTTP_FILTER_CONTEXT pfc);
  DWORD OnResponse(PHTTP_FILTER_CONTEXT pfc, PHTTP_FILTER_RAW_DATA raw);
  DWORD OnEofResponse(PHTTP_FILTER_CONTEXT pfc);
  DWORD OnEofSession(PHTTP_FILTER_CONTEXT pfc);
};

class CVxlWebgate {
 public:
  CVxlWebgate();
  virtual ~CVxlWebgate();

  bool ConnectKVD();
  DWORD ProceedNotification(PHTTP_FILTER_CONTEXT pfc, DWORD type, LPVOID data);
  DWORD ProceedWPXNotification(PHTTP_FILTER_CONTEXT pfc, DWORD type, LPVOID data);
  // An event that ConnectKVD refused: passes after TerminateFilter; before the filter has
  // joined the store a request that would be checked cannot be, and is blocked with the
  // "could not check" page ("PassUnchecked" cannot be read; its default blocks).
  DWORD ProceedUnconnected(PHTTP_FILTER_CONTEXT pfc, DWORD type, bool wpx);
  bool Terminate();
  std::int32_t State() const { return state_.load(); }

  // "webgate_1.0": the module's file name without folder, "lib" and extension, "_1.0".
  static std::string ApplicationCode();
  // The install folder: "Installdir" of the web filter's setup key, else the module's folder.
  static std::u16string InstallDir();

 private:
  std::unique_ptr<CVxlWebgateImpl> handler_;
  boost::upgrade_mutex lock_;
  std::atomic<std::int32_t> state_{0};
  // While the store is down: one attempt at a time, at most one a second.
  std::mutex connect_lock_;
  std::chrono::steady_clock::time_point last_attempt_{};
  bool attempted_ = false;
};

CVxlWebgate& Webgate();

namespace webgate {
// Tests linked with the filter's code: the module path the application code and the
// install folder come from.
void SetModulePathForTests(const std::string& path);
}  // namespace webgate
