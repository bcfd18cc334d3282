// The process's side of calls between processes: its connections, exports,
// proxies and listeners.
//
// Each connection carries requests both ways: the side that dialled calls the
// other, and the other calls back over the same socket. Every process that hands
// out one of its own objects also listens on an endpoint of its own, so that a
// reference passed on to a third process can be reached there.
//
// References: the owner counts, per connection, the references the peer holds.
// A proxy passed on is first counted up at the owner for the sender's connection
// (AddRef) and then moved to the receiver's connection (Claim). A connection that
// ends gives back everything it held.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "com/remote.h"
#include "connection.h"
#include "exports.h"
#include "worker_pool.h"

namespace vxl {
namespace com {
namespace remoting {

class Manager;

struct ProxyType {
  ProxyFactory create;
  ProxyDeleter destroy;
};

class Orb {
 public:
  WorkerPool pool;
  // Threads that read connections; one that takes a request to serve hands the
  // reading on to another. Not limited: each connection has one reader.
  WorkerPool readers{std::numeric_limits<int>::max(), false};

  // connections
  std::mutex conn_mu;
  std::unordered_map<uint64_t, std::weak_ptr<Connection>> conns;
  std::map<std::string, std::weak_ptr<Connection>> by_path;      // dialled sockets
  std::map<std::string, std::weak_ptr<Connection>> by_endpoint;  // peers' own endpoints

  // exports
  std::mutex ex_mu;
  std::unordered_map<uint64_t, Export> exports;
  std::unordered_map<IUnknown*, uint64_t> by_identity;
  uint64_t next_object = 1;

  // proxies
  std::mutex mgr_mu;
  std::map<std::pair<uint64_t, uint64_t>, Manager*> managers;

  std::mutex type_mu;
  std::unordered_map<IID, ProxyType> proxy_types;

  // listeners
  std::mutex listen_mu;
  std::string endpoint;  // this process's own, once listening
  struct Listener {
    int fd = -1;
    std::string path;
    std::thread thread;
  };
  std::map<std::string, std::unique_ptr<Listener>> listeners;  // by path
  std::map<CLSID, std::string> class_paths;
};

Orb& G();

}  // namespace remoting
}  // namespace com
}  // namespace vxl
