// The management agent's IPC library stand-in (see README.md).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "win/runtime_root.h"

namespace {

// Records each call made to the exported functions as one line of calls.log in the folder below,
// so that the calls can be read afterwards. Apart from the constructor, which takes its result
// from a file and fills the context, the functions that return a value only log and return 0.
std::string Folder() { return vxl::RootPath("var/ipcbridge"); }

// Two lowercase digits a byte, high half first: the byte 0x4e gives "4e". Empty data gives "-", so
// that a log line keeps its number of space-separated fields.
std::string Hex(const void* data, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out.empty() ? "-" : out;
}

// A null string logs as "(null)" and an empty one as "-", so the two can be told apart.
std::string Text(const char* s) { return s ? Hex(s, std::strlen(s)) : "(null)"; }

void Log(const std::string& line) {
  vxl::MakeDirs(Folder());
  // O_APPEND puts each line at the end of the file, also when several processes log at once.
  const int fd = ::open((Folder() + "/calls.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
  ::close(fd);
}

const unsigned char kMagic[8] = {'I', 'P', 'C', 'S', 'T', 'A', 'N', 'D'};

}  // namespace

extern "C" {

// The context must have room for 96 bytes. It is written only on result 0: the 8 magic bytes, then
// app at offset 8, the rest zero.
std::int32_t vxl_component_ctor(void* context, std::uint32_t app, std::int32_t value) {
  std::int32_t rc = 0;
  // Without a ctor_result file rc stays 0 and construction succeeds.
  std::ifstream in(Folder() + "/ctor_result");
  if (in) in >> rc;
  if (rc == 0 && context) {
    std::memset(context, 0, 96);
    std::memcpy(context, kMagic, sizeof kMagic);
    std::memcpy(static_cast<unsigned char*>(context) + 8, &app, sizeof app);
  }
  Log("ctor " + std::to_string(app) + " " + std::to_string(value) + " -> " + std::to_string(rc));
  return rc;
}

void vxl_component_dtor(void* context, std::int32_t value) {
  // Only a context that still starts with the magic bytes logs as "context"; null logs as "other".
  Log("dtor " + std::string(context && std::memcmp(context, kMagic, sizeof kMagic) == 0 ? "context" : "other") +
      " " + std::to_string(value));
}

std::int32_t vxl_component_put_stat(void* context, const void* record) {
  // The 12 bytes are the magic and app, which show which constructor call the context came from.
  Log("put_stat " + Hex(context, 12) + " " + (record ? Hex(record, 160) : "(null)"));
  return 0;
}

std::int32_t vxl_free_memory(void*, void*) {
  Log("free_memory");
  return 0;
}

std::int32_t vxl_component_put_cfg(void* context, const char* text, std::uint32_t length) {
  Log("put_cfg " + Hex(context, 12) + " " + std::to_string(length) + " " + (text ? Hex(text, length) : "(null)"));
  return 0;
}

std::int32_t vxl_component_request_cfg(void*, char**, std::uint32_t*) {
  Log("request_cfg");
  return 0;
}

std::int32_t vxl_component_version(void* context, std::uint32_t component, std::uint32_t engine, const char* user) {
  Log("version " + Hex(context, 12) + " " + std::to_string(component) + " " + std::to_string(engine) + " " +
      Text(user));
  return 0;
}

std::int32_t vxl_component_virus_event(void* context, const char* object, const char* viruses, const char* user,
                                       const char* source, std::int32_t type, std::int32_t action) {
  Log("virus_event " + Hex(context, 12) + " " + Text(object) + " " + Text(viruses) + " " + Text(user) + " " +
      Text(source) + " " + std::to_string(type) + " " + std::to_string(action));
  return 0;
}

}  // extern "C"
