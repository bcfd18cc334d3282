// Lists of reference-counted result objects: instance descriptions and trace records.
#pragma once

#include <cstdint>
#include <vector>

#include "confclient/confclient.h"
#include "qvn/kit.h"

namespace QVN {
namespace MS {

// A list of reference-counted elements; holds one reference to each.
template <class Interface, class Element>
class RefListImpl : public Interface, public CRefCounter {
 public:
  std::uint32_t AddRef() override { return CRefCounter::AddRef(); }
  std::uint32_t Release() override { return CRefCounter::Release(); }
  Element* GetItem(std::uint32_t index) override {
    if (index >= items_.size()) return nullptr;
    items_[index]->AddRef();
    return items_[index];
  }
  std::uint32_t GetCount() override { return static_cast<std::uint32_t>(items_.size()); }
  // Takes over the caller's reference.
  void Add(Element* e) { items_.push_back(e); }
  // Adds a reference of the list's own.
  void Append(Element* e) {
    e->AddRef();
    items_.push_back(e);
  }

 protected:
  void OnFinalRelease() override {
    for (Element* e : items_) e->Release();
    items_.clear();
  }

 private:
  std::vector<Element*> items_;
};

using InstanceInfoListImpl = RefListImpl<InstanceInfoList, InstanceInfo>;
using TraceListImpl = RefListImpl<TraceList, Trace>;

}  // namespace MS
}  // namespace QVN
