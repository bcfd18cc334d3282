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

 private:
  impl::CComponentPtrHolder<IVXLFileStorage> holder_;
};

}  // namespace http
