#include "instengine/aegil_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "instutils/aegil.h"
#include "win/runtime_root.h"
#include "win/types.h"

namespace setup {

namespace {

std::atomic<void (*)(const char*)> g_sink{nullptr};

void Report(const char* operation, const char* message) {
  if (auto sink = g_sink.load()) {
    std::string prefix = std::string("AegilLib!") + operation + ": ";
    sink(prefix.c_str());
    sink(message);
  }
}

uint32_t Le32(const std::string& b, size_t at) {
  return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 | uint32_t(uint8_t(b[at + 2])) << 16 |
         uint32_t(uint8_t(b[at + 3])) << 24;
}

void Put32(std::string* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(char((v >> (8 * i)) & 0xFF));
}

bool WriteAll(int fd, const std::string& b) {
  size_t done = 0;
  while (done < b.size()) {
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r, n -= static_cast<size_t>(r);
  }
  return true;
}

intptr_t OpenDevice() {
  std::string path = AegilDevicePath();
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return kAegilInvalidHandle;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kAegilInvalidHandle;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  timeval tv{10, 0};  // a driver that does not answer does not hold the installer
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return kAegilInvalidHandle;
  }
  return fd;
}

}  // namespace

std::string AegilDevicePath() { return vxl::RootPath("run/vexlor/dev/Aegil"); }

void SetAegilDiagnosticSink(void (*sink)(const char*)) { g_sink = sink; }

bool ParseAegilAnswer(const std::string& b, bool* ok, std::string* output) {
  if (b.size() < 5 || (b[0] != 0 && b[0] != 1)) return false;
  uint32_t n = Le32(b, 1);
  if (n > kAegilMaxFrameData || b.size() != 5 + size_t(n)) return false;
  *ok = b[0] == 1;
  output->assign(b, 5, n);
  return true;
}

bool ParseAegilRequest(const std::string& b, uint32_t* code, std::string* input) {
  if (b.size() < 8) return false;
  uint32_t n = Le32(b, 4);
  if (n > kAegilMaxFrameData || b.size() != 8 + size_t(n)) return false;
  *code = Le32(b, 0);
  input->assign(b, 8, n);
  return true;
}

bool AegilDeviceIoControl(intptr_t device, uint32_t code, const std::string& input, size_t out_size,
                          std::string* output) {
  if (device < 0 || input.size() > kAegilMaxFrameData) return false;
  int fd = static_cast<int>(device);
  std::string frame;
  Put32(&frame, code);
  Put32(&frame, static_cast<uint32_t>(input.size()));
  frame += input;
  if (!WriteAll(fd, frame)) return false;
  std::string head(5, '\0');
  if (!ReadAll(fd, &head[0], 5)) return false;
  uint32_t n = Le32(head, 1);
  if (n > kAegilMaxFrameData) return false;
  std::string body(n, '\0');
  if (n > 0 && !ReadAll(fd, &body[0], n)) return false;
  bool ok = false;
  std::string out;
  if (!ParseAegilAnswer(head + body, &ok, &out) || !ok || out.size() != out_size) return false;
  if (output) *output = out;
  return true;
}

bool AegilGetDriverApiVersion(uint32_t* version) {
  if (!version) {
    Report("AegilGetDriverApiVersion", "invalid parameters\n");
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  intptr_t device = OpenDevice();
  if (device == kAegilInvalidHandle) {
    Report("AegilGetDriverApiVersion", "can't open manager\n");
    return false;
  }
  std::string out;
  bool ok = AegilDeviceIoControl(device, kAegilGetVersion, std::string(), 4, &out);
  if (ok)
    *version = Le32(out, 0);
  else
    Report("AegilGetDriverApiVersion", "DeviceIoControl failed\n");
  AegilCloseHandle(device);
  return ok;
}

intptr_t AegilOpenManager() {
  uint32_t version = 0;
  if (!AegilGetDriverApiVersion(&version)) {
    Report("AegilOpenManager", "can't get driver API version\n");
    return kAegilInvalidHandle;
  }
  if ((version >> 16) != 1) {
    Report("AegilOpenManager", "incompatible driver API version\n");
    SetLastError(ERROR_INVALID_PARAMETER);
    return kAegilInvalidHandle;
  }
  intptr_t device = OpenDevice();
  if (device == kAegilInvalidHandle) Report("AegilOpenManager", "can't open control device object\n");
  return device;
}

bool AegilGetControlState(intptr_t device, uint32_t* state) {
  if (device == kAegilInvalidHandle || !state) {
    Report("AegilGetControlState", "invalid parameters\n");
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  std::string out;
  if (!AegilDeviceIoControl(device, kAegilGetState, std::string(), 1, &out)) {
    Report("AegilGetControlState", "DeviceIoControl failed\n");
    return false;
  }
  *state = static_cast<uint8_t>(out[0]);
  return true;
}

bool AegilSetControlState(intptr_t device, uint8_t state) {
  if (device == kAegilInvalidHandle) {
    Report("AegilSetControlState", "invalid parameters\n");
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (!AegilDeviceIoControl(device, kAegilSetState, std::string(1, char(state)), 0, nullptr)) {
    Report("AegilSetControlState", "DeviceIoControl failed\n");
    return false;
  }
  return true;
}

void AegilCloseHandle(intptr_t device) {
  if (device >= 0) ::close(static_cast<int>(device));
}

void InstallAegilClient() {
  AegilClient c;
  c.open = [] { return AegilOpenManager(); };
  c.get_state = [](intptr_t d, uint32_t* s) { return AegilGetControlState(d, s); };
  c.set_state = [](intptr_t d, uint8_t s) { return AegilSetControlState(d, s); };
  c.close = [](intptr_t d) { AegilCloseHandle(d); };
  SetAegilClient(std::move(c));
}

}  // namespace setup
