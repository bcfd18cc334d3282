// A streaming reader of multipart/form-data request bodies. It keeps no more than one
// part's header block and a delimiter's length of data in memory, whatever the body's size.
#pragma once
#include <cstddef>
#include <functional>
#include <string>

namespace Wt {
namespace detail {

// The boundary of a "multipart/form-data" Content-Type value, or "" when the value is of
// another type or its boundary is missing or malformed.
std::string multipartBoundary(const std::string& contentType);

class MultipartReader {
 public:
  struct Limits {
    size_t maxHeaderBytes = 8 * 1024;  // one part's header block
    size_t maxParts = 16;
  };
  struct Part {
    std::string name;          // form field name
    std::string fileName;      // as the browser sent it
    std::string contentType;
    bool isFile = false;       // a filename parameter was present
  };

  MultipartReader(const std::string& boundary, Limits limits);

  // Called at each part's start (after its header block), for each slice of its data and
  // at its end. A callback returning false stops the reader with that error.
  std::function<bool(const Part&)> onPart;
  std::function<bool(const char*, size_t)> onData;
  std::function<bool()> onPartEnd;

  // Takes the next bytes of the body; false once the body is malformed, a limit is passed
  // or a callback refused (error() tells which). Bytes after the closing delimiter are
  // ignored.
  bool feed(const char* data, size_t size);
  // The body ended: true when the closing delimiter was seen.
  bool finish();
  bool done() const { return state_ == End; }
  const std::string& error() const { return error_; }

 private:
  enum State { Preamble, AfterDelimiter, Headers, Data, End, Failed };
  bool fail(const std::string& why);
  bool parseHeaders(const std::string& block);

  std::string delimiter_;  // CRLF "--" boundary
  Limits limits_;
  State state_ = Preamble;
  std::string buf_;        // bytes not yet consumed
  size_t parts_ = 0;
  std::string error_;
};

}  // namespace detail
}  // namespace Wt
