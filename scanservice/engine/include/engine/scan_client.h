// The scan client: scans a file by name or a memory buffer through the
// engine's scan interface and replays the engine's event records as callbacks
// and as values of bound outputs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/path_translation.h"
#include "engine/rpc_client.h"
#include "engine/wire.h"

namespace vexlor {

// Callbacks of the event-record kinds; 0 goes on with the stream, anything else stops it.
struct scan_callbacks_t {
  virtual ~scan_callbacks_t() = default;
  virtual int32_t on_object(uint32_t id, const char16_t* path, uint64_t a, uint64_t b, uint32_t c) { return 0; }
  virtual int32_t on_result(uint32_t id, uint32_t bits, uint32_t c) { return 0; }
  virtual int32_t on_kind2(uint32_t id, uint32_t a, uint32_t b, uint32_t c, uint64_t d) { return 0; }
  virtual int32_t on_kind3(uint32_t id, uint32_t a, const char16_t* text, uint32_t b) { return 0; }
  virtual int32_t on_kind4(uint32_t id, uint32_t a, const char16_t* text, uint32_t b) { return 0; }
  virtual int32_t on_virus(uint32_t id, uint32_t type, const char16_t* name, uint32_t c) { return 0; }
  virtual int32_t on_kind12(uint32_t id, uint32_t a, const char16_t* text, uint32_t b) { return 0; }
  virtual int32_t on_kind6(uint32_t id, uint32_t a, const char16_t* text, uint32_t b) { return 0; }
  virtual int32_t on_kind7(uint32_t id, uint32_t a) { return 0; }
  virtual int32_t on_kind8(uint32_t id) { return 0; }
  virtual int32_t on_kind9(uint32_t id, uint32_t a, const char16_t* text, uint32_t b, uint32_t c) { return 0; }
  virtual int32_t on_kind10(uint32_t id, uint32_t a, const char16_t* text, uint32_t b, uint32_t c) { return 0; }
  virtual int32_t on_kind11(uint32_t id, const char16_t* text) { return 0; }
  virtual int32_t on_unused() { return 0; }
};

// The output bindings of one engine call.
class param_bindings_t {
 public:
  enum Type : uint32_t { kRaw = 0, kBytes = 1, kWide = 2, kAppend = 3 };
  void bind(uint32_t index, uint32_t type, void* target, uint32_t size);
  bool set_value(uint32_t index, uint32_t type, const uint8_t* bytes, uint32_t count);
  void clear();

  int32_t result() const { return result_; }
  void set_result(int32_t r) { result_ = r; }
  bool has_status() const { return has_status_; }
  void set_status_record(int32_t status) {
    result_ = status;
    has_status_ = true;
  }

 private:
  struct Entry {
    uint32_t type;
    void* target;
    uint32_t size;
  };
  std::map<uint32_t, Entry> table_;
  int32_t result_ = 0;
  bool has_status_ = false;
};

// Reads the field forms of one record; a record too short for its fields
// raises std::out_of_range("no enough data to unpack").
class CUnpacker {
 public:
  CUnpacker(const uint8_t* data, uint32_t size) : pos_(data), left_(size) {}
  CUnpacker& UnpackUInt32(uint32_t& v);
  CUnpacker& UnpackUInt64(uint64_t& v);
  CUnpacker& UnpackString(const uint8_t*& bytes, uint32_t& count);
  CUnpacker& UnpackWString(std::u16string& text);
  uint32_t remaining() const { return left_; }

 private:
  const uint8_t* pos_;
  uint32_t left_;
};

struct VexlorScan1_sink_traits_t {};

// The context handle, call guard and record fetching of one scan client.
template <class Callbacks, class Traits>
class cb_client_t : public param_bindings_t, public virtual Callbacks {
 public:
  explicit cb_client_t(rpc_client_t* rpc) : rpc_(rpc) {}
  virtual ~cb_client_t() {
    closing_ = true;
    if (context_.id) {
      wire::ScanClose a;
      a.context = context_;
      rpc_->call([&] { return vxl::rpc::Call(rpc_->handle(), ScanInterface(), 1, a); }, true);
      context_ = vxl::rpc::ContextHandle{};
    }
  }

  virtual int32_t feed(const uint8_t* data, uint32_t size) { return 1; }

  bool acquire_context();
  void release_context();
  // An engine that delivers no record for the client's time-out has failed the scan;
  // object_bytes (the size of the object scanned, 0 when unknown) lengthens that wait by
  // one second for every kQuietBytesPerSecond, so that a large object's scan has the time
  // it needs.
  static constexpr uint64_t kQuietBytesPerSecond = 4ull << 20;
  // The size of each fetch.
  static constexpr uint32_t kFetchBytes = 65536;
  // first: a fetch already made with the scan call (its reply read), taken as the
  // loop's first fetch; null when none was made or it failed.
  int32_t collect_results(uint64_t object_bytes = 0, const wire::ScanFetch* first = nullptr);

 protected:
  bool enabled_ = true;
  vxl::rpc::ContextHandle context_;
  std::mutex guard_;
  rpc_client_t* rpc_;
  std::atomic<bool> closing_{false};
};

class scan_callback_target_t : public cb_client_t<scan_callbacks_t, VexlorScan1_sink_traits_t> {
 public:
  scan_callback_target_t(rpc_client_t* rpc, nt_symlink_t* symlink)
      : cb_client_t(rpc), symlink_(symlink) {}

  // Decodes the frames of a fetched buffer. A frame cut at the end of the buffer
  // is kept and completed by the next one. 0 goes on, anything else stops.
  int32_t feed(const uint8_t* data, uint32_t size) override;
  int32_t dispatch_record(const uint8_t* record, uint32_t size);
  // Forgets a partial frame (at the start of each scan).
  void reset_stream() { carry_.clear(); }

  // The longest frame the client accepts.
  static constexpr uint32_t kMaxFrame = 64u << 20;

 private:
  nt_symlink_t* symlink_;
  std::vector<uint8_t> carry_;
};

class se_client_t : public base_client_t,
                    public nt_symlink_t,
                    public scan_callback_target_t,
                    public virtual scan_callbacks_t {
 public:
  se_client_t(uint32_t timeout_ms, bool use_endpoint_map, const char* endpoint, const char* protocol,
              const char* network_address, bool identity_tracking);
  ~se_client_t() override;

  virtual int32_t query_option(int32_t query);

  // Returns the scan's result, 0 when the file was scanned; -1 when the scan
  // could not be made or its record stream failed.
  int32_t scan_file(const EngineScanParams* params, const char16_t* path, uint32_t* out0, uint64_t* out1,
                    bool pre_read, uint32_t* out2);
  // The changed data comes back in a block from rpc_allocate (also for size 0),
  // which the caller frees with rpc_free.
  int32_t scan_buffer(const EngineScanParams* params, const uint8_t* data, uint32_t length, uint8_t** changed,
                      uint32_t* changed_length, uint32_t* out32, uint64_t* inout64);

 private:
  // The scan call (procedure 5 or 9) with the first fetch in the same turn; the scan's
  // status is returned, the fetch's goes to *fetched.
  template <class Args>
  RPC_STATUS ScanThenFetch(uint16_t procnum, Args& scan, wire::ScanFetch& fetch, RPC_STATUS* fetched);

  const EngineScanParams* current_ = nullptr;
};

}  // namespace vexlor
