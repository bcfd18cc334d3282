// Compresses one file in the background into "<file>.7z" and removes the
// source file when that worked. The archiver reports through the store's log.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "qvn/thread.h"

namespace QVN {
namespace KVD {

class StoreServices;

// The archivers one owner has started: the owner waits here until they have
// ended before the services they log through go away.
class ArchiverGroup {
 public:
  void Enter();
  void Leave();
  // Returns once no archiver of the group exists any more.
  void WaitIdle();
  std::size_t Running();

 private:
  std::mutex lock_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

class FileArchiver : public QVN::CThread {
 public:
  // The creator calls Start and never touches the object again: the archiver
  // destroys itself when its thread ends. With a group, the archiver counts in
  // it from construction until it is destroyed (also when the creator deletes
  // one that could not start).
  FileArchiver(StoreServices* services, std::string fileName, std::shared_ptr<ArchiverGroup> group = nullptr);
  ~FileArchiver() override;

 protected:
  std::uint32_t Run() override;

 private:
  void Log(std::int32_t level, const std::string& text);
  StoreServices* services_;
  std::string fileName_;
  std::shared_ptr<ArchiverGroup> group_;
};

}  // namespace KVD
}  // namespace QVN
