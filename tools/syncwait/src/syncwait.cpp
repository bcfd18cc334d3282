/*
 * Asks the firewall's administration COM objects for the configuration distribution status until
 * it settles or the polls run out. Run holds COM initialised around the loop, and PollOnce walks
 * from the root object down to the status anew on each call, keeping no interface between polls.
 * The Poll value it returns alone decides whether the loop goes on and what the exit code is.
 */
#include "syncwait.h"

#include <chrono>
#include <thread>

#include "com/activation.h"
#include "firewall/fpcconfig.h"
#include "firewall/fwxwebadmin.h"

namespace syncwait {
namespace {

using vxl::com::ComPtr;

std::string Error(const char* text, HRESULT hr) {
  return std::string(text) + vxltool::Piece(static_cast<std::int32_t>(hr));
}

// kEnd stops the loop without success: a failed call is not retried.
enum class Poll { kWait, kSynced, kEnd };

Poll PollOnce(vxltool::ToolLog& log) {
  ComPtr<IFPC> root;
  HRESULT hr = CoCreateInstance(CLSID_FWXAdminRoot, nullptr, CLSCTX_SERVER, vxl::com::IidOf<IFPC>(), root.PutVoid());
  if (FAILED(hr)) {
    log.Line(Error("Can not create instance of IFPC. Error: ", hr));
    return Poll::kEnd;
  }
  ComPtr<IFPCServer> server;
  hr = root->GetLocalServer(server.Put());
  if (FAILED(hr)) {
    log.Line(Error("Can not create instance of IFPCServer. Error: ", hr));
    return Poll::kEnd;
  }
  ComPtr<IFPCEEServer> ee;
  hr = server->QueryInterface(vxl::com::IidOf<IFPCEEServer>(), ee.PutVoid());
  if (FAILED(hr)) {
    log.Line(Error("Can not create instance of IFPCEEServer. Error: ", hr));
    return Poll::kEnd;
  }
  ComPtr<IFPCEEDistributionStatus> status;
  hr = ee->get_DistributionStatus(status.Put());
  // Tested before the general failure check, so that this result ends as success instead of as a
  // failed call.
  if (hr == FPC_E_NO_DISTRIBUTION) {
    log.Line("Standard Edition. Waiting is not required.");
    return Poll::kSynced;
  }
  if (FAILED(hr)) {
    log.Line(Error("Can not create instance of IFPCEEDistributionStatus. Error: ", hr));
    return Poll::kEnd;
  }
  LONG value = 0;
  hr = status->get_Status(&value);
  if (FAILED(hr)) {
    log.Line(Error("Can not get value of distribution status. Error: ", hr));
    return Poll::kEnd;
  }
  log.Line(std::string("Current distribution status: ") + StatusName(value));
  if (value == 0 || value == 1) {
    log.Line("Wait for synced status...");
    return Poll::kWait;
  }
  // Logged for every settled status, not just a good one: 3 logs "StatusError", then this line,
  // and Run returns 1.
  log.Line("Waiting is complete.");
  return value == 2 ? Poll::kSynced : Poll::kEnd;
}

}  // namespace

const char* StatusName(long status) {
  switch (status) {
    case 0: return "StatusNotSynced";
    case 1: return "StatusUpdating";
    case 2: return "StatusSynced";
    case 3: return "StatusError";
    default: return "UnknownStatus";
  }
}

int Run(const Options& options, vxltool::ToolLog& log) {
  log.Line("BEGIN WAITING FOR SYNCHRONIZE CONFIG");
  bool synced = false;
  const HRESULT init = CoInitialize(nullptr);
  if (FAILED(init)) {
    log.Line(Error("Can not initialize COM. Error: ", init));
  } else {
    // The pause also follows the last waiting poll, so 300 polls at 1000 ms sleep at least 300 s
    // in all.
    for (int i = 0; i < options.polls; ++i) {
      const Poll p = PollOnce(log);
      if (p == Poll::kSynced) synced = true;
      if (p != Poll::kWait) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(options.interval_ms));
    }
  }
  log.Line("WAITING FOR SYNCHRONIZE CONFIG IS COMPLETE");
  // Balances only a CoInitialize that succeeded; the interface pointers were local to PollOnce and
  // are gone by now.
  if (SUCCEEDED(init)) CoUninitialize();
  return synced ? 0 : 1;
}

}  // namespace syncwait
