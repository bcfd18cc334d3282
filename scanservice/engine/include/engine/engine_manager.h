// The engine client pool and the handle through which callers use a pooled
// engine client for one piece of work.
#pragma once

#include <boost/thread/shared_mutex.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "engine/rpc_client.h"
#include "engine/scan_client.h"
#include "qvn/event.h"
#include "support/singleton.h"

namespace QVN {

// One pooled engine client: a scan client and a spam client, and the per-scan
// state its callbacks collect.
class CScanEngineManagerImpl : public vexlor::se_client_t, public vexlor::sp_client_t, public virtual vexlor::scan_callbacks_t {
 public:
  CScanEngineManagerImpl();
  ~CScanEngineManagerImpl() override;

  int32_t on_object(uint32_t id, const char16_t* path, uint64_t a, uint64_t b, uint32_t c) override;
  int32_t on_result(uint32_t id, uint32_t bits, uint32_t c) override;
  int32_t on_virus(uint32_t id, uint32_t type, const char16_t* name, uint32_t c) override;

  virtual void AddVirus(int32_t type, const char16_t* name);
  virtual std::string get_virus_info_narrow();
  virtual std::u16string get_virus_info();

  bool WaitForSE(uint32_t count);
  uint32_t GetTotalRecords(uint32_t* total);
  uint32_t GetLastUpdate();
  RPC_STATUS GetDescription(std::u16string* text);
  void GetAntiSpamInfo(std::u16string* text);
  bool IsAntiSpamLoaded();
  bool CheckEngineVersion(uint32_t minimum, uint32_t* version);

  // Per-scan state, emptied when the client goes back to the pool.
  void ClearScanState();
  const std::u16string& objects() const { return objects_; }
  int32_t virus_type() const { return virus_type_; }
  uint32_t result_bits() const { return result_bits_; }

  vexlor::se_client_t& scan() { return *this; }
  vexlor::sp_client_t& spam() { return *this; }

 private:
  std::u16string virus_names_;
  std::u16string objects_;
  int32_t virus_type_ = 0;
  uint32_t result_bits_ = 0;
};

template <class Client>
class CClientPool {
 public:
  CClientPool() = default;
  virtual ~CClientPool();
  CClientPool(const CClientPool&) = delete;
  CClientPool& operator=(const CClientPool&) = delete;

  virtual Client* CreateClient() = 0;

  bool Init(uint32_t count);
  Client* GetClient();
  void PutClient(Client* client);
  void Shutdown();

  uint32_t size() const { return size_; }
  uint32_t in_use() const;

 private:
  std::deque<Client*> queue_;
  mutable boost::shared_mutex queue_lock_;
  CEvent returned_;
  boost::upgrade_mutex state_lock_;
  int state_ = 0;  // 0 not filled, 1 ready, 2 shut down
  uint32_t size_ = 0;
  mutable std::mutex count_lock_;
  uint32_t in_use_ = 0;
};

class CRpcClientFactory : public CClientPool<CScanEngineManagerImpl> {
 public:
  CScanEngineManagerImpl* CreateClient() override;
};

// The handle: holds one pooled client for its lifetime.
class CScanEngineManager {
 public:
  CScanEngineManager();                        // Init(8), then a client
  explicit CScanEngineManager(uint32_t count);  // Init(count), then a client
  virtual ~CScanEngineManager();
  CScanEngineManager(const CScanEngineManager&) = delete;
  CScanEngineManager& operator=(const CScanEngineManager&) = delete;

  virtual std::string get_virus_info_narrow();
  virtual std::u16string get_virus_info();

  bool HasClient() const { return client_ != nullptr; }
  CScanEngineManagerImpl* client() const { return client_; }

  std::u16string GetObjects();
  int32_t GetVirusType();
  uint32_t GetScanResult();
  uint32_t GetLastUpdate();
  bool WaitForSE(uint32_t count);
  // Starts the service "VexlorEngine" through the service layer; 0 when it was started.
  int StartService();

  // The spam procedures with their fixed values (file: procedure 0; wide and
  // narrow buffers: procedures 1 and 2).
  bool scan(uint32_t options, const char16_t* list, const char16_t* path, uint32_t* score, uint32_t details_count,
            char16_t* details, int32_t* result);
  bool scan(uint32_t options, const char16_t* list, uint32_t length, const char16_t* data, uint32_t* score,
            char16_t* details, int32_t* result);
  bool scan(uint32_t options, const char* list, uint32_t length, const char* data, uint32_t* score, char* details,
            int32_t* result);

  RPC_STATUS Reconnect();
  void ShutdownPool();

  // After a scan or spam call of this handle's client that failed: when the engine took the
  // call and answered nothing within the client's time-out, it hangs (stopped, stuck), and
  // it is restarted as one that ended would be (RestartSilentEngine). True when it was
  // restarted, here or by another caller since that call began.
  bool RestartIfHung();

 private:
  void Require(const char* text) const;
  bool pooled_ = true;
  CScanEngineManagerImpl* client_ = nullptr;
};

// Whether the engine answers a readiness question on a connection of its own within
// `timeout_ms` (a hung engine takes the connection and answers nothing).
bool EngineAnswersWithin(uint32_t timeout_ms);

// An engine that does not answer (asked once more first, within a few seconds) is stopped
// for good (SIGTERM, SIGKILL a second later: a stopped process takes no other signal) and
// started again. One restart at a time: a caller whose failed call began before the last
// restart ended finds it done and restarts nothing, and so does any caller within 30 s of
// a restart (the new engine may still load its bases). `since` is when that call began.
// True when the engine was restarted (here, since, or a moment ago).
bool RestartSilentEngine(std::chrono::steady_clock::time_point since);

// Whether a call on this thread met an engine that answered nothing in time since this was
// last asked (clears what it tells): a check that failed so failed for want of the engine.
bool TakeMetSilentEngine();

// Whether a restart of a silent engine is going on now, or ended less than `grace` ago (the
// engine started again may still be loading its bases).
bool EngineRestarting(std::chrono::milliseconds grace = std::chrono::milliseconds(0));

// Whether the engine hangs: its service runs (or starts), yet it answers no readiness
// question within `timeout_ms`. An engine that ended is not hung.
bool EngineHung(uint32_t timeout_ms);

// Where the engine client tells what it did (the scanning service's trace); null: nowhere.
void SetEngineLog(void (*log)(const std::u16string& text));

}  // namespace QVN
