// The per-host settings client: one connection to a host's configuration store, shared by
// the copies of the client that the host tree, the page holder and the pages hold.
#pragma once

#include <Wt/WApplication.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "confclient/confclient.h"

namespace ADMIN_WC {

// One connection to a host's configuration store, shared by every copy of the client.
struct HostConnection {
  std::shared_mutex lock;
  QVN::MS::Container* container = nullptr;
  QVN::MS::SyncClient* sync = nullptr;
  QVN::MS::SyncTraceManager* traces = nullptr;
  QVN::MS::ConnectionPointContainer* points = nullptr;
  QVN::MS::TraceEventsListener* listener = nullptr;  // advised for pushed trace records
  bool connected = false;
  std::atomic<std::int32_t> level{-1};  // the logged-in user's level
  std::string sessionId;                // the session that logged in
  Wt::WApplication* app = nullptr;
  // Leaves the store: stops the pushed traces, unadvises the listener, disconnects.
  void Close();
  ~HostConnection();
};

// Store paths of a profile's settings: "/Application Settings/Profiles/" + profile + sub-path,
// and "/" + application + path.
std::string MakeProfilePath(const std::string& profile, const char* subPath);
std::string MakeSettingPath(const std::string& application, const std::string& path);
std::string MakeSettingPath(const std::string& application, const char* path);

// What a user reads for a store request that failed with `rc`: that the settings store is
// not reachable (it may be restarting) for the codes of a lost connection, else the store's
// own words for the code; never the bare number.
std::string StoreResultWords(std::uint32_t rc);
// A failure's text as a user reads it: an ending "; RC = N" (the traces' form) is put into
// the words of StoreResultWords.
std::string UserErrorText(const std::string& what);
// True for the codes the store client gives while the store cannot be reached.
bool StoreUnreachable(std::uint32_t rc);

// The per-host settings client: the host tree holds the first, the holder and pages copies.
// A client that was never initialised answers quietly (reads false, codes 9 or 7); once its
// connection was closed, the next call ends the session that logged in ("/admin" again).
class MSSettingsClient : public QVN::MS::TraceEventsListener {
 public:
  // This client's code for a client that is not initialised or has lost its connection.
  static constexpr std::uint32_t kNotInitialized = 9;
  // The attributes every write of a single setting carries (the Shared bit).
  static constexpr std::uint32_t kWriteAttributes = 16;

  MSSettingsClient() = default;
  MSSettingsClient(const MSSettingsClient& other) = default;
  MSSettingsClient& operator=(const MSSettingsClient& other) = default;
  ~MSSettingsClient() override;

  // 0 on success, else the store's result (8: access denied, 7: no connection).
  std::uint32_t Initialize(const std::string& address, const std::string& user, const std::string& password);
  void Disconnect();
  bool IsConnected() const;
  // The level the login admitted; writes are refused at any level but 0 and 2.
  void SetUserLevel(std::int32_t level);
  std::int32_t GetUserLevel() const;
  bool CanWrite() const;
  // Whether the store answers a read now (nothing is traced either way): the watch of a
  // page that could not reach it.
  bool StoreAnswers();

  // Single settings. Reads answer false (value unchanged) when the variable is missing or
  // of another type; the error is traced.
  bool GetSetting(const std::string& path, std::string* value);
  bool GetSetting(const std::string& path, std::u16string* value);
  bool GetSetting(const std::string& path, bool* value);
  bool GetSetting(const std::string& path, std::int32_t* value);
  bool GetSetting(const std::string& path, std::uint32_t* value);
  bool GetSetting(const std::string& path, std::uint64_t* value);
  // A statistic: one that is not made yet (its first report has not come) is no error;
  // missing says so, and only a debug trace line is written.
  bool GetStatistic(const std::string& path, std::uint32_t* value, bool* missing);
  bool GetStatistic(const std::string& path, std::uint64_t* value, bool* missing);
  // Writes (attributes 16): 0 on success; 8 (nothing written) when the level does not allow
  // them, 7 without a connection, else the store's code.
  std::uint32_t SetSetting(const std::string& path, const std::string& value);
  std::uint32_t SetSetting(const std::string& path, const char* value);
  std::uint32_t SetSetting(const std::string& path, const std::u16string& value);
  std::uint32_t SetSetting(const std::string& path, bool value);
  std::uint32_t SetSetting(const std::string& path, std::int32_t value);
  std::uint32_t SetSetting(const std::string& path, std::uint32_t value);
  std::uint32_t SetSetting(const std::string& path, std::uint64_t value);

  // Groups and variables. Group paths end with "/". Results are the store's codes, 9 when
  // not initialised or the connection is gone, 8 for a change the level does not allow.
  std::uint32_t GetGroupsList(const std::string& path, std::vector<std::string>* names);
  std::uint32_t GetVariablesList(const std::string& path, std::vector<std::string>* names);
  std::uint32_t CreateGroup(const std::string& path);
  // The store's shared removal (also on the hosts that share the group).
  std::uint32_t RemoveGroup(const std::string& path);
  // Child groups first, then the variables with their types and attributes; the destination
  // must not exist (its creation's code otherwise, nothing copied).
  std::uint32_t CopyGroup(const std::string& from, const std::string& to);
  // A copy, then the source removed.
  std::uint32_t RenameGroup(const std::string& from, const std::string& to);
  // The value under another path with its type and attributes (0 for a type of none).
  std::uint32_t CopyVariable(const std::string& from, const std::string& to);
  // True unless the store says the group is not there.
  bool IsGroupExists(const std::string& path);
  std::uint32_t ResetStatisticsVariable(const std::string& path);
  // The store host's local time minus UTC in whole hours; 0 when it cannot be asked.
  std::int32_t GetServerTimeOffset();

  // Trace records: pushed ones come to OnTraces of the client that logged in.
  std::uint32_t SetNotify();
  std::uint32_t RemoveNotify();
  // The caller owns the list (and a filter from CreateFilter); null when there is none.
  std::uint32_t GetTrace(QVN::MS::TraceFilter* filter, QVN::MS::TraceList** list);
  QVN::MS::TraceFilter* CreateFilter();
  // Called on the store client's notification thread; nothing here.
  void OnTraces(QVN::MS::TraceManager* manager, QVN::MS::TraceList* list) override;

  QVN::MS::SyncClient* GetSyncClient() const;
  std::shared_ptr<HostConnection> connection() const { return conn_; }

 protected:
  // Ends the session that logged in and sends its browser back to "/admin".
  void OnConnectionLost();
  std::shared_ptr<HostConnection> conn_;

 private:
  // Runs f(connection) under the shared lock when the connection is usable; else the
  // guard's answer: quiet when never initialised, the session's end once disconnected.
  template <class R, class F>
  R Guarded(const char* scope, R notInitialized, F f);
  template <class T, class Read>
  bool Read(const std::string& path, const char* type, T* value, Read read, bool* missing = nullptr);
  template <class Write>
  std::uint32_t Write(const std::string& path, const char* type, Write write);
  std::uint32_t CopyGroupIn(HostConnection& c, const std::string& from, const std::string& to, int depth);
  std::uint32_t CopyVariableIn(HostConnection& c, const std::string& from, const std::string& to);
};

}  // namespace ADMIN_WC
