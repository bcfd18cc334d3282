// The child-process wrappers the updater runner uses: an error type, an event (an
// eventfd), a pipe with both of its ends (pipe2; the server end is the read end), and
// the child process (posix_spawn of the split command line, no shell; the child keeps
// only its standard descriptors). They do not log: a failed system call throws
// winapi_exception_t.
#pragma once

#include <sys/types.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "win/types.h"

namespace vexlor_setup_winapi_helper {

class winapi_exception_t : public std::exception {
 public:
  winapi_exception_t(DWORD code, std::string context);
  const char* what() const noexcept override { return message.c_str(); }

  std::string description;
  std::string context;  // "<operation>::<call>"
  std::string message;  // the system's text of the code
  DWORD code;
};

class winapi_event_t {
 public:
  winapi_event_t() = default;
  ~winapi_event_t();
  winapi_event_t(const winapi_event_t&) = delete;
  winapi_event_t& operator=(const winapi_event_t&) = delete;
  void create();
  void signal();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class winapi_namedpipe_t {
 public:
  static constexpr size_t kBufferSize = 4096;
  explicit winapi_namedpipe_t(std::u16string name) : name_(std::move(name)) {}
  ~winapi_namedpipe_t();
  winapi_namedpipe_t(const winapi_namedpipe_t&) = delete;
  winapi_namedpipe_t& operator=(const winapi_namedpipe_t&) = delete;

  void open();
  // Reads what is there (count 0: up to 4096 bytes), waiting without a limit. False,
  // with an empty buffer, when the cancel event was signalled or the other end is closed.
  bool read_data(std::vector<char>* buffer, size_t count = 0);
  // Bytes ready to read (FIONREAD); throws when it cannot be asked.
  size_t available() const;
  void cancel() { cancel_event_.signal(); }

  int server_end() const { return server_; }
  int client_end() const { return client_; }
  void close_server();
  void close_client();
  const std::u16string& name() const { return name_; }

 private:
  std::u16string name_;
  int server_ = -1, client_ = -1;
  winapi_event_t cancel_event_;
};

class winapi_subprocess_t {
 public:
  static constexpr DWORD STILL_ACTIVE = 259;
  winapi_subprocess_t(std::u16string application, std::u16string command_line)
      : application_(std::move(application)), command_line_(std::move(command_line)) {}
  // Neither waits for nor ends the child; one not reaped yet is reaped in the background.
  ~winapi_subprocess_t();
  winapi_subprocess_t(const winapi_subprocess_t&) = delete;
  winapi_subprocess_t& operator=(const winapi_subprocess_t&) = delete;

  void set_pipes(const std::u16string& input_name, const std::u16string& output_name);
  // Starts the child once; later calls do nothing.
  void create();
  // True once the child has ended (waitpid WNOHANG); false while it runs or before create.
  bool ended();
  // 0 before create, 259 while it runs, the exit code, 128 + the signal.
  DWORD exit_code();

  winapi_namedpipe_t* input_pipe() { return input_.get(); }
  winapi_namedpipe_t* output_pipe() { return output_.get(); }
  void destroy_pipes() {
    input_.reset();
    output_.reset();
  }
  pid_t pid() const { return pid_; }

 private:
  std::u16string application_, command_line_;
  std::unique_ptr<winapi_namedpipe_t> input_, output_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  DWORD code_ = 0;
};

}  // namespace vexlor_setup_winapi_helper
