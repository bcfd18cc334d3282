/*
 * Publishes the management connections' traffic figures as statistics variables under one base
 * path. The constructor gets a variable for each table index, attaches one shared listener and
 * keeps the reference; Write then finds the variable by the same index. A null manager makes the
 * constructor return before it gets any variable. The destructor undoes this in an order that
 * keeps the listener alive until it is detached.
 */
#include "kvdsessions/management_statistics.h"

namespace QVN {
namespace KVD {

// The position is the key: the name at i belongs to variables_[i], so a reordered name would
// receive another figure's writes.
const char* const ManagementStatistics::kVariableNames[10] = {
    "Instances",  "Requests", "RequestsData", "ResponsesData", "Notifications", "NotificationsData",
    "NotificationsResponsesData", "DataSent", "DataRecieved", "AllData"};

ManagementStatistics::ManagementStatistics(statman::StatisticsManager* manager, CoreImpl* tree,
                                           const std::string& groupPath)
    : manager_(manager),
      basePath_(groupPath + "Application Statistics/Connections/MS/"),
      // Published by the store itself (no source), so that a console's write is
      // told apart from the publishing.
      bridge_(new StatisticsVariableEventsListenerImpl(this, tree, basePath_, nullptr)) {
  if (!manager_) return;
  for (int i = 0; i < kCount; ++i) {
    const bool instances = i == kInstances;
    statman::StatisticsVariable* v = nullptr;
    const int r = manager_->GetStatisticsVariable((basePath_ + kVariableNames[i]).c_str(),
                                                  instances ? statman::QVN_DATA_TYPE_UINT32
                                                            : statman::QVN_DATA_TYPE_UINT64,
                                                  &v);
    // One failed variable does not stop the rest; its slot stays unassigned.
    if (r != statman::SM_OK || !v) {
      if (v) v->Release();
      continue;
    }
    v->AddEventsListener(bridge_);
    AddTrafficSettings(v, !instances);
    variables_[i] = v;
  }
}

ManagementStatistics::~ManagementStatistics() {
  for (auto& v : variables_) {
    if (!v) continue;
    v->RemoveEventsListener(bridge_);
    // Copied first, as the name is still needed for the removal call; the reference is released
    // after that.
    const std::string name = v->GetName() ? v->GetName() : "";
    if (manager_) manager_->RemoveStatisticsVariable(name.c_str());
    v->Release();
    v = nullptr;
  }
  delete bridge_;  // the published values stay with their last values
}

void ManagementStatistics::Write(Index i, std::uint64_t value) {
  if (!variables_[i]) return;
  if (i == kInstances) variables_[i]->WriteUInt32(static_cast<std::uint32_t>(value));
  else variables_[i]->WriteUInt64(value);
}

// 0xFFFFFFFF is minus one modulo 2^32: added to a 32-bit count of 3 it gives 2.
void ManagementStatistics::CountInstance(bool started) { Write(kInstances, started ? 1u : 0xFFFFFFFFu); }

void ManagementStatistics::ResetStatisticsVariable(const std::string& path) {
  if (!manager_) return;
  // "<variable>_<setting>"; a name without "_" is no published value.
  const std::size_t cut = path.rfind('_');
  if (cut == std::string::npos) return;
  // The last "_" counts, since the group path may hold one too: "/KVD_1.0/" does.
  const std::string name = path.substr(0, cut);
  const std::string setting = path.substr(cut + 1);
  for (statman::StatisticsVariable* v : variables_)
    if (v && v->GetName() && name == v->GetName()) {
      v->ResetSetting(setting.c_str());
      return;
    }
}

}  // namespace KVD
}  // namespace QVN
