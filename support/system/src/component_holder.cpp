#include "support/component_holder.h"

namespace impl {

void CreateDispatchFromHost(IDispatch** slot, BSTR clsid) { CreateComponentFromHost<IDispatch>(slot, clsid); }

}  // namespace impl
