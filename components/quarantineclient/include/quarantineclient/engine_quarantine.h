// The engine's quarantine as the quarantine client reaches it: the requests the
// client makes and the entries a listing delivers. The engine client of the
// scanning service implements it (scanservice/engine, engine/qr_client.h);
// the quarantine client knows the engine through this header alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "rpc/rpc.h"

namespace QVN {

// Kinds of object a put request stores (the engine's own numbers).
enum class QuarantineObject : uint32_t { File = 0, Mail = 1, Buffer = 3 };

// One entry of a listing as the engine delivers it.
struct QuarantineEntry {
  std::string Id;
  uint32_t Application = 0;         // the code the entry was made for
  uint64_t Time = 0;                // seconds since 1970 UTC
  uint64_t Extra = 0;               // the engine's next number (the object's size)
  std::optional<std::string> Data;  // the additional data
};

// Each request returns 0 for success, the engine's result, or -1 with the
// reason (an RPC status, 0 when there is none) in Status(). Requests run under
// the engine client's retry rule: transient statuses are retried for the
// time-out.
class IQuarantineEngine {
 public:
  virtual ~IQuarantineEngine() = default;

  virtual int32_t PutFile(uint32_t application, const std::u16string& path, QuarantineObject kind,
                          const std::u16string& description, const std::string& additional) = 0;
  virtual int32_t PutBuffer(uint32_t application, const void* data, size_t size, QuarantineObject kind,
                            const std::u16string& description, const std::string& additional) = 0;
  virtual int32_t Restore(const std::string& id, const std::u16string& path) = 0;
  virtual int32_t Delete(const std::string& id) = 0;
  virtual int32_t DeleteAll(const std::u16string& text, uint32_t number) = 0;
  // Lists the entries: each one delivered goes to on_entry on the calling
  // thread. The result: the engine's end record's status; 1223 when the records
  // ended without one or did not decode; 1460 when nothing came for the time-out.
  virtual int32_t Enumerate(const std::u16string& text, uint32_t flag,
                            const std::function<void(const QuarantineEntry&)>& on_entry) = 0;

  virtual RPC_STATUS Status() const = 0;
};

// A client of the engine's quarantine. timeout 0: 30 s (or VXL_ENGINE_TIMEOUT_MS);
// no endpoint: the engine's own by protocol; no protocol: the named pipe.
std::unique_ptr<IQuarantineEngine> OpenQuarantineEngine(uint32_t timeout_ms = 0, const char* endpoint = nullptr,
                                                        const char* protocol = nullptr);

// The code an operation raises for a request's result: 0 for success; the RPC
// status for -1, and 0xFFFFFFFF ("Unknown error") for a -1 without one; the
// engine's code otherwise.
uint32_t QuarantineResultCode(int32_t result, RPC_STATUS status);

}  // namespace QVN
