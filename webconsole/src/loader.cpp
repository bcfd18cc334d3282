/*
 * Wraps one dlopen handle: Load fills it once, GetProc looks exports up through it, and destroying
 * the loader closes it, so fetched addresses must not be used after that.
 */
#include "loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace QVN {

class CDynamicLibraryLoaderImpl {
 public:
  ~CDynamicLibraryLoaderImpl() {
    if (handle) dlclose(handle);
  }
  void* handle = nullptr;
};

CDynamicLibraryLoader::CDynamicLibraryLoader() : impl_(new CDynamicLibraryLoaderImpl) {}
CDynamicLibraryLoader::~CDynamicLibraryLoader() = default;

bool CDynamicLibraryLoader::Load(const std::string& name) {
  if (impl_->handle) return false;
  if (name.size() < 3 || name.compare(name.size() - 3, 3, ".so") != 0) return false;
  std::string path = name;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    std::string rel = path.compare(0, 2, "./") == 0 ? path.substr(2) : path;
    path = std::string(cwd) + "/" + rel;
  }
  // RTLD_NOW makes unresolved functions fail here instead of at their first call; RTLD_LOCAL keeps
  // the exports out of later libraries' symbol lookup.
  impl_->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return impl_->handle != nullptr;
}

void* CDynamicLibraryLoader::GetProc(const std::string& name) {
  if (!impl_->handle) return nullptr;
  return dlsym(impl_->handle, name.c_str());
}

}  // namespace QVN
