#include "support/request_container.h"

#include <stdexcept>

#include "com/bstr.h"
#include "support/hrx.h"

CRequestContainer::CRequestContainer(VARIANT* container, BSTR class_id, ULONG method_id, ULONG argument_count)
    : container_(container), capacity_(0) {
  if (!container) throw std::runtime_error("Invalid container!");
  if (argument_count > 0x7FFFFFF0u) throw std::runtime_error("Too much parameters!");
  HRX hr = VariantClear(container);
  SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, 2 + argument_count);
  if (!array) hr = E_OUTOFMEMORY;
  container->vt = VT_ARRAY | VT_VARIANT;
  container->parray = array;
  capacity_ = 2 + argument_count;

  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(class_id), SysStringByteLen(class_id));
  if (!v.bstrVal) hr = E_OUTOFMEMORY;
  try {
    Store(container, 0, v);
  } catch (...) {
    VariantClear(&v);
    throw;
  }
  VariantClear(&v);
  v.vt = VT_UI4;
  v.ulVal = method_id;
  Store(container, 1, v);
  next_ = 2;
}

void CRequestContainer::Add(const VARIANT& argument) {
  if (next_ >= capacity_) throw std::runtime_error("Too much parameters!");
  Store(container_, static_cast<LONG>(next_), argument);
  ++next_;
}

void CRequestContainer::Store(VARIANT* container, LONG index, const VARIANT& value) {
  HRX hr;
  if (!container) {
    hr = E_POINTER;
    return;
  }
  if (container->vt & VT_ARRAY) {
    hr = SafeArrayPutElement(container->parray, &index, const_cast<VARIANT*>(&value));
  } else {
    hr = VariantCopy(container, &value);
  }
}
