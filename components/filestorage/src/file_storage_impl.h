// The file storage: the table of the temporary files this component made,
// keyed by the exact path the create method returned, with a descriptor that
// stays open for the file's life, its reference count and its lock.
#pragma once

#include <boost/thread/shared_mutex.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "shell/component_shell.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"

namespace vxlfilestorage {

// The application code under which the component joins the bus.
inline constexpr char kApplicationCode[] = "VexlorFileStorage_1.0";
// The prefix of the files' names.
inline constexpr char kPrefix[] = "vxl";
// A create that cannot make a file in its folder.
constexpr HRESULT kCannotCreate = static_cast<HRESULT>(0x80070781L);
// ReadFile of a file longer than a BSTR can hold.
constexpr HRESULT kTooLong = static_cast<HRESULT>(0xFFFFFFFFL);

// The bound of what the storage's files hold at once, in MB: kFileStorageBoundName of the
// storage's "Application Settings"; absent, 0, beyond 2^24 or not readable: the default.
constexpr std::uint32_t kDefaultTotalMB = 16384;

// That setting, bound to the storage's own group when it joins the bus and read again at
// most every 5 s.
class CTotalBound : public IVariableContainer {
 public:
  bool BindApplicationGroup(QVN::IBase* group) override;
  void Unbind() override;
  // The bound in bytes.
  std::uint64_t Bytes();

 private:
  std::mutex lock_;
  CKVDPtr<QVN::MB::Group> app_;
  CMBSingleSetting setting_;
  std::uint64_t bytes_ = std::uint64_t(kDefaultTotalMB) << 20;
  bool read_ = false;
  std::chrono::steady_clock::time_point readAt_{};
};

// A name the storage gives its files: the prefix, 8 hexadecimal digits, ".tmp".
bool IsStorageFileName(const std::string& name);
// Removes the files of the storage's name pattern in the folder that no living process
// holds open (what a storage that was killed left behind); answers how many it removed.
std::size_t RemoveLeftovers(const std::string& folder);

}  // namespace vxlfilestorage

class CVXLFileStorageImpl {
 public:
  CVXLFileStorageImpl();
  ~CVXLFileStorageImpl();
  CVXLFileStorageImpl(const CVXLFileStorageImpl&) = delete;
  CVXLFileStorageImpl& operator=(const CVXLFileStorageImpl&) = delete;

  HRESULT Initialize();
  void ShutDown();

  // Every operation: 87 outside the running state; the Windows error of a
  // failed step as its HRESULT; 0x80070002 for a path not in the table.
  // folder null: the default temporary folder.
  HRESULT CreateNewFile(const BSTR* folder, std::uint64_t size, BSTR* name);
  HRESULT IsFileExisted(BSTR path, VARIANT_BOOL* existed);
  // Checks path, count and offset against the file before allocating; on any
  // failure *buffer stays null.
  HRESULT ReadFromFile(BSTR path, BSTR* buffer, std::uint32_t count, std::uint64_t offset);
  // The whole file (0xFFFFFFFF above 4 GiB - 1).
  HRESULT ReadFile(BSTR path, BSTR* buffer);
  HRESULT WriteToFile(BSTR path, BSTR data, std::uint64_t offset);
  // Size and write under the file's lock: two appends never share an offset.
  HRESULT AppendToFile(BSTR path, BSTR data);
  HRESULT GetFileSize(BSTR path, std::uint64_t* size);
  HRESULT AddRefToFile(BSTR path);
  HRESULT RemoveFile(BSTR path);

 private:
  struct FileEntry {
    int fd = -1;
    std::uint32_t references = 1;
    std::uint64_t made = 0;  // the size it was made with
    boost::shared_mutex lock;
  };
  using Table = std::unordered_map<std::u16string, std::shared_ptr<FileEntry>>;

  // The entry of the path with its file lock taken into fileLock; the table
  // lock is held only until the file lock is obtained (0x80070002 when the
  // table does not hold the exact path).
  template <class FileLock>
  std::shared_ptr<FileEntry> Lookup(BSTR path, FileLock& fileLock);
  static void CloseAndDelete(FileEntry& e, const std::u16string& path);
  void DeleteAll();

  // Room for `more` bytes beyond what the files hold (their sizes on disk, whoever wrote
  // them) and what writes under way took: taken, or refused with VXL_E_FILESTORAGE_BOUND
  // (traced with the bound's name). Given back by the Room's end, when the bytes written
  // show in the file's size.
  class Room {
   public:
    // create: for a new file, refused once the files are at the bound even when empty.
    Room(CVXLFileStorageImpl& owner, std::uint64_t more, bool create = false);
    ~Room();
    Room(const Room&) = delete;
    Room& operator=(const Room&) = delete;

   private:
    CVXLFileStorageImpl& owner_;
    std::uint64_t more_;
  };
  // The bytes the table's files hold (call with the table lock held).
  std::uint64_t HeldLocked();

  vxlshell::CComponentState state_;
  Table table_;
  boost::upgrade_mutex table_lock_;
  vxlfilestorage::CTotalBound bound_;
  std::mutex room_lock_;
  std::uint64_t writing_ = 0;  // room taken by writes under way
};
