// Adapters from the transfer library's events to the instance: the control session's, the
// notifications worker's and the statistics (which do nothing).
#pragma once

#include <cstdint>

#include "xferlib/transfer.h"

namespace QVN {
namespace MB {

// Splits the traffic of two sessions between two adapters that forward to one shared instance.
// Answers and state changes come in through the client side, while requests and the authorization
// question come in through the server worker side. The remaining callbacks have empty bodies, so
// those events end here. A forward declaration is enough because only pointers are stored, and
// instance.h itself includes this header to hold the adapters by value.
class InstanceImpl;

class ConnectionStatistics : public TRANSFERLIB::StatisticsEvents {
 public:
  void OnRequestReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnRequestSent(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnResponseReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnResponseSent(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnSimpleDataReceived(TRANSFERLIB::Connection*, std::uint32_t) override {}
  void OnSimpleDataSent(TRANSFERLIB::Connection*, std::uint32_t) override {}
};

class ClientEventsImpl : public TRANSFERLIB::ClientEvents {
 public:
  explicit ClientEventsImpl(InstanceImpl* instance) : instance_(instance) {}
  // A request arriving on the control session is dropped without an answer; only the worker
  // adapter passes requests on.
  void OnRequest(TRANSFERLIB::Connection*, std::uint64_t, const char*, std::uint32_t, const char*,
                 const char*) override {}
  void OnResponse(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                  const char* recipient, std::uint32_t result) override;
  void OnSimpleData(TRANSFERLIB::Connection*, const char*, std::uint32_t, const char*) override {}
  void OnStateChanged(TRANSFERLIB::Client* client, std::uint32_t newState, std::uint32_t oldState) override;

 private:
  // A plain pointer without a reference: the adapter is a member of the instance, so a counted one
  // would keep its own owner alive.
  InstanceImpl* instance_;
};

class ServerWorkerEventsImpl : public TRANSFERLIB::ServerWorkerEvents {
 public:
  explicit ServerWorkerEventsImpl(InstanceImpl* instance) : instance_(instance) {}
  void OnRequest(TRANSFERLIB::Connection* c, std::uint64_t id, const char* data, std::uint32_t len,
                 const char* recipient, const char* sender) override;
  // Answers are expected on the control session, so one arriving here wakes no waiter.
  void OnResponse(TRANSFERLIB::Connection*, std::uint64_t, const char*, std::uint32_t, const char*,
                  std::uint32_t) override {}
  void OnSimpleData(TRANSFERLIB::Connection*, const char*, std::uint32_t, const char*) override {}
  bool OnAuthorize(TRANSFERLIB::ServerWorker* worker, const char* user, const char* password, const char* peer,
                   std::uint32_t userIsEmpty) override;

 private:
  InstanceImpl* instance_;
};

}  // namespace MB
}  // namespace QVN
