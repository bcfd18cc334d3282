/*
 * Maps pipe names to socket files and opens both ends of them. Listening and connecting both go
 * through Address, which gets the path from PipeSocketPath, so the two sides arrive at the same
 * file for any spelling of a name. Before a descriptor is used, the folder's mode is checked, and
 * once two ends are connected each looks up the other's uid and drops the connection if it is not
 * allowed. The functions keep no state here: descriptors belong to the caller, and the socket file
 * stays until PipeRemove or the next listener unlinks it.
 */
#include "pipe/pipe.h"

#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "win/endpoints.h"
#include "win/peer_access.h"
#include "win/runtime_root.h"

namespace vxl {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The prefix must be given in lower case with backslashes, since only s is normalised.
bool StartsWithNoCase(const std::string& s, const char* prefix) {
  size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = Lower(s[i] == '/' ? '\\' : s[i]);
    if (a != prefix[i]) return false;
  }
  return true;
}

// Expects a name already in lower case; a capital letter would fail the test. No slash passes, so
// a name cannot lead out of the pipe folder.
bool Plain(const std::string& s) {
  if (s.empty() || s.size() > 64 || s == "." || s == "..") return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string HashedName(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out = "p-";
  // Sixteen digest bytes give 32 digits, so the file name has a fixed length however long the pipe
  // name is.
  for (unsigned i = 0; i < 16; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool Address(const std::string& name, sockaddr_un* a, std::string* path, int* error) {
  if (!PipeSocketPath(name, path, error)) return false;
  // The zero fill also supplies the terminator: PipeSocketPath only returns paths shorter than
  // sun_path, so at least one zero byte remains after the copy.
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  std::memcpy(a->sun_path, path->c_str(), path->size());
  return true;
}

std::error_code Err(int e) { return std::error_code(e, std::generic_category()); }

// A folder or socket that others may write to lets them replace the endpoint.
bool WritableByOthers(const struct stat& st) { return (st.st_mode & S_IWOTH) != 0; }

}  // namespace

bool PipeSocketPath(const std::string& pipe_name, std::string* path, int* error) {
  std::string n = pipe_name;
  if (StartsWithNoCase(n, "\\\\.\\pipe\\"))
    n.erase(0, 9);
  else if (StartsWithNoCase(n, "\\pipe\\"))
    n.erase(0, 6);
  if (n.empty()) {
    if (error) *error = EINVAL;
    return false;
  }
  for (char& c : n) c = Lower(c);
  std::string file = Plain(n) ? n : HashedName(n);
  std::string p = EndpointFolder(EndpointKind::kPipe) + "/" + file + ".sock";
  // Equality is refused as well, because the terminating zero needs a byte. *path is written only
  // on success.
  if (p.size() >= sizeof(sockaddr_un{}.sun_path)) {
    if (error) *error = ENAMETOOLONG;
    return false;
  }
  *path = p;
  return true;
}

int PipeListen(const std::string& pipe_name, std::error_code* error) {
  sockaddr_un a;
  std::string path;
  int e = 0;
  if (!Address(pipe_name, &a, &path, &e)) {
    *error = Err(e);
    return -1;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!MakeDirs(folder, 0755)) {
    *error = Err(errno ? errno : EACCES);
    return -1;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || WritableByOthers(st)) {
    *error = Err(EACCES);
    return -1;
  }
  // lstat looks at the entry itself, so a symbolic link is not taken for a socket and is refused
  // instead of followed.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || WritableByOthers(st)) {
      *error = Err(EACCES);
      return -1;
    }
    int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe >= 0) {
      // Only a connection attempt tells a live listener from a leftover file, since the file
      // outlives its process. The listener sees a client that leaves at once.
      bool live = ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(probe);
      if (live) {
        *error = Err(EADDRINUSE);
        return -1;
      }
    }
    ::unlink(path.c_str());  // stale: its listener is gone
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Err(errno);
    return -1;
  }
  // The mode is set between bind and listen: nothing connects before it holds, and the
  // process's umask, which other threads' files use meanwhile, stays as it is.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::chmod(path.c_str(), 0660) != 0 ||
      ::listen(fd, 64) != 0) {
    *error = Err(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

bool PipePeerUid(int fd, std::uint32_t* uid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  *uid = static_cast<std::uint32_t>(cred.uid);
  return true;
}

int PipeAccept(int listen_fd, std::uint32_t* peer_uid, std::error_code* error) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up before being accepted says nothing about the
      // listening socket, so the wait continues.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      *error = Err(errno);
      return -1;
    }
    std::uint32_t uid = 0;
    if (!PipePeerUid(fd, &uid) || !UidAllowed(uid)) {
      ::close(fd);
      continue;
    }
    if (peer_uid) *peer_uid = uid;
    return fd;
  }
}

int PipeConnect(const std::string& pipe_name, std::error_code* error) {
  sockaddr_un a;
  std::string path;
  int e = 0;
  if (!Address(pipe_name, &a, &path, &e)) {
    *error = Err(e);
    return -1;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    *error = Err(ENOENT);
    return -1;
  }
  if (WritableByOthers(st)) {
    *error = Err(EACCES);
    return -1;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = Err(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    *error = Err(errno);
    ::close(fd);
    return -1;
  }
  std::uint32_t uid = 0;
  // The uid can only be read once connected. The check comes before the descriptor is returned, so
  // no caller data reaches a listener that is not allowed.
  if (!PipePeerUid(fd, &uid) || !UidAllowed(uid)) {
    ::close(fd);
    *error = Err(EACCES);
    return -1;
  }
  return fd;
}

ssize_t PipeSend(int fd, const void* data, std::size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

bool PipeSendAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  // Each pass moves on by what was taken: of 10 bytes with 4 sent, the next call offers the
  // remaining 6. A size of 0 succeeds without a send.
  while (size > 0) {
    ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void PipeRemove(const std::string& pipe_name) {
  std::string path;
  // A name without a valid path is ignored, and so is the result of unlink, so removing a pipe
  // that is already gone does no harm.
  if (PipeSocketPath(pipe_name, &path)) ::unlink(path.c_str());
}

}  // namespace vxl
