// Object references in the values of one connection's messages.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "com/wire.h"
#include "connection.h"

namespace vxl {
namespace com {
namespace remoting {

// Writes and reads object references for one connection.
class ConnRefs final : public wire::RefCodec {
 public:
  explicit ConnRefs(ConnPtr c) : c_(std::move(c)) {}

  HRESULT WriteRef(Writer& w, IUnknown* p) override;

  // Gives back the references written so far, for a message that is not sent
  // after all (a later value failed, or the whole is over the frame limit).
  void Undo();

  HRESULT ReadRef(Reader& r, IUnknown** out) override;

 private:
  ConnPtr c_;
  std::vector<uint64_t> exported_;                     // our objects, counted for c_
  std::vector<std::pair<ConnPtr, uint64_t>> passed_;  // proxies counted up at their owners
};

}  // namespace remoting
}  // namespace com
}  // namespace vxl
