// The exported C functions: each runs one operation of the client object and
// turns its outcome into a result code; no exception leaves the library.
#include "mgmtlink/cnx9.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core.h"
#include "mgmtlink/rpc/errors.h"

namespace {

using cnx9_proto_ns::protocol::errors::protocol_error_exception;

// The client is built on the first call, which also starts its I/O pool. If construction throws,
// the next call tries again.
CNX9::CCNX9ClientImpl& Client() { return *tvk::singleton<CNX9::CCNX9Client>::instance().impl; }

template <class F>
int Guarded(F f) {
  // Codes that f returns pass through, such as 5, 6 or 7 for the state. Handlers are tried in
  // order, so a protocol error gives 3 even where its type is also a runtime_error; Channel's
  // exception without a connection is such a case.
  try {
    return f();
  } catch (const protocol_error_exception&) {
    return 3;
  } catch (const std::runtime_error&) {
    return 2;
  } catch (...) {
    return 1;
  }
}

// Setting numbers: the change bit of each setting.
enum : int {
  // These values index the settings table directly, so they must change together with its rows.
  kIncurable = 0, kCurable = 1, kSuspicious = 2, kAsEnable = 3, kAsBwlEnable = 4, kAsDefault = 5,
  kAsExactly = 6, kAsProbably = 7, kAsRedirect = 8, kAsSubject = 9, kAsBwl = 10, kDialer = 11,
  kAdware = 12, kHacktool = 13, kJoke = 14, kRiskware = 15, kHeuristic = 16, kArchives = 17,
  kContainers = 18, kPswrd = 19,
};

int GetInt(int s, int* out) { return Guarded([&] { return Client().GetInt(s, out); }); }
int SetInt(int s, int v) { return Guarded([&] { return Client().SetInt(s, v); }); }
int GetBool(int s, bool* out) { return Guarded([&] { return Client().GetBool(s, out); }); }
int GetString(int s, std::string* out) { return Guarded([&] { return Client().GetString(s, out); }); }
int SetString(int s, const char* v) { return Guarded([&] { return Client().SetString(s, v); }); }

}  // namespace

extern "C" {

// With retries at 2 there are up to three attempts, a second apart, each of which may itself wait
// for the whole time-out. A code other than 0 from Connect counts as a failed attempt, so the
// caller gets 4 and not the state's code. Exceptions other than protocol errors end the loop at
// once through Guarded.
int cnx9_Connect(int retries) {
  if (retries < 0) retries = 0;
  return Guarded([&] {
    CNX9::CCNX9ClientImpl& c = Client();
    for (;;) {
      try {
        if (c.Connect() == 0) return 0;
      } catch (const protocol_error_exception&) {
        // Drops the unconfirmed connection, so that it does not linger during the pause or after
        // the last attempt.
        c.Disconnect();
      }
      if (retries == 0) return 4;
      --retries;
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
  });
}

int cnx9_Disconnect() {
  return Guarded([] {
    Client().Disconnect();
    return 0;
  });
}

// Has no result to return, so failures of the shutdown are swallowed. Without an earlier call,
// this one builds the client first.
void cnx9_Free() {
  try {
    Client().Shutdown();
  } catch (...) {
  }
}

int cnx9_IsHQMode(int* hq_mode) { return Guarded([&] { return Client().IsHQMode(hq_mode); }); }

int cnx9_SendUrlUtf8(const char* url) {
  CNX9::CCNX9ClientImpl* c = nullptr;
  int r = Guarded([&] {
    c = &Client();
    return 0;
  });
  // A null url returns 0 and sends nothing, as SendUrl would copy from it; a failure to build the
  // client is still reported.
  if (r != 0 || url == nullptr) return r;
  return Guarded([&] { return c->SendUrl(url); });
}

// Reading clears the bits, so a change is handed out once. A change of setting 3 alone gives 8,
// and a reset by the agent gives -1, all bits set.
int cnx9_GetSettingsChangesBitmask(int* mask) {
  std::uint32_t m = 0;
  int r = Client().GetSettingsChangesBitmask(&m);
  *mask = static_cast<int>(m);
  return r;
}

// One function under two names (see the version script): both read and write
// the one stored value.
int cnx9_Get_AntivirusCurableAction(int* value) { return GetInt(kCurable, value); }
int cnx9_Set_AntivirusCurableAction(int value) { return SetInt(kCurable, value); }

int cnx9_Get_AntivirusSuspiciousAction(int* value) { return GetInt(kSuspicious, value); }
int cnx9_Set_AntivirusSuspiciousAction(int value) { return SetInt(kSuspicious, value); }
int cnx9_Get_AntispamEnable(bool* value) { return GetBool(kAsEnable, value); }
// Bool settings are written as int, where any nonzero value means true, but read back as bool.
int cnx9_Set_AntispamEnable(int value) { return SetInt(kAsEnable, value); }
int cnx9_Get_AntispamBWLEnable(bool* value) { return GetBool(kAsBwlEnable, value); }
int cnx9_Set_AntispamBWLEnable(int value) { return SetInt(kAsBwlEnable, value); }
int cnx9_Get_AntispamDefaultAction(int* value) { return GetInt(kAsDefault, value); }
int cnx9_Set_AntispamDefaultAction(int value) { return SetInt(kAsDefault, value); }
int cnx9_Get_AntispamExactlyAction(int* value) { return GetInt(kAsExactly, value); }
int cnx9_Set_AntispamExactlyAction(int value) { return SetInt(kAsExactly, value); }
int cnx9_Get_AntispamProbablyAction(int* value) { return GetInt(kAsProbably, value); }
int cnx9_Set_AntispamProbablyAction(int value) { return SetInt(kAsProbably, value); }
// The caller passes a std::string, so it must be C++ code built with a compatible standard
// library.
int cnx9_Get_AntispamRedirectAddress(std::string* value) { return GetString(kAsRedirect, value); }
int cnx9_Set_AntispamRedirectAddress(const char* value) { return SetString(kAsRedirect, value); }
int cnx9_Get_AntispamSubjectPrefix(std::string* value) { return GetString(kAsSubject, value); }
int cnx9_Set_AntispamSubjectPrefix(const char* value) { return SetString(kAsSubject, value); }
int cnx9_Get_AntispamBWL(std::string* value) { return GetString(kAsBwl, value); }
int cnx9_Set_AntispamBWL(const char* value) { return SetString(kAsBwl, value); }
// The scanner actions read back as 1 or 8 only, whatever other number was set.
int cnx9_Get_ScannerActionsDialer(int* action) { return GetInt(kDialer, action); }
int cnx9_Set_ScannerActionsDialer(int action) { return SetInt(kDialer, action); }
int cnx9_Get_ScannerActionsAdware(int* action) { return GetInt(kAdware, action); }
int cnx9_Set_ScannerActionsAdware(int action) { return SetInt(kAdware, action); }
int cnx9_Get_ScannerActionsHacktool(int* action) { return GetInt(kHacktool, action); }
int cnx9_Set_ScannerActionsHacktool(int action) { return SetInt(kHacktool, action); }
int cnx9_Get_ScannerActionsJoke(int* action) { return GetInt(kJoke, action); }
int cnx9_Set_ScannerActionsJoke(int action) { return SetInt(kJoke, action); }
int cnx9_Get_ScannerActionsRiskware(int* action) { return GetInt(kRiskware, action); }
int cnx9_Set_ScannerActionsRiskware(int action) { return SetInt(kRiskware, action); }
int cnx9_Get_ScannerUseHeuristic(bool* value) { return GetBool(kHeuristic, value); }
int cnx9_Set_ScannerUseHeuristic(int value) { return SetInt(kHeuristic, value); }
int cnx9_Get_ScannerCheckArchives(bool* value) { return GetBool(kArchives, value); }
int cnx9_Set_ScannerCheckArchives(int value) { return SetInt(kArchives, value); }
int cnx9_Get_ScannerCheckContainers(bool* value) { return GetBool(kContainers, value); }
int cnx9_Set_ScannerCheckContainers(int value) { return SetInt(kContainers, value); }
int cnx9_Get_ScannerTreatPswrdArchivesAsBad(bool* value) { return GetBool(kPswrd, value); }
int cnx9_Set_ScannerTreatPswrdArchivesAsBad(int value) { return SetInt(kPswrd, value); }

// The second names of the shared antivirus action.
int cnx9_Get_AntivirusIncurableAction(int* value) __attribute__((alias("cnx9_Get_AntivirusCurableAction")));
// An alias needs its target defined in this same source under its plain C name, so the curable
// pair must stay here and inside extern "C". Setting 3 through this name reads back as 3 through
// the other.
int cnx9_Set_AntivirusIncurableAction(int value) __attribute__((alias("cnx9_Set_AntivirusCurableAction")));

}  // extern "C"
