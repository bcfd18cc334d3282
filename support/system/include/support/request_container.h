// The request container of an asynchronous call, as the requests queue takes it: a
// VARIANT (VT_ARRAY | VT_VARIANT) over a one-dimensional SAFEARRAY of VARIANT with lower
// bound 0 and 2 + n elements: [0] the target's class id text (VT_BSTR, byte-exact copy),
// [1] the method id (VT_UI4), then the n arguments in call order.
#pragma once

#include "com/variant.h"
#include "win/types.h"

class CRequestContainer {
 public:
  // Throws std::runtime_error("Invalid container!") for a null container; otherwise
  // clears it and fills elements 0 and 1. A failed COM call throws HRXEx.
  CRequestContainer(VARIANT* container, BSTR class_id, ULONG method_id, ULONG argument_count);
  // Stores a copy of the argument in the next free element; throws
  // std::runtime_error("Too much parameters!") when all are used.
  void Add(const VARIANT& argument);
  ULONG Capacity() const { return capacity_; }
  ULONG Used() const { return next_; }

  // Puts a copy of value into element `index` of an array container; a container that is
  // not an array is replaced by the copy. Failures throw HRXEx.
  static void Store(VARIANT* container, LONG index, const VARIANT& value);

 private:
  VARIANT* container_;
  ULONG capacity_;
  ULONG next_ = 0;
};
