// The service control manager of the Linux build.
//
// Services are kept in the registry layer under HKLM
// "SYSTEM\CurrentControlSet\Services\<name>" (ImagePath, DisplayName, Type, Start,
// ErrorControl, DependOnService, ObjectName, Description). A started service is a
// detached process (own session, stdin /dev/null, output appended to
// <root>/var/log/services/<name>.log) with a pid file and a status file in
// <root>/var/run/services/. The process reports its status through SetServiceStatus;
// the stop control is SIGTERM. A service that dies without reporting "stopped" is
// shown as stopped with exit code ERROR_PROCESS_ABORTED.
#pragma once

#include <string>
#include <vector>

#include "win/types.h"

struct SC_HANDLE__;
typedef SC_HANDLE__* SC_HANDLE;
struct SERVICE_STATUS_HANDLE__;
typedef SERVICE_STATUS_HANDLE__* SERVICE_STATUS_HANDLE;

// Service types, start types, error control.
constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
constexpr DWORD SERVICE_BOOT_START = 0;
constexpr DWORD SERVICE_SYSTEM_START = 1;
constexpr DWORD SERVICE_AUTO_START = 2;
constexpr DWORD SERVICE_DEMAND_START = 3;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_IGNORE = 0;
constexpr DWORD SERVICE_ERROR_NORMAL = 1;

// States.
constexpr DWORD SERVICE_STOPPED = 1;
constexpr DWORD SERVICE_START_PENDING = 2;
constexpr DWORD SERVICE_STOP_PENDING = 3;
constexpr DWORD SERVICE_RUNNING = 4;
constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
constexpr DWORD SERVICE_PAUSE_PENDING = 6;
constexpr DWORD SERVICE_PAUSED = 7;

// Controls and accepted controls.
constexpr DWORD SERVICE_CONTROL_STOP = 1;
constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;

// Access rights (kept for the call shape; the layer does not restrict by them).
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_START = 0x0010;
constexpr DWORD SERVICE_STOP = 0x0020;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;

constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
constexpr DWORD ERROR_DEPENDENT_SERVICES_RUNNING = 1051;
constexpr DWORD ERROR_SERVICE_SPECIFIC_ERROR = 1066;
constexpr DWORD ERROR_INVALID_SERVICE_ACCOUNT = 1057;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
typedef SERVICE_STATUS* LPSERVICE_STATUS;

struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};

typedef void (*LPSERVICE_MAIN_FUNCTIONW)(DWORD dwNumServicesArgs, LPWSTR* lpServiceArgVectors);
typedef void (*LPHANDLER_FUNCTION)(DWORD dwControl);
typedef DWORD (*LPHANDLER_FUNCTION_EX)(DWORD dwControl, DWORD dwEventType, LPVOID lpEventData, LPVOID lpContext);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// --- control side ---------------------------------------------------------------

// Only the local manager exists: a machine name must be null or empty.
SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
// Service names must be 1..256 characters without quotes, path separators or control
// characters (ERROR_INVALID_NAME). lpDependencies is a double-NUL-terminated list.
// Only own-process services run here (ERROR_INVALID_PARAMETER otherwise).
SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
                         DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType,
                         DWORD dwErrorControl, LPCWSTR lpBinaryPathName, LPCWSTR lpLoadOrderGroup,
                         DWORD* lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
                         LPCWSTR lpPassword);
SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
BOOL CloseServiceHandle(SC_HANDLE hSCObject);
// Removes the service's configuration; a running process goes on until it stops.
BOOL DeleteService(SC_HANDLE hService);
BOOL ChangeServiceConfig2W(SC_HANDLE hService, DWORD dwInfoLevel, LPVOID lpInfo);
// Starts the service's process from its ImagePath (quoted tokens). The arguments are
// handed to the service main after the service name.
BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
// SERVICE_CONTROL_STOP / SHUTDOWN send SIGTERM to a service that accepts it;
// SERVICE_CONTROL_INTERROGATE only reads the status.
BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);

// --- service side ---------------------------------------------------------------

// Answers FALSE with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when this process was not
// started by the manager. Otherwise runs the first entry's service main on its own
// thread, turns SIGTERM/SIGINT into the stop control for the registered handler, and
// returns when the service main has returned.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* lpServiceStartTable);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION lpHandlerProc);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR lpServiceName, LPHANDLER_FUNCTION_EX lpHandlerProc,
                                                    LPVOID lpContext);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE hServiceStatus, LPSERVICE_STATUS lpServiceStatus);

// --- console control events -------------------------------------------------------

constexpr DWORD CTRL_C_EVENT = 0;
constexpr DWORD CTRL_BREAK_EVENT = 1;
constexpr DWORD CTRL_CLOSE_EVENT = 2;
constexpr DWORD CTRL_LOGOFF_EVENT = 5;
constexpr DWORD CTRL_SHUTDOWN_EVENT = 6;
typedef BOOL (*PHANDLER_ROUTINE)(DWORD dwCtrlType);

// SIGINT arrives as CTRL_C_EVENT, SIGHUP as CTRL_CLOSE_EVENT, SIGTERM as
// CTRL_SHUTDOWN_EVENT. Handlers run on a thread of their own, the last added first;
// when none answers TRUE the process exits with 128 + the signal number.
BOOL SetConsoleCtrlHandler(PHANDLER_ROUTINE HandlerRoutine, BOOL Add);

namespace vxl {
namespace svc {

// Where the layer keeps its files for a service.
std::string StatusFilePath(const std::u16string& name);
std::string PidFilePath(const std::u16string& name);
std::string LogFilePath(const std::u16string& name);
// HKLM path of the service's configuration key.
std::u16string ConfigKey(const std::u16string& name);
bool ValidServiceName(const std::u16string& name);

// Splits a command line: blanks separate, double quotes group, \" is a quote.
std::vector<std::string> SplitCommandLine(const std::string& line);

// Stops a service for good: SIGTERM, then after grace_ms SIGKILL; answers true when the
// service is stopped afterwards.
bool StopService(const std::u16string& name, DWORD grace_ms = 30000);

}  // namespace svc
}  // namespace vxl
