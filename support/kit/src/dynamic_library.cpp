/*
 * Loads shared objects through dlopen and creates IPC handles through functions the caller
 * supplies. Both loading classes turn a name into a path with LibraryLoadPath, so a relative name
 * is looked up beside the executable and not along the system search path. One of them reports
 * failure through its return value; the other, like the IPC handle, raises an exception whose code
 * selects a text set in InitMessages.
 */
#include "support/dynamic_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

namespace QVN {

void CDynamicLibraryExImpl::InitMessages(Messages& m) const {
  m[1] = "Can't load dynamic library!";
  m[2] = "Dynamic library is not loaded!";
  m[3] = "Can't get procedure's address!";
}

void CIPCHandleExImpl::InitMessages(Messages& m) const {
  m[1] = "Can't create IPC handle!";
  m[2] = "IPC handle is not initialized!";
}

std::string LibraryLoadPath(const std::string& name) {
  if (name.empty()) return std::string();
  if (name[0] == '/') return name;
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so one byte of the buffer is held back for it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = 0;
  std::string dir = buf;
  // A program at /opt/kit/app and the name x.so give /opt/kit/x.so.
  dir.erase(dir.rfind('/'));
  return dir + "/" + name;
}

CDynamicLibraryLoaderWin32::~CDynamicLibraryLoaderWin32() { Unload(); }

bool CDynamicLibraryLoaderWin32::Load(const std::string& name) {
  // A loaded module is kept; Unload has to come before another Load.
  if (module_) return false;
  const std::string suffix = ".so";
  if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string path = LibraryLoadPath(name);
  if (path.empty()) return false;
  // RTLD_NOW makes unresolved symbols fail here and not at a later call; RTLD_LOCAL keeps the
  // module's symbols from libraries loaded afterwards.
  module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  return module_ != nullptr;
}

void* CDynamicLibraryLoaderWin32::GetSymbol(const std::string& name) const {
  return module_ ? ::dlsym(module_, name.c_str()) : nullptr;
}

void CDynamicLibraryLoaderWin32::Unload() {
  if (module_) ::dlclose(module_);
  module_ = nullptr;
}

CDynamicLibraryLoader::CDynamicLibraryLoader() : impl_(new CDynamicLibraryLoaderWin32) {}
CDynamicLibraryLoader::~CDynamicLibraryLoader() { delete impl_; }
bool CDynamicLibraryLoader::Load(const std::string& name) { return impl_->Load(name); }
void* CDynamicLibraryLoader::GetSymbol(const std::string& name) const { return impl_->GetSymbol(name); }
void CDynamicLibraryLoader::Unload() { impl_->Unload(); }

CDynamicLibrary::~CDynamicLibrary() {
  if (module_) ::dlclose(module_);
}

void CDynamicLibrary::Load(const std::string& name) {
  const std::string path = LibraryLoadPath(name);
  module_ = path.empty() ? nullptr : ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) CDynamicLibraryExImpl(0).Raise(1);
}

void* CDynamicLibrary::GetSymbol(const std::string& name) const {
  // Raise throws, so dlsym is not reached with a null module.
  if (!module_) CDynamicLibraryExImpl(0).Raise(2);
  void* p = ::dlsym(module_, name.c_str());
  if (!p) CDynamicLibraryExImpl(0).Raise(3);
  return p;
}

void CIPCHandle::Create(CreateFn create, DestroyFn destroy, uint32_t parameter) {
  // Once created, further calls are ignored, their new functions included. A failed attempt leaves
  // created_ unset, so Create can be tried again.
  if (created_) return;
  create_ = create;
  destroy_ = destroy;
  if (create_ && create_(context_, parameter, 1000) == 0) {
    created_ = true;
    return;
  }
  CIPCHandleExImpl(0).Raise(1);
}

void* CIPCHandle::GetContext(void* buffer) const {
  if (!created_) CIPCHandleExImpl(0).Raise(2);
  // The buffer must have room for the whole of context_; no size is passed to check it.
  std::memcpy(buffer, context_, sizeof context_);
  return buffer;
}

void CIPCHandle::Destroy() {
  if (created_ && destroy_) destroy_(context_, -1);
}

}  // namespace QVN
