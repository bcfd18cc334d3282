// Uploads: the tickets that let one request carry a file to one upload widget, and the
// receiver that spools the request's file part.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "multipart.h"

namespace Wt {
namespace detail {

class Session;

struct UploadTarget {
  std::shared_ptr<Session> session;
  std::string widgetId;
  std::string ticket;
};

// A new unguessable ticket for the widget's next upload.
std::string registerUpload(const std::shared_ptr<Session>& s, const std::string& widgetId);
void forgetUpload(const std::string& ticket);
// Takes the ticket (once) when it belongs to the session of that browser and token.
bool takeUpload(const std::string& ticket, const std::string& browserKey, const std::string& token,
                UploadTarget& out);

class UploadReceiver {
 public:
  UploadReceiver(UploadTarget target, const std::string& boundary, const std::string& spoolDir);
  ~UploadReceiver();
  UploadReceiver(const UploadReceiver&) = delete;
  UploadReceiver& operator=(const UploadReceiver&) = delete;

  // The next bytes of the body; false on a malformed body or a spool failure.
  bool feed(const char* data, size_t size);
  // The body is complete: the result goes to the widget; false when malformed.
  bool finish();
  // The request is larger than the server takes: the widget hears the size, nothing is kept.
  void tooLarge(::int64_t size);
  const std::string& error() const { return error_; }
  ::int64_t spooled() const { return spooled_; }

 private:
  bool openSpool();
  void deliver(bool tooLarge, ::int64_t size);
  UploadTarget target_;
  std::string spoolDir_;
  MultipartReader reader_;
  bool inFile_ = false, haveFile_ = false;
  int fd_ = -1;
  std::string spoolPath_, clientName_, contentType_;
  ::int64_t spooled_ = 0;
  std::string error_;
  bool delivered_ = false;
};

}  // namespace detail
}  // namespace Wt
