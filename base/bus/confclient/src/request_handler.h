// A caller of the synchronous client waiting for its answer.
#pragma once

#include <cstdint>

#include "confclient/confclient.h"
#include "qvn/event.h"

namespace QVN {
namespace MS {

class RequestHandler {
 public:
  virtual ~RequestHandler() {}
  void Wake() { event_.Set(); }
  void OnAnswer(std::uint32_t result, IBase* object, std::uint64_t time = 0, std::int32_t offset = 0) {
    result_ = result;
    if (object) {
      object->AddRef();
      object_ = object;
    }
    time_ = time;
    offset_ = offset;
    event_.Set();
  }
  void Wait() { event_.Wait(); }
  std::uint32_t result() const { return result_; }
  IBase* object() const { return object_; }
  std::uint64_t time() const { return time_; }
  std::int32_t offset() const { return offset_; }
  // Releases the object the handler kept.
  void Drop() {
    if (object_) object_->Release();
    object_ = nullptr;
  }

 private:
  CEvent event_;
  std::uint32_t result_ = 6;
  IBase* object_ = nullptr;
  std::uint64_t time_ = 0;
  std::int32_t offset_ = 0;
};

}  // namespace MS
}  // namespace QVN
