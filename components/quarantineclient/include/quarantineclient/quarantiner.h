// The quarantine client: moves files and buffers into the engine's quarantine,
// lists what it holds for one application, restores and deletes entries.
// Failures raise QVN::CQuarantinerEx (quarantiner_ex.h).
//
//   QVN::CQuarantiner* q = GetQuarantiner();
//   q->SetApplication(static_cast<VexlorScan_app_t_>(10));
//   QVN::QuarantinedList list;
//   q->GetQuarantinedList(list);
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include "quarantineclient/export.h"
#include "quarantineclient/quarantiner_ex.h"

// Codes of the applications on whose behalf entries are made; the admin console
// lists code 10, the others come from each application's "QuarantineAppCode".
enum VexlorScan_app_t_ : uint32_t {
  VexlorScan_app_none = 0,
  VexlorScan_app_console = 10,
};

namespace QVN {

struct QUARCLIENT_API QuarantineItem {
  std::u16string FileName;        // the stored name: the first part of the additional data
  std::u16string DateText;        // the time as local "dd.mm.yyyy hh:mm:ss"
  std::list<std::string> Parts;   // every part of the additional data
  uint64_t Time = 0;              // seconds since 1970 UTC
  uint64_t Extra = 0;             // the engine's next number (the object's size)
};

using QuarantinedList = std::map<std::string, QuarantineItem>;

class CQuarantinerImpl;

class QUARCLIENT_API CQuarantiner {
 public:
  CQuarantiner();
  // Copies work on the same implementation; the last one deletes it.
  CQuarantiner(const CQuarantiner& other);
  CQuarantiner& operator=(const CQuarantiner& other);
  virtual ~CQuarantiner();

  void SetApplication(VexlorScan_app_t_ application);
  VexlorScan_app_t_ Application() const;

  void QuarantineFile(const std::u16string& name, const std::u16string& path, const std::u16string& description,
                      const std::string& additional);
  void QuarantineFile(const std::string& name, const std::string& path, const std::string& description,
                      const std::string& additional);
  void QuarantineBuffer(const std::u16string& name, const void* data, size_t size,
                        const std::u16string& description, const std::string& additional);
  void QuarantineBuffer(const std::string& name, const void* data, size_t size, const std::string& description,
                        const std::string& additional);
  void QuarantineFileAsMail(const std::string& path, const std::u16string& description);
  void QuarantineBufferAsMail(const void* data, size_t size, const std::u16string& description);

  // Replaces the map's contents with the entries of the current application;
  // a failed listing leaves the map as it was.
  void GetQuarantinedList(QuarantinedList& list);
  // Restores the entry to a new file at the path (absolute; it must not exist).
  void GetQuarantined(const std::string& id, const std::u16string& path);
  void DeleteItem(const std::string& id);
  void DeleteAll();

  // Appends a part to additional data: parts are joined by the byte 0x01.
  static void PrepareAdditionalData(std::string& data, const std::string& part);
  static void PrepareAdditionalData(std::string& data, const std::u16string& part);
  static void PrepareAdditionalData(std::string& data, const std::list<std::string>& parts);

  // The name an object is stored under: the text after the last of \ / : * ? " < > |,
  // leading dots dropped, "No Filename" when nothing is left.
  static std::u16string StoredName(const std::u16string& name);
  // Character by character through the classic locale; "?" for what has no narrow form.
  static std::string Narrow(const std::u16string& text);
  static std::u16string Widen(const std::string& text);

 private:
  CQuarantinerImpl* impl_;
};

}  // namespace QVN

extern "C" QUARCLIENT_API QVN::CQuarantiner* GetQuarantiner();
