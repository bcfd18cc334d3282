// Apartments, activation and the class registry.
//
// Classes are registered under HKEY_CLASSES_ROOT of the registry layer:
//   CLSID\{clsid}                  default = description; AppID = {appid}
//     InprocServer32               default = absolute module path; ThreadingModel
//     LocalServer32                default = absolute program path
//     ProgID, VersionIndependentProgID, Programmable, TypeLib
//     Implemented Categories\{CATID_VXLComponents}   (components of this product)
//   <ProgID>\CLSID, <VersionIndependentProgID>\CLSID and CurVer
//   AppID\{appid}                  default = name; LocalService = service name
//   AppID\<program file name>      AppID = {appid}
// A registration for the current user only writes the same keys below
// HKEY_CURRENT_USER "Software\Classes".
#pragma once

#include <string>
#include <vector>

#include "com/object.h"

struct HKEY__;
typedef HKEY__* HKEY;

enum COINIT : DWORD {
  COINIT_MULTITHREADED = 0x0,
  COINIT_APARTMENTTHREADED = 0x2,
};

enum CLSCTX : DWORD {
  CLSCTX_INPROC_SERVER = 0x1,
  CLSCTX_INPROC_HANDLER = 0x2,
  CLSCTX_LOCAL_SERVER = 0x4,
  CLSCTX_REMOTE_SERVER = 0x10,
  CLSCTX_INPROC = 0x3,
  CLSCTX_SERVER = 0x15,
  CLSCTX_ALL = 0x17,
};

enum REGCLS : DWORD {
  REGCLS_SINGLEUSE = 0,
  REGCLS_MULTIPLEUSE = 1,
  REGCLS_MULTI_SEPARATE = 2,
  REGCLS_SUSPENDED = 4,
};

// Joins the calling thread to the (only) multithreaded apartment. A second call
// answers S_FALSE; each successful call needs one CoUninitialize. The
// single-threaded model is not offered: it answers RPC_E_CHANGED_MODE.
HRESULT CoInitializeEx(void* reserved, DWORD coinit);
HRESULT CoInitialize(void* reserved);
void CoUninitialize();

// In-process classes (registered class objects of this process first, then the
// module named by InprocServer32, loaded by absolute path) and local servers
// (LocalServer32: the program is started when nothing answers on the class's
// socket, then asked for the object).
HRESULT CoCreateInstance(REFCLSID rclsid, IUnknown* pUnkOuter, DWORD dwClsContext, REFIID riid,
                         void** ppv);
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, void* pvReserved, REFIID riid,
                         void** ppv);

// Class objects of a local server.
HRESULT CoRegisterClassObject(REFCLSID rclsid, IUnknown* pUnk, DWORD dwClsContext, DWORD flags,
                              DWORD* lpdwRegister);
HRESULT CoRevokeClassObject(DWORD dwRegister);
HRESULT CoResumeClassObjects();
HRESULT CoSuspendClassObjects();
ULONG CoAddRefServerProcess();
ULONG CoReleaseServerProcess();

HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, CLSID* pclsid);

// Process security of a server. Access to this layer's sockets is decided by the
// peer's uid (see AllowedUids in com/remote.h) and the sockets' file modes; the
// levels are accepted for the call shape and change nothing.
constexpr DWORD RPC_C_AUTHN_LEVEL_DEFAULT = 0;
constexpr DWORD RPC_C_AUTHN_LEVEL_NONE = 1;
constexpr DWORD RPC_C_AUTHN_LEVEL_CONNECT = 2;
constexpr DWORD RPC_C_IMP_LEVEL_IDENTIFY = 2;
constexpr DWORD EOAC_NONE = 0;
HRESULT CoInitializeSecurity(void* pSecDesc, LONG cAuthSvc, void* asAuthSvc, void* pReserved1,
                             DWORD dwAuthnLevel, DWORD dwImpLevel, void* pAuthList,
                             DWORD dwCapabilities, void* pReserved3);

// Exports of an in-process module, looked up by name.
typedef HRESULT (*LPFNGETCLASSOBJECT)(REFCLSID, REFIID, void**);
typedef HRESULT (*LPFNCANUNLOADNOW)();

// {6D8B7F3C-0C57-4E1B-9C4A-3F1E6A2B5D71}: the category of this product's components.
inline constexpr GUID CATID_VXLComponents = {0x6D8B7F3C, 0x0C57, 0x4E1B,
                                             {0x9C, 0x4A, 0x3F, 0x1E, 0x6A, 0x2B, 0x5D, 0x71}};

namespace vxl {
namespace com {

struct ClassRegistration {
  CLSID clsid{};
  std::u16string description;               // "VXLComponentsHost Class"
  std::u16string prog_id;                   // "VXLComponentsHost.VXLComponentsHost.1"
  std::u16string version_independent_prog_id;
  GUID app_id{};                            // GUID_NULL: none
  std::u16string app_name;                  // default value of the AppID key
  std::u16string type_lib;                  // braced LIBID text, may be empty
  std::u16string inproc_path;               // absolute path of the module, or empty
  std::u16string threading_model = u"Free";
  std::u16string local_server_path;         // absolute path of the program, or empty
  bool component = false;                   // a component of this product
  std::u16string app_exe_name;              // AppID\<name>; empty: the program file name
  bool per_user = false;                    // below HKCU "Software\Classes" instead
};

// Writes the class, its ProgIDs and its AppID. S_OK or the failing HRESULT.
HRESULT RegisterClassEntry(const ClassRegistration& reg);
// Removes what RegisterClassEntry wrote (the AppID key only when app_id is set).
HRESULT UnregisterClassEntry(const ClassRegistration& reg);
// Sets or removes the AppID's LocalService value (the class runs as that service).
HRESULT SetLocalService(const GUID& app_id, const std::u16string& service_name, bool set,
                        bool per_user = false);
// The hive and key prefix of class registrations: HKEY_CLASSES_ROOT, or for the
// current user only HKEY_CURRENT_USER "Software\Classes\".
HKEY ClassesHive(bool per_user);
std::u16string ClassesPrefix(bool per_user);

// What the registry knows of a class.
struct ClassInfo {
  std::string inproc_path;
  std::string local_server_path;
  std::u16string local_service;  // the AppID's LocalService, when set
  bool component = false;
};
// REGDB_E_CLASSNOTREG when the class has no key.
HRESULT LookupClass(const CLSID& clsid, ClassInfo* info);

// Seconds CoCreateInstance waits for a started local server to answer.
void SetServerStartTimeout(unsigned milliseconds);

// Starts a local server program; the default starts it detached with
// "-Embedding". A service layer may install its own (starting the service).
using ServerStarter = HRESULT (*)(const ClassInfo& info, const CLSID& clsid);
void SetServerStarter(ServerStarter starter);
HRESULT StartServerProgram(const ClassInfo& info, const CLSID& clsid);

}  // namespace com
}  // namespace vxl
