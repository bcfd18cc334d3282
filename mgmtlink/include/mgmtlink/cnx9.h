// The exported C interface of libmgmtlink.so, the central management client.
//
// The library exports exactly these 46 functions, with C linkage and their
// undecorated names. A host loads the library by path and binds every name
// (dlsym); the pointer types below are the types to bind them as.
//
// Result codes (every function but cnx9_Free returns one):
//   0 done, 1 any other failure, 2 run-time failure, 3 protocol failure (pipe,
//   time-out, agent error), 4 cnx9_Connect: every attempt failed, 5 not
//   connected, 6 freed, 7 reconnecting. Codes 5 to 7 leave out-parameters as
//   they were.
//
// Types: int is 32 bits. A Boolean setter takes an int (any non-zero value is
// true); a Boolean getter writes one byte (bool). Text setters take a
// NUL-terminated narrow string; text getters assign the caller's std::string,
// so the host and the library must be built with the same standard library.
//
// cnx9_Get_AntivirusCurableAction and cnx9_Get_AntivirusIncurableAction are
// one function under two names (one stored value), and so are the matching
// setters.
#pragma once

#include <string>
#include <type_traits>

extern "C" {

int cnx9_Connect(int retries);
int cnx9_Disconnect();
void cnx9_Free();
int cnx9_IsHQMode(int* hq_mode);
int cnx9_SendUrlUtf8(const char* url);
int cnx9_GetSettingsChangesBitmask(int* mask);

int cnx9_Get_AntivirusCurableAction(int* value);
int cnx9_Set_AntivirusCurableAction(int value);
int cnx9_Get_AntivirusIncurableAction(int* value);
int cnx9_Set_AntivirusIncurableAction(int value);
int cnx9_Get_AntivirusSuspiciousAction(int* value);
int cnx9_Set_AntivirusSuspiciousAction(int value);

int cnx9_Get_AntispamEnable(bool* value);
int cnx9_Set_AntispamEnable(int value);
int cnx9_Get_AntispamBWLEnable(bool* value);
int cnx9_Set_AntispamBWLEnable(int value);
int cnx9_Get_AntispamDefaultAction(int* value);
int cnx9_Set_AntispamDefaultAction(int value);
int cnx9_Get_AntispamExactlyAction(int* value);
int cnx9_Set_AntispamExactlyAction(int value);
int cnx9_Get_AntispamProbablyAction(int* value);
int cnx9_Set_AntispamProbablyAction(int value);
int cnx9_Get_AntispamRedirectAddress(std::string* value);
int cnx9_Set_AntispamRedirectAddress(const char* value);
int cnx9_Get_AntispamSubjectPrefix(std::string* value);
int cnx9_Set_AntispamSubjectPrefix(const char* value);
int cnx9_Get_AntispamBWL(std::string* value);
int cnx9_Set_AntispamBWL(const char* value);

int cnx9_Get_ScannerActionsDialer(int* action);
int cnx9_Set_ScannerActionsDialer(int action);
int cnx9_Get_ScannerActionsAdware(int* action);
int cnx9_Set_ScannerActionsAdware(int action);
int cnx9_Get_ScannerActionsHacktool(int* action);
int cnx9_Set_ScannerActionsHacktool(int action);
int cnx9_Get_ScannerActionsJoke(int* action);
int cnx9_Set_ScannerActionsJoke(int action);
int cnx9_Get_ScannerActionsRiskware(int* action);
int cnx9_Set_ScannerActionsRiskware(int action);
int cnx9_Get_ScannerUseHeuristic(bool* value);
int cnx9_Set_ScannerUseHeuristic(int value);
int cnx9_Get_ScannerCheckArchives(bool* value);
int cnx9_Set_ScannerCheckArchives(int value);
int cnx9_Get_ScannerCheckContainers(bool* value);
int cnx9_Set_ScannerCheckContainers(int value);
int cnx9_Get_ScannerTreatPswrdArchivesAsBad(bool* value);
int cnx9_Set_ScannerTreatPswrdArchivesAsBad(int value);

}  // extern "C"

// Pointer types, one per export: the name of the export followed by _fn.
using cnx9_Connect_fn = int (*)(int);
using cnx9_Disconnect_fn = int (*)();
using cnx9_Free_fn = void (*)();
using cnx9_IsHQMode_fn = int (*)(int*);
using cnx9_SendUrlUtf8_fn = int (*)(const char*);
using cnx9_GetSettingsChangesBitmask_fn = int (*)(int*);

using cnx9_Get_AntivirusCurableAction_fn = int (*)(int*);
using cnx9_Set_AntivirusCurableAction_fn = int (*)(int);
using cnx9_Get_AntivirusIncurableAction_fn = int (*)(int*);
using cnx9_Set_AntivirusIncurableAction_fn = int (*)(int);
using cnx9_Get_AntivirusSuspiciousAction_fn = int (*)(int*);
using cnx9_Set_AntivirusSuspiciousAction_fn = int (*)(int);

using cnx9_Get_AntispamEnable_fn = int (*)(bool*);
using cnx9_Set_AntispamEnable_fn = int (*)(int);
using cnx9_Get_AntispamBWLEnable_fn = int (*)(bool*);
using cnx9_Set_AntispamBWLEnable_fn = int (*)(int);
using cnx9_Get_AntispamDefaultAction_fn = int (*)(int*);
using cnx9_Set_AntispamDefaultAction_fn = int (*)(int);
using cnx9_Get_AntispamExactlyAction_fn = int (*)(int*);
using cnx9_Set_AntispamExactlyAction_fn = int (*)(int);
using cnx9_Get_AntispamProbablyAction_fn = int (*)(int*);
using cnx9_Set_AntispamProbablyAction_fn = int (*)(int);
using cnx9_Get_AntispamRedirectAddress_fn = int (*)(std::string*);
using cnx9_Set_AntispamRedirectAddress_fn = int (*)(const char*);
using cnx9_Get_AntispamSubjectPrefix_fn = int (*)(std::string*);
using cnx9_Set_AntispamSubjectPrefix_fn = int (*)(const char*);
using cnx9_Get_AntispamBWL_fn = int (*)(std::string*);
using cnx9_Set_AntispamBWL_fn = int (*)(const char*);

using cnx9_Get_ScannerActionsDialer_fn = int (*)(int*);
using cnx9_Set_ScannerActionsDialer_fn = int (*)(int);
using cnx9_Get_ScannerActionsAdware_fn = int (*)(int*);
using cnx9_Set_ScannerActionsAdware_fn = int (*)(int);
using cnx9_Get_ScannerActionsHacktool_fn = int (*)(int*);
using cnx9_Set_ScannerActionsHacktool_fn = int (*)(int);
using cnx9_Get_ScannerActionsJoke_fn = int (*)(int*);
using cnx9_Set_ScannerActionsJoke_fn = int (*)(int);
using cnx9_Get_ScannerActionsRiskware_fn = int (*)(int*);
using cnx9_Set_ScannerActionsRiskware_fn = int (*)(int);
using cnx9_Get_ScannerUseHeuristic_fn = int (*)(bool*);
using cnx9_Set_ScannerUseHeuristic_fn = int (*)(int);
using cnx9_Get_ScannerCheckArchives_fn = int (*)(bool*);
using cnx9_Set_ScannerCheckArchives_fn = int (*)(int);
using cnx9_Get_ScannerCheckContainers_fn = int (*)(bool*);
using cnx9_Set_ScannerCheckContainers_fn = int (*)(int);
using cnx9_Get_ScannerTreatPswrdArchivesAsBad_fn = int (*)(bool*);
using cnx9_Set_ScannerTreatPswrdArchivesAsBad_fn = int (*)(int);

// The 46 export names in binding order, as X(name) for each: a host binds every
// one of them, a stand-in defines every one of them.
#define CNX9_EXPORTS(X)                                                                     \
  X(cnx9_Connect) X(cnx9_Disconnect) X(cnx9_Free) X(cnx9_IsHQMode) X(cnx9_SendUrlUtf8)      \
  X(cnx9_GetSettingsChangesBitmask)                                                         \
  X(cnx9_Get_AntivirusCurableAction) X(cnx9_Set_AntivirusCurableAction)                     \
  X(cnx9_Get_AntivirusIncurableAction) X(cnx9_Set_AntivirusIncurableAction)                 \
  X(cnx9_Get_AntivirusSuspiciousAction) X(cnx9_Set_AntivirusSuspiciousAction)               \
  X(cnx9_Get_AntispamEnable) X(cnx9_Set_AntispamEnable)                                     \
  X(cnx9_Get_AntispamBWLEnable) X(cnx9_Set_AntispamBWLEnable)                               \
  X(cnx9_Get_AntispamDefaultAction) X(cnx9_Set_AntispamDefaultAction)                       \
  X(cnx9_Get_AntispamExactlyAction) X(cnx9_Set_AntispamExactlyAction)                       \
  X(cnx9_Get_AntispamProbablyAction) X(cnx9_Set_AntispamProbablyAction)                     \
  X(cnx9_Get_AntispamRedirectAddress) X(cnx9_Set_AntispamRedirectAddress)                   \
  X(cnx9_Get_AntispamSubjectPrefix) X(cnx9_Set_AntispamSubjectPrefix)                       \
  X(cnx9_Get_AntispamBWL) X(cnx9_Set_AntispamBWL)                                           \
  X(cnx9_Get_ScannerActionsDialer) X(cnx9_Set_ScannerActionsDialer)                         \
  X(cnx9_Get_ScannerActionsAdware) X(cnx9_Set_ScannerActionsAdware)                         \
  X(cnx9_Get_ScannerActionsHacktool) X(cnx9_Set_ScannerActionsHacktool)                     \
  X(cnx9_Get_ScannerActionsJoke) X(cnx9_Set_ScannerActionsJoke)                             \
  X(cnx9_Get_ScannerActionsRiskware) X(cnx9_Set_ScannerActionsRiskware)                     \
  X(cnx9_Get_ScannerUseHeuristic) X(cnx9_Set_ScannerUseHeuristic)                           \
  X(cnx9_Get_ScannerCheckArchives) X(cnx9_Set_ScannerCheckArchives)                         \
  X(cnx9_Get_ScannerCheckContainers) X(cnx9_Set_ScannerCheckContainers)                     \
  X(cnx9_Get_ScannerTreatPswrdArchivesAsBad) X(cnx9_Set_ScannerTreatPswrdArchivesAsBad)

// Each export's pointer type matches its declaration (checked at compile time).
#define CNX9_CHECK_TYPE(name) \
  static_assert(std::is_same<decltype(&name), name##_fn>::value, #name " has the wrong pointer type");
CNX9_EXPORTS(CNX9_CHECK_TYPE)
#undef CNX9_CHECK_TYPE
