// The statistics of the management connections.
#pragma once

#include <cstdint>
#include <string>

#include "kvdinstances/statistics.h"
#include "kvdstore/core_impl.h"

namespace QVN {
namespace KVD {

// Traffic of all management connections, kept by the statistics manager and
// published below "<store group>Application Statistics/Connections/MS/"
// (<variable>_<setting>); a write by another party resets the setting behind it.
// "Instances" (Counter) counts the sessions whose notification connection is up.
class ManagementStatistics : public ResetStatisticsVariableListener,
                             public TrafficCounts<ManagementStatistics> {
 public:
  // groupPath: the store instance's group, ending with "/". A variable the
  // manager refuses is left out.
  ManagementStatistics(statman::StatisticsManager* manager, CoreImpl* tree, const std::string& groupPath);
  ~ManagementStatistics() override;
  ManagementStatistics(const ManagementStatistics&) = delete;
  ManagementStatistics& operator=(const ManagementStatistics&) = delete;

  void ResetStatisticsVariable(const std::string& path) override;
  void CountInstance(bool started);
  // CountRequest/CountResponse: a request received and a response sent on a
  // management connection; CountNotification/CountNotificationResponse: a
  // notification sent to a console and its answer.
  const std::string& GetBasePath() const { return basePath_; }

  static const char* const kVariableNames[10];

 private:
  friend class TrafficCounts<ManagementStatistics>;
  enum Index { kInstances, kRequests, kRequestsData, kResponsesData, kNotifications, kNotificationsData,
               kNotificationsResponsesData, kDataSent, kDataRecieved, kAllData, kCount };
  void Write(Index i, std::uint64_t value);

  statman::StatisticsManager* manager_;
  std::string basePath_;
  StatisticsVariableEventsListenerImpl* bridge_;
  statman::StatisticsVariable* variables_[kCount] = {};
};

}  // namespace KVD
}  // namespace QVN
