// Named pipes as Unix-domain stream sockets.
//
// A pipe name ("\\.\pipe\X" or "\pipe\X", either slash, any case) is the socket
// <root>/var/run/pipe/x.sock, x being X in lower case. When X is longer than 64
// characters or holds anything but letters, digits, '.', '_' and '-', the file
// name is "p-" followed by the first 32 hexadecimal digits of the SHA-256 of x.
// A path that does not fit a socket address is an error; it is never cut.
//
// Both ends check each other: the listener's folder is 0755 and its socket
// 0660, the peer's uid must be on the system's allow list (win/peer_access.h),
// and a folder or socket that others may write to is refused.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>

namespace vxl {

// The socket path of a pipe name. False (and errno-style code in *error when
// given: EINVAL for an empty or malformed name, ENAMETOOLONG for a path too
// long for a socket address) when there is none.
bool PipeSocketPath(const std::string& pipe_name, std::string* path, int* error = nullptr);

// Starts listening on a pipe: makes the folder (0755), replaces a stale socket,
// refuses a live one (EADDRINUSE) and a folder or socket writable by others
// (EACCES). Returns the listening descriptor, or -1 with *error set.
int PipeListen(const std::string& pipe_name, std::error_code* error);

// Accepts one client; *peer_uid is the uid of its process. A client whose uid
// is not allowed is closed and the wait goes on. -1 with *error on failure.
int PipeAccept(int listen_fd, std::uint32_t* peer_uid, std::error_code* error);

// Connects to an existing pipe, at once (no wait, no retry). Refused (EACCES)
// when the folder is writable by others or the listener's uid is not allowed;
// ENOENT/ECONNREFUSED when nobody listens. -1 with *error on failure.
int PipeConnect(const std::string& pipe_name, std::error_code* error);

// The uid of the process at the other end of a connected pipe.
bool PipePeerUid(int fd, std::uint32_t* uid);

// One send that never raises SIGPIPE: the count written, or -1 with errno.
ssize_t PipeSend(int fd, const void* data, std::size_t size);
// Sends everything (retrying short writes and EINTR); false with errno on failure.
bool PipeSendAll(int fd, const void* data, std::size_t size);

// Removes a pipe's socket file (a listener that ends).
void PipeRemove(const std::string& pipe_name);

}  // namespace vxl
