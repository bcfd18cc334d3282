// Libraries bound at run time by file name, and the holder of the IPC library's context.
//
// Names end in ".so". A name without a folder is loaded from the install folder
// (the program's own folder), never through the search path and never from the
// current folder; a relative name with a folder is taken below the install folder.
#pragma once

#include <cstdint>
#include <string>

#include "qvn/common_ex.h"

namespace QVN {

class CDynamicLibraryEx : public virtual CCommonEx {};

class CDynamicLibraryExImpl : public CCommonExImpl<CDynamicLibraryExImpl>, public CDynamicLibraryEx {
 public:
  explicit CDynamicLibraryExImpl(int code = 0) : CCommonExImpl(code) { Init(); }
  CDynamicLibraryExImpl(const CDynamicLibraryExImpl&) = default;
  void InitMessages(Messages& m) const override;
  void Raise(int code) override { CCommonExImpl::Raise(code); }
};

class CIPCHandleEx : public virtual CCommonEx {};

class CIPCHandleExImpl : public CCommonExImpl<CIPCHandleExImpl>, public CIPCHandleEx {
 public:
  explicit CIPCHandleExImpl(int code = 0) : CCommonExImpl(code) { Init(); }
  CIPCHandleExImpl(const CIPCHandleExImpl&) = default;
  void InitMessages(Messages& m) const override;
  void Raise(int code) override { CCommonExImpl::Raise(code); }
};

// The absolute path a library name loads from (see above).
std::string LibraryLoadPath(const std::string& name);

class CDynamicLibraryLoaderWin32 {
 public:
  virtual ~CDynamicLibraryLoaderWin32();
  bool Load(const std::string& name);
  void* GetSymbol(const std::string& name) const;
  void Unload();

 private:
  void* module_ = nullptr;
};

// Reports failure by its results only.
class CDynamicLibraryLoader {
 public:
  CDynamicLibraryLoader();
  virtual ~CDynamicLibraryLoader();
  CDynamicLibraryLoader(const CDynamicLibraryLoader&) = delete;
  CDynamicLibraryLoader& operator=(const CDynamicLibraryLoader&) = delete;
  // False when a module is held already, the name does not end in ".so", or it does not load.
  bool Load(const std::string& name);
  void* GetSymbol(const std::string& name) const;
  void Unload();

 private:
  CDynamicLibraryLoaderWin32* impl_;
};

// Throws CDynamicLibraryEx: 1 cannot load, 2 not loaded, 3 no such export.
class CDynamicLibrary {
 public:
  CDynamicLibrary() = default;
  virtual ~CDynamicLibrary();
  CDynamicLibrary(const CDynamicLibrary&) = delete;
  CDynamicLibrary& operator=(const CDynamicLibrary&) = delete;
  bool IsLoaded() const { return module_ != nullptr; }
  void Load(const std::string& name);
  void* GetSymbol(const std::string& name) const;

 private:
  void* module_ = nullptr;
};

// The context that the IPC library creates for its caller.
class CIPCHandle {
 public:
  typedef int32_t (*CreateFn)(void* context, uint32_t parameter, int32_t value);
  typedef void (*DestroyFn)(void* context, int32_t value);

  // Calls the create function once it has succeeded; throws CIPCHandleEx code 1 when it fails.
  void Create(CreateFn create, DestroyFn destroy, uint32_t parameter);
  // Copies the context into a 96-byte buffer; throws code 2 before Create succeeded.
  void* GetContext(void* buffer) const;
  void Destroy();

  CreateFn create_ = nullptr;
  DestroyFn destroy_ = nullptr;
  unsigned char context_[96] = {};
  bool created_ = false;
};

}  // namespace QVN
