// Arbitrary paths, names and password records against the tree.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kvdstore/core_impl.h"
#include "kvdstore/password.h"

using namespace QVN::KVD;

// Runs one input through two targets: first whole, as a password record for decryption, then line
// by line, as operations on a fresh tree that has no services behind it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::string text;
  DecryptPassword(PasswordKeyMaterial::BuiltIn(), input, text);

  CoreImpl core(nullptr);
  core.Init();
  // Lines are paths; the first byte of each picks the operation.
  std::size_t start = 0;
  while (start < input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    char op = line[0];
    std::string path = line.substr(1);
    TreeLock lock(core.GetLock());
    // The remainder picks the case: 'a' is 97 and 97 % 4 is 1, so "ax" creates group "x". Where
    // char is signed, 0xFF is -1 and lands in default.
    switch (op % 4) {
      case 0: {
        VariablePtr v;
        if (core.CreateVariable(path, VT_UNSET, 0, &v, lock, nullptr) <= 3 && v) v->SetString(path, nullptr, 0);
        break;
      }
      case 1: {
        GroupPtr g;
        core.CreateGroup(path, &g, lock, nullptr, 0);
        break;
      }
      case 2: {
        EntityPtr e;
        if (core.FindEntity(path, &e) == 0 && e != core.GetRootGroup()) e->Remove(nullptr, 0, 0);
        break;
      }
      default: {
        // Keeping this lock while asking for the exclusive one would leave the thread waiting on
        // itself.
        lock.unlock();
        boost::unique_lock<TreeMutex> x(core.GetLock());
        core.PurgeRemovedEntities();
        break;
      }
    }
  }
  return 0;
}
