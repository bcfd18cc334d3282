// The web filter's temporary files: made by the file storage component (blobstore, in the
// components host), which keeps a reference on each, and opened here for reading and
// writing. The scanning service reads the same files by name.
//
// In namespace http: support/system's CTempFileStorage (the default folder of the other
// components) is a different class.
#pragma once

#include <string>

#include "filestorage/file_storage.h"
#include "support/component_holder.h"
#include "web/held_bytes.h"
#include "web/http_engine.h"

namespace http {

class CTempFileStorage : public IFileStorage {
 public:
  CTempFileStorage() : holder_(CLSID_VXLFileStorage) {}

  // TMPDIR when it names an existing folder, else <runtime root>/tmp (made with mode
  // 0700 when missing; "/tmp" when the root is "/"), without a trailing separator.
  static std::u16string MakeTempFolderPath();

  HANDLE CreateNewTempFile(std::u16string& name) override;
  void DeleteTempFile(HANDLE handle, const std::u16string& name) override;

  // The files' bytes count under this account of held (none: not counted).
  void SetAccount(CHeldBytes* held, const std::string& account) {
    held_ = held;
    account_ = account;
  }
  bool HoldBytes(std::uint64_t n, const char** limit) override {
    return !held_ || held_->Take(account_, n, limit);
  }
  void ReleaseBytes(std::uint64_t n) override {
    if (held_) held_->Give(account_, n);
  }
  // Through the file storage's write of nothing at `end`, which weighs the growth against
  // its own bound; a call that fails for another cause leaves the write to find out.
  bool RoomInFile(const std::u16string& name, std::uint64_t end, const char** limit) override;

 private:
  impl::CComponentPtrHolder<IVXLFileStorage> holder_;
  CHeldBytes* held_ = nullptr;
  std::string account_;
};

}  // namespace http
