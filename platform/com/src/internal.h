// Links between the activation code and the calling machinery.
#pragma once

#include <string>

#include "com/activation.h"

namespace vxl {
namespace com {
namespace internal {

// True while some thread of the process is in the multithreaded apartment, and
// on the threads that serve incoming calls.
bool ApartmentActive();
// True on the threads of the pool that serves incoming calls.
bool ServingThread();

// Asks the local server listening on `path` for an object. CO_E_SERVER_EXEC_FAILURE
// when nothing answers there.
HRESULT RemoteActivate(const std::string& path, const CLSID& clsid, const IID& iid, void** ppv);

// Opens and closes the class socket of a registered class object.
HRESULT OpenClassEndpoint(const CLSID& clsid);
void CloseClassEndpoint(const CLSID& clsid);

// Creates an object of a class registered in this process for activation from
// outside (multiple use, not suspended).
HRESULT CreateFromRegisteredClass(const CLSID& clsid, const IID& iid, IUnknown** out);
// Waits until no activation from outside is between finding its class object and
// holding its new object (which then counts in the process's locks).
void WaitActivationsDone();

}  // namespace internal
}  // namespace com
}  // namespace vxl
