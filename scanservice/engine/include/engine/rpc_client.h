// The binding layer of the engine client: one binding per engine interface,
// the retry rule for transient failures, and the typed calls of the base and
// spam interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <string>

#include "engine/wire.h"
#include "rpc/rpc.h"

namespace vexlor {

// Out arrays and strings of the engine calls come from this allocator (the
// smallest multiple of 8 bytes above the size asked) and go back through rpc_free.
void* rpc_allocate(size_t size);
void rpc_free(void* p);

// The client time-out in milliseconds for a constructor given 0: 30000, or the
// environment variable VXL_ENGINE_TIMEOUT_MS (tests shorten it that way).
uint32_t DefaultTimeoutMs();

// True for the statuses that the retry rule repeats.
bool IsTransient(RPC_STATUS status);

struct BasesInfoEntry {
  char16_t* name;       // NUL-terminated, from rpc_allocate; may be null
  uint32_t time_stamp;  // seconds since 1970
  uint32_t records;
  uint32_t unused[5];
  uint32_t state;
};

class rpc_client_t {
 public:
  rpc_client_t(uint32_t timeout_ms, RPC_IF_HANDLE iface, const char* endpoint, const char* protocol,
               const char* network_address, bool identity_tracking);
  virtual ~rpc_client_t();
  rpc_client_t(const rpc_client_t&) = delete;
  rpc_client_t& operator=(const rpc_client_t&) = delete;

  bool connect();
  bool disconnect();
  void set_security();

  RPC_STATUS status() const { return status_; }
  void set_status(RPC_STATUS s) { status_ = s; }
  RPC_BINDING_HANDLE handle() const { return binding_; }
  const char* string_binding() const { return reinterpret_cast<const char*>(string_binding_); }
  uint64_t timeout() const { return timeout_; }  // 100 ns units
  bool remote() const { return remote_; }
  const std::string& protocol_sequence() const { return protseq_; }

  // One call of the scan or spam interface under the retry rule: repeated after
  // 10 ms while its status is transient and the time-out has not run out. With
  // unavailable_is_final, 1722 ends the call at once. True when it completed.
  bool call(const std::function<RPC_STATUS()>& f, bool unavailable_is_final = false);
  // One call made once (base interface).
  bool call_once(const std::function<RPC_STATUS()>& f);
  // Each call waits for its reply at most the client's time-out and this allowance (a
  // large object's scan has the time it needs), and never longer than the thread's own
  // reply time-out (vxl::rpc::CallTimeoutScope) when that is shorter.
  void set_allowance_ms(uint32_t ms) { allowance_ms_ = ms; }
  // Whether the last call failed because the engine took it and answered nothing within
  // that time (hung or stopped), and when that call began.
  bool no_answer() const { return no_answer_; }
  std::chrono::steady_clock::time_point no_answer_since() const { return no_answer_since_; }

 private:
  // The reply time-out of one call, in milliseconds.
  unsigned reply_timeout_ms() const;

  uint64_t timeout_;
  uint32_t allowance_ms_ = 0;
  bool no_answer_ = false;
  std::chrono::steady_clock::time_point no_answer_since_{};
  RPC_BINDING_HANDLE binding_ = nullptr;
  RPC_STATUS status_ = 0;
  bool remote_ = false;
  bool security_applied_ = false;
  bool not_local_ = false;
  RPC_CSTR string_binding_ = nullptr;
  RPC_IF_HANDLE interface_ = nullptr;
  RPC_SECURITY_QOS qos_{};
  std::string protseq_;
};

// A binding for its own interface plus a binding for the base interface.
class base_client_t : public rpc_client_t {
 public:
  // use_endpoint_map: resolve the endpoints through the map (own interface, base interface).
  base_client_t(RPC_IF_HANDLE own, uint32_t timeout_ms, bool use_endpoint_map, const char* endpoint,
                const char* protocol, const char* network_address, bool identity_tracking);
  ~base_client_t() override;

  // Base procedure 0. Clears the outputs first; the caller frees each entry's
  // name, the entry array and the text with rpc_free. Returns 0 when the call
  // failed, else the newest time stamp among entries of state 1, at least 1.
  uint32_t get_bases_info(EngineVersion* client, EngineVersion* engine, uint32_t* value1, uint32_t* value2,
                          uint32_t* text_count, char16_t** text, uint32_t* entry_count, BasesInfoEntry** entries);
  // Base procedure 1: its value, or 0 when the call failed.
  uint32_t is_ready();

  rpc_client_t& base() { return base_; }

 private:
  rpc_client_t base_;
};

// Frees what get_bases_info handed out.
void FreeBasesInfo(char16_t* text, uint32_t entry_count, BasesInfoEntry* entries);

class sp_client_t : public base_client_t {
 public:
  sp_client_t(uint32_t timeout_ms, bool use_endpoint_map, const char* endpoint, const char* protocol,
              const char* network_address, bool identity_tracking);

  // Spam procedure 0: a file. True when the call completed; only then is the
  // procedure's result stored in *result (when given).
  bool check_file(uint32_t options, const char16_t* list, const char16_t* text2, int32_t v4, int32_t v5, int32_t v6,
                  const char16_t* path, const char16_t* text8, uint32_t* score, uint32_t details_count,
                  char16_t* details, uint32_t* value12, uint32_t count13, char16_t* array14, uint64_t* value15,
                  int32_t* result);
  // Spam procedures 1 (wide) and 2 (narrow): a buffer of `length` characters.
  bool check_buffer_w(uint32_t options, const char16_t* list, const char16_t* text3, int32_t v4, int32_t v5,
                      int32_t v6, uint32_t length, const char16_t* data, const char16_t* text9, uint32_t* score,
                      uint32_t details_count, char16_t* details, uint32_t* value13, uint32_t count14,
                      char16_t* array15, uint64_t* value16, int32_t* result);
  bool check_buffer_a(uint32_t options, const char* list, const char* text3, int32_t v4, int32_t v5, int32_t v6,
                      uint32_t length, const char* data, const char* text9, uint32_t* score, uint32_t details_count,
                      char* details, uint32_t* value13, uint32_t count14, char* array15, uint64_t* value16,
                      int32_t* result);
};

}  // namespace vexlor
