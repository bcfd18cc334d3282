// The two links to the central management server: the IPC link over the
// management agent's library ipcbridge (version, console address, a record
// per anti-virus check, virus events; nothing comes back) and the
// management-client link over libmgmtlink.so (connection, central mode,
// console address, the twenty exchange settings).
//
// Use them through tvk::singleton<QVN::CHQInfoSender> and
// tvk::singleton<QVN::CHQInfoSenderCNX9>.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "mgmtlink/cnx9.h"
#include "scanservice/app_settings.h"
#include "support/dynamic_library.h"

namespace QVN {

// A library file that may be loaded: a regular file owned by root or by this
// process's account that no other account can write. False with the reason.
bool IsTrustedLibraryFile(const std::string& path, std::string* reason);

// The exchange settings, in the order of the change mask's bits.
struct ExchangeSetting {
  enum Kind { kInt, kBool, kText };
  const char* group;
  const char* name;
  Kind kind;
};
constexpr std::size_t kExchangeSettings = 20;
extern const ExchangeSetting kExchangeTable[kExchangeSettings];

// ---- the IPC link ------------------------------------------------------------------------

// Results of the IPC calls.
constexpr std::int32_t kIpcNotBound = -9997;
constexpr std::int32_t kIpcFailed = -9998;

// The 160-byte statistics record of one anti-virus check (verdict and action
// as QVN::ScanResult and QVN::ScanAction); r1 and r2 fill offsets 144 and 152.
std::array<unsigned char, 160> StatisticsRecord(std::int32_t verdict, std::int32_t action, std::uint32_t r1,
                                                std::uint32_t r2);
// The event codes of a virus type and of an action.
std::int32_t VirusEventType(std::int32_t virusType);
std::int32_t VirusEventAction(std::int32_t action);
// The library's result as the link reports it.
std::int32_t TranslateIpcResult(std::int32_t result);
// "[" name "]\nAdminURL=" url "\n\n".
std::string ConsoleConfigText(const std::string& component, const std::string& url);

class CHQInfoSenderImpl {
 public:
  typedef std::int32_t (*PutStatFn)(void* context, const void* record);
  typedef std::int32_t (*FreeMemoryFn)(void* context, void* memory);
  typedef std::int32_t (*PutCfgFn)(void* context, const char* text, std::uint32_t length);
  typedef std::int32_t (*RequestCfgFn)(void* context, char** text, std::uint32_t* length);
  typedef std::int32_t (*VersionFn)(void* context, std::uint32_t component, std::uint32_t engine, const char* user);
  typedef std::int32_t (*VirusEventFn)(void* context, const char* object, const char* viruses, const char* user,
                                       const char* source, std::int32_t type, std::int32_t action);

  virtual ~CHQInfoSenderImpl();

  // Loads ipcbridge from the agent's "Home" folder, binds it and creates the
  // context; never throws (what fails stays unbound).
  void Initialize(std::int32_t appCode);
  std::int32_t SendVersion(std::uint32_t componentVersion, std::uint32_t engineVersion, const std::u16string& user);
  std::int32_t SendConsoleUrl(const std::u16string& component, const std::u16string& url);
  std::int32_t SendStatistics(std::int32_t verdict, std::int32_t action);
  std::int32_t SendVirusEvent(const std::u16string& object, const std::u16string& viruses, std::int32_t virusType,
                              std::int32_t action, const std::u16string& source, const std::u16string& user);

  // The library path from the agent's key ("" when there is none).
  static std::string LibraryPath();

  PutStatFn m_putStat = nullptr;
  FreeMemoryFn m_freeMemory = nullptr;
  PutCfgFn m_putCfg = nullptr;
  RequestCfgFn m_requestCfg = nullptr;
  VersionFn m_version = nullptr;
  VirusEventFn m_virusEvent = nullptr;

 private:
  template <class F>
  std::int32_t Call(F f);

  CDynamicLibrary m_library;
  CIPCHandle m_ipc;
  std::mutex m_lock;
};

class CHQInfoSender {
 public:
  CHQInfoSender() : m_impl(new CHQInfoSenderImpl) {}
  virtual ~CHQInfoSender() { delete m_impl; }
  CHQInfoSenderImpl* operator->() { return m_impl; }
  CHQInfoSenderImpl& impl() { return *m_impl; }

 private:
  CHQInfoSenderImpl* m_impl;
};

// ---- the management-client link ----------------------------------------------------------

class CHQInfoSenderCNX9Impl : public ICentralSettingsPush {
 public:
  typedef int (*SetIntFn)(int);
  typedef int (*GetIntFn)(int*);
  typedef int (*GetBoolFn)(bool*);
  typedef int (*SetTextFn)(const char*);
  typedef int (*GetTextFn)(std::string*);

  ~CHQInfoSenderCNX9Impl() override = default;

  // Loads libmgmtlink.so from the install folder and binds every export;
  // throws CDynamicLibraryEx (1 not loaded, 3 an export is missing; the
  // exports bound before it stay bound).
  void Initialize();
  bool IsLoaded() const { return m_library.IsLoaded(); }

  // The library's file: the install folder's libmgmtlink.so.
  static std::string LibraryPath();

  // The setter and getter of an exchange setting (null while unbound).
  void* Setter(std::size_t row) const { return m_set[row]; }
  void* Getter(std::size_t row) const { return m_get[row]; }

  // ICentralSettingsPush: by the setter's export name; 8 when not bound.
  std::int32_t SetInt(const char* function, std::int32_t value) override;
  std::int32_t SetText(const char* function, const char* value) override;

  // The synchronisation is about to write the server's value of a row into
  // the store. Until the store reports that value back (at most a few
  // seconds), a report of the row with another value is the store's earlier
  // value announced again (the write also changes the variable's attributes)
  // and is not sent: the server would get its old value back.
  void ExpectEcho(std::size_t row, const std::string& value);
  // The write expected by ExpectEcho failed: no echo of it will come.
  void DropEcho(std::size_t row);

  cnx9_Free_fn m_free = nullptr;
  cnx9_Disconnect_fn m_disconnect = nullptr;
  cnx9_Connect_fn m_connect = nullptr;
  cnx9_IsHQMode_fn m_isHQMode = nullptr;
  cnx9_SendUrlUtf8_fn m_sendUrlUtf8 = nullptr;
  cnx9_GetSettingsChangesBitmask_fn m_getSettingsChangesBitmask = nullptr;

 private:
  // True when the report of the row is to be sent.
  bool PassEcho(std::size_t row, const std::string& value);

  void* m_set[kExchangeSettings] = {};
  void* m_get[kExchangeSettings] = {};
  CDynamicLibrary m_library;
  struct Echo {
    bool active = false;
    std::string value;
    std::chrono::steady_clock::time_point until;
  };
  std::mutex m_echoLock;
  Echo m_echo[kExchangeSettings];
};

class CHQInfoSenderCNX9 {
 public:
  CHQInfoSenderCNX9() : m_impl(new CHQInfoSenderCNX9Impl) {}
  virtual ~CHQInfoSenderCNX9() { delete m_impl; }
  CHQInfoSenderCNX9Impl* operator->() { return m_impl; }
  CHQInfoSenderCNX9Impl& impl() { return *m_impl; }
  // 0 to 7 unchanged, any other value 9.
  static std::int32_t ConvertResultCode(std::int32_t code) { return code >= 0 && code <= 7 ? code : 9; }

 private:
  CHQInfoSenderCNX9Impl* m_impl;
};

}  // namespace QVN
