// The engine quarantine RPC client: requests under the engine client's retry
// rule, and the callback session through which a listing's entries arrive. It
// serves the quarantine client through its interface
// (quarantineclient/engine_quarantine.h, OpenQuarantineEngine).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/path_translation.h"
#include "engine/quarantine.h"
#include "engine/rpc_client.h"
#include "engine/scan_client.h"

namespace vexlor {

class qr_client_t;

struct VexlorQR_sink_traits_t {};

// The callback session of a client: one listing at a time (the semaphore),
// the bound parameters whose status becomes the listing's result.
class qr_callback_target_t {
 public:
  qr_callback_target_t(qr_client_t* owner, nt_symlink_t* symlink) : owner_(owner), symlink_(symlink) {}
  virtual ~qr_callback_target_t();
  qr_callback_target_t(const qr_callback_target_t&) = delete;
  qr_callback_target_t& operator=(const qr_callback_target_t&) = delete;

  // Decodes a delivered block; 0 when the delivery goes on.
  virtual int32_t deliver(const uint8_t* block, uint32_t size);

  // Takes the semaphore without waiting and opens the session; false when taken.
  bool start();
  // One read of the sink: bytes filled, -1 at the end or when the read failed.
  int32_t read(uint8_t* block, uint32_t size);
  // Reads and delivers until the end record, a read of -1, a stop or a refused
  // record. The result: the end record's status; 1223 when the records ended
  // without one or did not decode; 1460 when reads filled nothing for the
  // client's time-out; -1 when a read failed in the call layer.
  int32_t pump();
  // Closes an open session and releases the semaphore.
  void stop();

  param_bindings_t& bindings() { return bindings_; }
  bool end_seen() const { return bindings_.has_status(); }
  void set_stop() { stop_ = true; }
  bool open() const { return context_.id != 0; }
  vxl::rpc::ContextHandle context() const { return context_; }

  static constexpr uint32_t kBlockSize = 65536;

 private:
  qr_client_t* owner_;
  nt_symlink_t* symlink_;
  vxl::rpc::ContextHandle context_;
  param_bindings_t bindings_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> stop_{false};
  bool started_ = false;
};

class qr_client_t : public base_client_t, public nt_symlink_t, public if_quarantine_cb_t {
 public:
  // timeout 0: 30 s (or VXL_ENGINE_TIMEOUT_MS); no endpoint: "\pipe\Vexlor",
  // "Vexlor" or "31197" by protocol; no protocol: the named pipe.
  explicit qr_client_t(uint32_t timeout_ms = 0, const char* endpoint = nullptr, const char* protocol = nullptr,
                       const char* network_address = nullptr, bool identity_tracking = false);
  ~qr_client_t() override;

  // Each returns the engine's result, or -1 with the reason in status().
  int32_t put_file(uint32_t application, const std::u16string& path, uint32_t kind,
                   const std::u16string& description, const std::string& block);
  int32_t put_buffer(uint32_t application, const void* data, size_t size, uint32_t kind,
                     const std::u16string& description, const std::string& block);
  int32_t restore(const std::string& id, const std::u16string& path);
  int32_t remove(const std::string& id);
  int32_t remove_all(const std::u16string& text, uint32_t number);
  int32_t enumerate(const std::u16string& text, uint32_t flag);

  // The engine's form of a path and the text that goes with it (empty here).
  void translate(const std::u16string& path, std::u16string* native, std::u16string* second) const;

  // One call under the retry rule; -1 unless it completed. With
  // unavailable_is_final a server that is gone (1722) ends the call at once.
  int32_t request(const std::function<RPC_STATUS()>& call, bool unavailable_is_final = false);

  qr_callback_target_t& target() { return target_; }

  int32_t on_string(const char*) override { return 0; }
  int32_t on_item(const qr_item_t&) override { return 0; }
  int32_t on_wstring(const char16_t*, uint64_t) override { return 0; }
  int32_t on_item_status(const qr_item_t&, uint32_t) override { return 0; }

 private:
  // Registers the client in the thread's slot for the call.
  int32_t registered(const std::function<int32_t()>& f);

  qr_callback_target_t target_;
};

}  // namespace vexlor
