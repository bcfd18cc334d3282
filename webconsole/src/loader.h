// One plug-in library, loaded by absolute path and freed with the loader.
#pragma once
#include <memory>
#include <string>

namespace QVN {

class CDynamicLibraryLoaderImpl;

class CDynamicLibraryLoader {
 public:
  CDynamicLibraryLoader();
  virtual ~CDynamicLibraryLoader();
  CDynamicLibraryLoader(const CDynamicLibraryLoader&) = delete;
  CDynamicLibraryLoader& operator=(const CDynamicLibraryLoader&) = delete;
  // False when a library is loaded already, when the name does not end in ".so" exactly,
  // or when loading fails. A relative name is taken from the current folder (the
  // program folder), never through the library search path.
  bool Load(const std::string& name);
  // An export's address, or null.
  void* GetProc(const std::string& name);

 private:
  std::unique_ptr<CDynamicLibraryLoaderImpl> impl_;
};

}  // namespace QVN
