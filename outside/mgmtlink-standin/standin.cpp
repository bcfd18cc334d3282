// The management client stand-in (see README.md).
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "mgmtlink/cnx9.h"
#include "win/runtime_root.h"

namespace {

// Held by each exported call for its whole body, so the two flags below and the load, change and
// save of the state file cannot interleave between threads of this process.
std::mutex g_lock;
bool g_connected = false;
// Set by cnx9_Free and cleared nowhere: from then on Ready answers 6, and cnx9_Connect also gives
// 6 unless a result is forced.
bool g_freed = false;

std::string Folder() { return vxl::RootPath("var/mgmtlink-standin"); }

using State = std::map<std::string, std::string>;

// Splits each line at its first '=', so "a=b=c" gives key "a" and value "b=c". Lines without '='
// are dropped, the last of several equal keys wins, and a file that cannot be opened gives an
// empty state. The calls load afresh instead of caching, so an edit made to the file from outside
// counts from the next call on.
State Load() {
  State s;
  std::ifstream in(Folder() + "/state", std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    const std::size_t eq = line.find('=');
    if (eq != std::string::npos) s[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return s;
}

// Writes the whole map to a temporary file and renames it over the old one, so a reader finds
// either the old state or the new one. Lines that Load dropped are gone after a save.
void Save(const State& s) {
  vxl::MakeDirs(Folder());
  const std::string tmp = Folder() + "/state.tmp", path = Folder() + "/state";
  {
    // The inner block closes the stream, and so flushes it, before the rename puts the file in
    // place.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (const auto& kv : s) out << kv.first << '=' << kv.second << '\n';
  }
  std::rename(tmp.c_str(), path.c_str());
}

// Sends the line and its newline in one append, so entries land whole at the end of the log. A log
// that cannot be opened is ignored and leaves the caller's result as it is.
void Log(const std::string& line) {
  vxl::MakeDirs(Folder());
  const int fd = ::open((Folder() + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

// State and log hold one entry per line, so a value must become a single line of printable ASCII.
// A tab turns into \x09 and the two UTF-8 bytes C3 A9 into \xc3\xa9; the backslash is doubled so
// that Unescape can tell it from an escape.
std::string Escape(const std::string& v) {
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Undoes Escape and tolerates hand-written text: a lone backslash at the end is kept, and an
// unknown escape loses only its backslash, so \q gives q and \x4 gives x4.
std::string Unescape(const std::string& v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      out += v[i];
    } else if (v[i + 1] == 'n') {
      out += '\n';
      ++i;
    } else if (v[i + 1] == 'x' && i + 3 < v.size() && std::isxdigit(static_cast<unsigned char>(v[i + 2])) &&
               std::isxdigit(static_cast<unsigned char>(v[i + 3]))) {
      out += static_cast<char>(std::stoi(v.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += v[i + 1];
      ++i;
    }
  }
  return out;
}

// A forced result of the export, when the state names one.
bool Forced(const State& s, const char* name, int* rc) {
  // A line such as "result.cnx9_Connect=4" makes that export return 4. The callers ask here before
  // Ready, so a result can be forced without a connection. A forced 0 ends the call early too, and
  // a getter then leaves its output unwritten.
  auto it = s.find(std::string("result.") + name);
  if (it == s.end()) return false;
  *rc = std::atoi(it->second.c_str());
  return true;
}

int Ready() { return g_freed ? 6 : g_connected ? 0 : 5; }

// Common exit of the exports that return a code, giving log lines such as "cnx9_Set_AntispamEnable
// 1 -> 0 sent".
int Finish(const char* name, const std::string& args, int rc, const char* note = nullptr) {
  Log(std::string(name) + " " + args + " -> " + std::to_string(rc) + (note ? std::string(" ") + note : ""));
  return rc;
}

// Serves the int and bool getters. A setting absent from the state reads as 0 or false, and *out
// is written only on the regular success path.
template <class T>
int GetNumber(const char* name, const char* setting, T* out) {
  std::lock_guard<std::mutex> lk(g_lock);
  State s = Load();
  int rc = 0;
  if (Forced(s, name, &rc) || (rc = Ready()) != 0) return Finish(name, "", rc);
  if (out) *out = static_cast<T>(std::atoi(s[std::string("value.") + setting].c_str()));
  return Finish(name, "", 0);
}

int GetText(const char* name, const char* setting, std::string* out) {
  std::lock_guard<std::mutex> lk(g_lock);
  State s = Load();
  int rc = 0;
  if (Forced(s, name, &rc) || (rc = Ready()) != 0) return Finish(name, "", rc);
  if (out) *out = Unescape(s[std::string("value.") + setting]);
  return Finish(name, "", 0);
}

// Compares and stores the escaped form, which is what the file holds. An absent setting counts as
// empty, so setting it to "" is "unchanged"; only a real change rewrites the file and is logged as
// "sent".
int Set(const char* name, const char* setting, const std::string& value) {
  std::lock_guard<std::mutex> lk(g_lock);
  State s = Load();
  int rc = 0;
  const std::string shown = Escape(value);
  if (Forced(s, name, &rc) || (rc = Ready()) != 0) return Finish(name, shown, rc);
  std::string& stored = s[std::string("value.") + setting];
  if (stored == shown) return Finish(name, shown, 0, "unchanged");
  stored = shown;
  Save(s);
  return Finish(name, shown, 0, "sent");
}

}  // namespace

extern "C" {

// With "agent=down" the call sleeps once per retry and then gives 4: three retries at the default
// pause take 3 x 1000 ms. The lock stays held meanwhile, so other calls wait too. Zero or negative
// retries fail at once.
int cnx9_Connect(int retries) {
  std::unique_lock<std::mutex> lk(g_lock);
  State s = Load();
  int rc = 0;
  if (Forced(s, "cnx9_Connect", &rc)) return Finish("cnx9_Connect", std::to_string(retries), rc);
  if (g_freed) return Finish("cnx9_Connect", std::to_string(retries), 6);
  if (s["agent"] == "down") {
    const int pause = s.count("connect_pause_ms") ? std::atoi(s["connect_pause_ms"].c_str()) : 1000;
    for (int i = 0; i < retries; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    return Finish("cnx9_Connect", std::to_string(retries), 4);
  }
  g_connected = true;
  return Finish("cnx9_Connect", std::to_string(retries), 0);
}

int cnx9_Disconnect() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_connected = false;
  return Finish("cnx9_Disconnect", "", 0);
}

void cnx9_Free() {
  std::lock_guard<std::mutex> lk(g_lock);
  g_connected = false;
  g_freed = true;
  Log("cnx9_Free");
}

int cnx9_IsHQMode(int* hq_mode) {
  std::lock_guard<std::mutex> lk(g_lock);
  State s = Load();
  int rc = 0;
  if (Forced(s, "cnx9_IsHQMode", &rc) || (rc = Ready()) != 0) return Finish("cnx9_IsHQMode", "", rc);
  if (hq_mode) *hq_mode = std::atoi(s["mode"].c_str()) ? 1 : 0;
  return Finish("cnx9_IsHQMode", "", 0);
}

// A null URL is answered with 0 before forced results and the connection are looked at. Otherwise
// the URL is only logged, in escaped form.
int cnx9_SendUrlUtf8(const char* url) {
  std::lock_guard<std::mutex> lk(g_lock);
  State s = Load();
  int rc = 0;
  if (!url) return Finish("cnx9_SendUrlUtf8", "(null)", 0);
  if (Forced(s, "cnx9_SendUrlUtf8", &rc) || (rc = Ready()) != 0) return Finish("cnx9_SendUrlUtf8", Escape(url), rc);
  return Finish("cnx9_SendUrlUtf8", Escape(url), 0);
}

// Reading consumes the mask: a nonzero value is handed out once and saved back as 0. Ready is not
// asked, so this works without a connection. Base 0 lets the state hold "0x10" as well as "16".
int cnx9_GetSettingsChangesBitmask(int* mask) {
  std::lock_guard<std::mutex> lk(g_lock);
  State s = Load();
  int rc = 0;
  if (Forced(s, "cnx9_GetSettingsChangesBitmask", &rc)) return Finish("cnx9_GetSettingsChangesBitmask", "", rc);
  const int m = static_cast<int>(std::stoul(s.count("mask") ? s["mask"] : "0", nullptr, 0));
  if (mask) *mask = m;
  if (m != 0) {
    s["mask"] = "0";
    Save(s);
  }
  return Finish("cnx9_GetSettingsChangesBitmask", std::to_string(m), 0);
}

// The name is pasted into the exported functions and also turned into the state key, so
// AntispamDefaultAction gives cnx9_Get_AntispamDefaultAction, its setter and the key
// "value.AntispamDefaultAction".
#define VXL_INT_SETTING(Name)                                                          \
  int cnx9_Get_##Name(int* value) { return GetNumber("cnx9_Get_" #Name, #Name, value); } \
  int cnx9_Set_##Name(int value) { return Set("cnx9_Set_" #Name, #Name, std::to_string(value)); }
#define VXL_BOOL_GETTER(Name) \
  int cnx9_Get_##Name(bool* value) { return GetNumber("cnx9_Get_" #Name, #Name, value); }
// Takes an int and stores "1" for whatever is not zero, so setting 5 after 1 counts as unchanged.
#define VXL_BOOL_SETTER(Name) \
  int cnx9_Set_##Name(int value) { return Set("cnx9_Set_" #Name, #Name, value ? "1" : "0"); }
#define VXL_BOOL_SETTING(Name) VXL_BOOL_GETTER(Name) VXL_BOOL_SETTER(Name)
// A null pointer passed to the setter is stored as the empty text.
#define VXL_TEXT_SETTING(Name)                                                                   \
  int cnx9_Get_##Name(std::string* value) { return GetText("cnx9_Get_" #Name, #Name, value); }  \
  int cnx9_Set_##Name(const char* value) { return Set("cnx9_Set_" #Name, #Name, value ? value : ""); }

// Renaming an entry changes both its exports and its key in the state file. ScannerUseHeuristic is
// split into getter and setter so that a build can leave out the setter alone.
VXL_INT_SETTING(AntivirusCurableAction)
VXL_INT_SETTING(AntivirusIncurableAction)
VXL_INT_SETTING(AntivirusSuspiciousAction)
VXL_BOOL_SETTING(AntispamEnable)
VXL_BOOL_SETTING(AntispamBWLEnable)
VXL_INT_SETTING(AntispamDefaultAction)
VXL_INT_SETTING(AntispamExactlyAction)
VXL_INT_SETTING(AntispamProbablyAction)
VXL_TEXT_SETTING(AntispamRedirectAddress)
VXL_TEXT_SETTING(AntispamSubjectPrefix)
VXL_TEXT_SETTING(AntispamBWL)
VXL_INT_SETTING(ScannerActionsDialer)
VXL_INT_SETTING(ScannerActionsAdware)
VXL_INT_SETTING(ScannerActionsHacktool)
VXL_INT_SETTING(ScannerActionsJoke)
VXL_INT_SETTING(ScannerActionsRiskware)
VXL_BOOL_GETTER(ScannerUseHeuristic)
#ifndef VXL_STANDIN_WITHOUT_USE_HEURISTIC_SETTER
VXL_BOOL_SETTER(ScannerUseHeuristic)
#endif
VXL_BOOL_SETTING(ScannerCheckArchives)
VXL_BOOL_SETTING(ScannerCheckContainers)
VXL_BOOL_SETTING(ScannerTreatPswrdArchivesAsBad)

}  // extern "C"
