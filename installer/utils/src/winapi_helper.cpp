// The child-process wrappers of the updater runner.
#include "instutils/winapi_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "instutils/system.h"
#include "service/service.h"
#include "win/messages.h"
#include "win/tempfiles.h"
#include "win/utf8.h"

namespace vexlor_setup_winapi_helper {

namespace {

[[noreturn]] void Throw(const std::string& context) {
  throw winapi_exception_t(vxl::Win32ErrorFromErrno(errno), context);
}

void CloseFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

}  // namespace

winapi_exception_t::winapi_exception_t(DWORD c, std::string ctx) : context(std::move(ctx)), code(c) {
  message = vxl::ToUtf8(vxl::SystemMessage(c));
}

winapi_event_t::~winapi_event_t() { CloseFd(&fd_); }

void winapi_event_t::create() {
  CloseFd(&fd_);
  fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd_ < 0) Throw("winapi_event_t::create");
}

void winapi_event_t::signal() {
  uint64_t one = 1;
  if (fd_ >= 0) {
    ssize_t n = ::write(fd_, &one, sizeof one);
    (void)n;
  }
}

winapi_namedpipe_t::~winapi_namedpipe_t() {
  CloseFd(&server_);
  CloseFd(&client_);
}

void winapi_namedpipe_t::close_server() { CloseFd(&server_); }
void winapi_namedpipe_t::close_client() { CloseFd(&client_); }

void winapi_namedpipe_t::open() {
  CloseFd(&server_);
  CloseFd(&client_);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) Throw("winapi_namedpipe_t::open::CreateNamedPipe");
  server_ = fds[0];
  client_ = fds[1];
  cancel_event_.create();
}

size_t winapi_namedpipe_t::available() const {
  int n = 0;
  if (::ioctl(server_, FIONREAD, &n) != 0) Throw("winapi_namedpipe_t::available::PeekNamedPipe");
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool winapi_namedpipe_t::read_data(std::vector<char>* buffer, size_t count) {
  if (count == 0) count = kBufferSize;
  buffer->resize(count);
  struct pollfd p[2] = {{server_, POLLIN, 0}, {cancel_event_.fd(), POLLIN, 0}};
  while (true) {
    int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      buffer->clear();
      return true;  // a failed wait reads nothing
    }
    break;
  }
  if (p[1].revents & POLLIN) {
    buffer->clear();
    return false;
  }
  ssize_t n;
  do {
    n = ::read(server_, buffer->data(), count);
  } while (n < 0 && errno == EINTR);
  if (n < 0) Throw("winapi_namedpipe_t::read_data::ReadFile");
  buffer->resize(static_cast<size_t>(n));
  return n > 0;
}

winapi_subprocess_t::~winapi_subprocess_t() {
  destroy_pipes();
  if (pid_ > 0 && !reaped_) setup::ReapLater(pid_);
}

void winapi_subprocess_t::set_pipes(const std::u16string& input_name, const std::u16string& output_name) {
  input_.reset(new winapi_namedpipe_t(input_name));
  output_.reset(new winapi_namedpipe_t(output_name));
}

void winapi_subprocess_t::create() {
  if (pid_ > 0) return;
  std::vector<std::string> argv = vxl::svc::SplitCommandLine(vxl::ToUtf8(command_line_));
  if (!application_.empty()) {
    if (argv.empty()) argv.emplace_back();
    argv[0] = vxl::ToUtf8(application_);
  }
  std::vector<std::pair<int, int>> dups;
  if (input_ && output_) {
    output_->open();
    input_->open();
    dups = {{input_->server_end(), 0}, {output_->client_end(), 1}, {output_->client_end(), 2}};
  }
  pid_t pid = setup::SpawnArgv(argv, dups);
  if (pid < 0) Throw("winapi_subprocess_t::create::CreateProcess");
  pid_ = pid;
  if (input_ && output_) {
    input_->close_server();
    output_->close_client();
  }
}

bool winapi_subprocess_t::ended() {
  if (pid_ <= 0) return false;
  if (reaped_) return true;
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) Throw("winapi_subprocess_t::exit_code::GetExitCodeProcess");
  if (r == 0) return false;
  reaped_ = true;
  code_ = WIFEXITED(st) ? static_cast<DWORD>(WEXITSTATUS(st)) : 128u + static_cast<DWORD>(WTERMSIG(st));
  return true;
}

DWORD winapi_subprocess_t::exit_code() {
  if (pid_ <= 0) return 0;
  return ended() ? code_ : STILL_ACTIVE;
}

}  // namespace vexlor_setup_winapi_helper
