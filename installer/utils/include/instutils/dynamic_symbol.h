// Functions bound at run time from a library loaded by absolute path (never through
// the search path). An unbound function is null; callers test it before the call.
#pragma once

#include <dlfcn.h>

#include <boost/exception/all.hpp>
#include <boost/throw_exception.hpp>
#include <exception>
#include <string>

#include "instutils/paths.h"

namespace common {

typedef boost::error_info<struct tag_error_desc_, std::string> tag_error_desc;
typedef boost::error_info<struct tag_wpath_, std::u16string> tag_wpath;

struct dll_path_error : virtual std::exception, virtual boost::exception {
  const char* what() const noexcept override { return "Dll path not exist."; }
};

template <typename F>
class dynamic_symbol_t {
 public:
  // Loads the library by its full path and looks the symbol up; failures leave null.
  dynamic_symbol_t(const std::u16string& path, const char* symbol) {
    std::string p = setup::FsPath(path);
    if (!p.empty() && p[0] == '/') module = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module) function = reinterpret_cast<F>(::dlsym(module, symbol));
  }
  virtual ~dynamic_symbol_t() {
    if (module) ::dlclose(module);
  }
  dynamic_symbol_t(const dynamic_symbol_t&) = delete;
  dynamic_symbol_t& operator=(const dynamic_symbol_t&) = delete;

  void* module = nullptr;
  F function = nullptr;
};

template <typename F>
class dynamic_symbol_sys_t : public dynamic_symbol_t<F> {
 public:
  // The library from the system folder; throws dll_path_error when it is not there.
  dynamic_symbol_sys_t(const std::u16string& name, const char* symbol)
      : dynamic_symbol_t<F>(get_full_path(name), symbol) {}

  static std::u16string get_full_path(const std::u16string& name) {
    std::u16string path = setup::GetSystemDir() + u"/" + name;
    if (!setup::FileExists(path))
      BOOST_THROW_EXCEPTION(dll_path_error() << tag_error_desc("Dll path not exist.") << tag_wpath(path));
    return path;
  }
};

}  // namespace common
