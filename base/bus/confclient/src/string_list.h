// An ordered list of texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "confclient/confclient.h"
#include "qvn/kit.h"

namespace QVN {
namespace MS {

// Keeps texts in the order Add received them and hands them out by index behind a
// reference-counted StringList.
class StringListImpl : public StringList, public CRefCounter {
 public:
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  // Null marks an index past the end. The pointer leads into items_, so a later Add may leave it
  // dangling.
  const char* GetItem(std::uint32_t index) override {
    return index < items_.size() ? items_[index].c_str() : nullptr;
  }
  std::uint32_t GetCount() override { return static_cast<std::uint32_t>(items_.size()); }
  void Add(const std::string& s) { items_.push_back(s); }

 protected:
  void OnFinalRelease() override {}

 private:
  std::vector<std::string> items_;
};

}  // namespace MS
}  // namespace QVN
