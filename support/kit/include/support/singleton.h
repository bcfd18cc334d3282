// The process-wide singleton of the support code.
#pragma once

namespace tvk {

// One instance per process, constructed on first use, destroyed at exit.
template <class T>
class singleton {
 public:
  static T& instance() {
    static T object;
    return object;
  }
};

}  // namespace tvk
