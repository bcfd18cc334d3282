// A file chooser whose file goes to the server. The user's choice fires changed();
// upload() then sends the file; uploaded() tells that it lies in the spool file, or
// fileTooLarge(size) that the request was larger than the server takes (nothing is kept
// of it). The spool file (mode 0600, in the server's private spool folder) is removed
// with the widget or by the next upload.
#pragma once
#include <Wt/WWidget.h>

#include <cstdint>
#include <string>

namespace Wt {

class WFileUpload : public WWidget {
 public:
  explicit WFileUpload(WContainerWidget* parent = nullptr);
  ~WFileUpload() override;
  const char* kind() const override { return "fileupload"; }

  // Starts sending the chosen file (once a file is chosen; a second call while one is
  // under way does nothing).
  void upload();
  bool isUploading() const { return !ticket_.empty(); }

  // The spooled file of the last upload ("" before one arrived).
  const std::string& spoolFileName() const { return spoolFile_; }
  // The name the browser gave for the file, and the Content-Type it sent.
  WString clientFileName() const { return WString(clientFileName_); }
  WString contentDescription() const { return WString(contentType_); }
  // The file is the caller's now: the widget no longer removes it.
  void stealSpooledFile() { stolen_ = true; }
  bool empty() const { return spoolFile_.empty(); }

  EventSignal& changed() { return changed_; }
  EventSignal& uploaded() { return uploaded_; }
  Signal< ::int64_t>& fileTooLarge() { return fileTooLarge_; }

  // --- the layer's own use ---
  void renderProps(Json& out) const override;
  bool handleEvent(const std::string& signal, const Json& value, bool apply) override;
  // The result of the request that carried the ticket (on the session's thread).
  void received(const std::string& ticket, const std::string& spoolFile, const std::string& clientName,
                const std::string& contentType);
  void refused(const std::string& ticket, ::int64_t size);
  void nothingReceived(const std::string& ticket);
  const std::string& ticket() const { return ticket_; }

 private:
  void dropSpool();
  EventSignal changed_;
  EventSignal uploaded_;
  Signal< ::int64_t> fileTooLarge_;
  std::string ticket_;  // of the upload under way
  std::string spoolFile_, clientFileName_, contentType_;
  bool stolen_ = false;
};

}  // namespace Wt
