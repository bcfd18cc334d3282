/*
 * Compresses a file into a ".7z" beside it through a worker object that deletes itself at the end
 * of its run, and lets an owner wait until no such worker is left. Each FileArchiver enters its
 * ArchiverGroup on construction and leaves it in its destructor, so the group's count covers the
 * object's whole life. Run makes the archive private, encodes into it and removes the source only
 * after a result of 0.
 */
#include "kvdstore/file_archiver.h"

#include <cstdio>
#include <cstring>
#include <cerrno>
#include <stdexcept>

#include "kvdstore/private_file.h"
#include "kvdstore/services.h"
#include "lzmapack/lzmapack.h"

namespace QVN {
namespace KVD {

void ArchiverGroup::Enter() {
  std::lock_guard<std::mutex> g(lock_);
  ++running_;
}

void ArchiverGroup::Leave() {
  std::lock_guard<std::mutex> g(lock_);
  // The test keeps a Leave without its Enter from taking the count below zero; waiters are woken
  // only on the step from 1 to 0.
  if (running_ > 0 && --running_ == 0) idle_.notify_all();
}

void ArchiverGroup::WaitIdle() {
  std::unique_lock<std::mutex> g(lock_);
  idle_.wait(g, [&] { return running_ == 0; });
}

std::size_t ArchiverGroup::Running() {
  std::lock_guard<std::mutex> g(lock_);
  return running_;
}

FileArchiver::FileArchiver(StoreServices* services, std::string fileName, std::shared_ptr<ArchiverGroup> group)
    : services_(services), fileName_(std::move(fileName)), group_(std::move(group)) {
  if (group_) group_->Enter();
}

// The group's count goes down last: a waiting owner may free the services
// as soon as it does, and nothing below touches them.
FileArchiver::~FileArchiver() {
  if (group_) group_->Leave();
}

void FileArchiver::Log(std::int32_t level, const std::string& text) {
  if (services_) services_->WriteTrace(level, text);
}

std::uint32_t FileArchiver::Run() {
  QVN::LZMA::Factory* factory = CreateFactory();
  QVN::LZMA::LzmaUtil* util = factory ? factory->CreateLzmaUtil() : nullptr;
  // -1 stands for "no services" and lies below each level tested here, so nothing is traced.
  std::int32_t level = services_ ? services_->GetLogLevel() : -1;
  try {
    if (!util) throw std::runtime_error("the LZMA coder is not available");
    const std::string archive = fileName_ + ".7z";
    // Made private before the coder writes into it (it keeps the mode).
    std::string why;
    if (!KeepPrivate(archive, &why)) throw std::runtime_error(why);
    std::int32_t result = util->EncodeFile(fileName_.c_str(), archive.c_str());
    level = services_ ? services_->GetLogLevel() : -1;
    if (result == 0) {
      if (level >= 2) Log(2, "FileArchiver: File \"" + fileName_ + "\" successfully archived.");
      // A failed removal goes to the handler below, so the log can hold the success line and then
      // an error.
      if (std::remove(fileName_.c_str()) != 0)
        throw std::runtime_error("cannot remove " + fileName_ + ": " + std::strerror(errno));
    } else if (level >= 0) {
      Log(0, "FileArchiver: Error while archiving \"" + fileName_ + "\" file! Error code: " + std::to_string(result));
    }
  } catch (const std::exception& e) {
    if (level >= 0) Log(0, std::string("FileArchiver: Unexpected error. Description: \"") + e.what() + "\"");
  }
  if (util) util->Release();
  if (factory) factory->Release();
  // The object must come from new, and no member may be touched after this line.
  delete this;
  return 0;
}

}  // namespace KVD
}  // namespace QVN
