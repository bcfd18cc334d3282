// An ordered list of narrow texts (the names of a group's children).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbus/msgbus.h"
#include "ref.h"

namespace QVN {
namespace MB {

class StringListImpl : public StringList, public CRefCounter {
 public:
  MB_REFCOUNTED
  explicit StringListImpl(std::vector<std::string> items) : items_(std::move(items)) {}
  const char* Get(std::uint32_t index) override {
    return index < items_.size() ? items_[index].c_str() : nullptr;
  }
  std::uint32_t GetCount() override { return static_cast<std::uint32_t>(items_.size()); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::vector<std::string> items_;
};

}  // namespace MB
}  // namespace QVN
