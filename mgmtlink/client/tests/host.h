// A host of libmgmtlink.so as the scanning service is one: the library loaded
// by path and every export bound by name. Each host loads its own copy of the
// library, so each test gets a client object of its own.
#pragma once

#include <dlfcn.h>

#include <string>

#include "mgmtlink/cnx9.h"
#include "testkit/testkit.h"

namespace mgmttest {

struct Host {
#define CNX9_MEMBER(name) name##_fn name = nullptr;
  CNX9_EXPORTS(CNX9_MEMBER)
#undef CNX9_MEMBER
  void* handle = nullptr;
  std::string error;

  // Copies the built library into the folder and binds all 46 names.
  bool Load(const std::string& folder) {
    const std::string copy = folder + "/libmgmtlink.so";
    if (!testkit::CopyFile(testkit::BuildFile("libmgmtlink.so"), copy)) {
      error = "no library";
      return false;
    }
    handle = ::dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      error = ::dlerror();
      return false;
    }
#define CNX9_BIND(name)                                                       \
  name = reinterpret_cast<name##_fn>(::dlsym(handle, #name));                 \
  if (!name) {                                                                \
    error = "missing " #name;                                                 \
    return false;                                                             \
  }
    CNX9_EXPORTS(CNX9_BIND)
#undef CNX9_BIND
    return true;
  }
};

}  // namespace mgmttest
