// Traffic statistics of the application protocol: one set per application
// session and one for the store as a whole, kept by the statistics manager
// and published into the tree below the owner's group
// ("Application Statistics/Connections/MB/<variable>_<setting>").
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "counters/statman.h"
#include "kvdstore/entity.h"

namespace QVN {
namespace KVD {

class CoreImpl;

// Gives a traffic variable its settings: "Counter" (60, 0, 0), and with all
// of them also "Sum", "Avg", "Max" and "Min".
void AddTrafficSettings(statman::StatisticsVariable* variable, bool allSettings);

// Resets the statistics setting behind a published store variable.
class ResetStatisticsVariableListener {
 public:
  virtual ~ResetStatisticsVariableListener() = default;
  virtual void ResetStatisticsVariable(const std::string& path) = 0;
};

// Publishes every setting value of the set's statistics variables as a store
// variable, keeps those variables from being removed by anyone but the store,
// and turns a write by another party into a reset of the setting.
class StatisticsVariableEventsListenerImpl : public statman::StatisticsVariableEventsListener, public Events {
 public:
  // source: the owner of the set (an application session, or the store's own instance).
  StatisticsVariableEventsListenerImpl(ResetStatisticsVariableListener* owner, CoreImpl* tree,
                                       const std::string& basePath, void* source);
  ~StatisticsVariableEventsListenerImpl() override;

  void OnValue(statman::StatisticsVariable* variable, const statman::StatisticsValue* value) override;
  void OnSettingRemoved(statman::StatisticsVariable*, const char*) override {}

  std::uint32_t OnChanging(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                           std::uint8_t shared) override;
  void OnChange(std::uint32_t change, Entity* registeredOn, Entity* changed, void* source,
                std::uint8_t shared) override;

 private:
  ResetStatisticsVariableListener* owner_;
  CoreImpl* tree_;
  std::string basePath_;
  void* source_;
  std::mutex lock_;
  std::unordered_map<std::string, VariablePtr> published_;
};

// The traffic counts every statistics set of the store's protocols keeps in
// the same way: a request received, a response sent, a notification sent and
// its answer, each with its size in its direction's and the overall totals.
// Set gives Write(index, value) and the indices (befriending this class).
template <class Set>
class TrafficCounts {
 public:
  void CountRequest(std::uint32_t size) {
    Add(Set::kRequests, 1);
    Add(Set::kRequestsData, size);
    Add(Set::kDataSent, size);
    Add(Set::kAllData, size);
  }
  void CountResponse(std::uint32_t size) {
    Add(Set::kResponsesData, size);
    Add(Set::kDataRecieved, size);
    Add(Set::kAllData, size);
  }
  void CountNotification(std::uint32_t size) {
    Add(Set::kNotifications, 1);
    Add(Set::kNotificationsData, size);
    Add(Set::kDataSent, size);
    Add(Set::kAllData, size);
  }
  void CountNotificationResponse(std::uint32_t size) {
    Add(Set::kNotificationsResponsesData, size);
    Add(Set::kDataRecieved, size);
    Add(Set::kAllData, size);
  }

 private:
  template <class Index>
  void Add(Index i, std::uint64_t value) {
    static_cast<Set*>(this)->Write(i, value);
  }
};

class AppStatistics : public ResetStatisticsVariableListener, public TrafficCounts<AppStatistics> {
 public:
  // The ten variables of the set below "<groupPath>Application Statistics/Connections/MB/".
  // groupPath ends with "/"; a variable the manager refuses is left out.
  AppStatistics(statman::StatisticsManager* manager, CoreImpl* tree, const std::string& groupPath, void* source);
  ~AppStatistics() override;
  AppStatistics(const AppStatistics&) = delete;
  AppStatistics& operator=(const AppStatistics&) = delete;

  void ResetStatisticsVariable(const std::string& path) override;
  void CountTrace();

  const std::string& GetBasePath() const { return basePath_; }
  const std::string& GetGroupPath() const { return groupPath_; }

  static const char* const kVariableNames[10];

 protected:
  friend class TrafficCounts<AppStatistics>;
  enum Index { kRequests, kRequestsData, kResponsesData, kNotifications, kNotificationsData,
               kNotificationsResponsesData, kTraces, kDataSent, kDataRecieved, kAllData, kCount };
  void Write(Index i, std::uint64_t value);
  // Gets a variable of the set, listens to it and gives it its settings; null when refused.
  statman::StatisticsVariable* Open(const std::string& name, int type, bool allSettings);
  void Close(statman::StatisticsVariable*& variable);
  void RemoveVariables();

  statman::StatisticsManager* manager_;
  CoreImpl* tree_;
  std::string groupPath_;
  std::string basePath_;
  statman::StatisticsVariable* variables_[kCount] = {};
  StatisticsVariableEventsListenerImpl* bridge_;
};

// The store's own set, with "Instances": 1 for each application session whose
// init succeeded, -1 (0xFFFFFFFF) when such a session ends.
class KVDStatistics : public AppStatistics {
 public:
  KVDStatistics(statman::StatisticsManager* manager, CoreImpl* tree, const std::string& groupPath, void* source);
  ~KVDStatistics() override;
  void CountInstance(bool started);

 private:
  statman::StatisticsVariable* instances_ = nullptr;
};

}  // namespace KVD
}  // namespace QVN
