// Compresses one file in the background into "<file>.7z" and removes the
// source file when that worked. The archiver reports through the store's log.
#pragma once

#include <string>

#include "qvn/thread.h"

namespace QVN {
namespace KVD {

class StoreServices;

class FileArchiver : public QVN::CThread {
 public:
  // The creator calls Start and never touches the object again: the archiver
  // destroys itself when its thread ends.
  FileArchiver(StoreServices* services, std::string fileName);
  ~FileArchiver() override;

 protected:
  std::uint32_t Run() override;

 private:
  void Log(std::int32_t level, const std::string& text);
  StoreServices* services_;
  std::string fileName_;
};

}  // namespace KVD
}  // namespace QVN
