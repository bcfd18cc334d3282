// The updater mutex ("Global\VexlorUpdater_WatchDogEvent", held while the installer
// wants the outside updater kept out) and the runner of the outside updater with its
// progress callbacks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "instutils/strings.h"

namespace setup {

namespace SetupUtils {

class UpdaterMutexHandler {
 public:
  static std::shared_ptr<UpdaterMutexHandler> Instance();
  ~UpdaterMutexHandler();
  // Starts the capture thread unless one exists; true when it started one.
  bool StartCapture();
  void StopCaptureAndRelease();
  // Read under outer_lock() and the handle lock (IsCaptured takes the latter).
  bool IsCaptured();
  std::recursive_mutex& outer_lock() { return outer_; }

  UpdaterMutexHandler() = default;

 private:
  bool TryCapture();
  bool Release();
  void CaptureLoop();
  void StopCaptureThread();

  std::recursive_mutex outer_;
  std::mutex thread_lock_;
  std::mutex handle_lock_;
  void* handle_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

extern const wstr kUpdaterMutexName;

class IUpdaterCallback {
 public:
  virtual ~IUpdaterCallback() = default;
  virtual void OnProgress(uint32_t first_pos, uint32_t first_count, uint32_t second_pos, uint32_t second_count,
                          bool download_seen, bool update, bool post_update, int stage) = 0;
  virtual std::shared_ptr<IUpdaterCallback> CreateSubCallback(float r0, float r1) = 0;
};

class DefaultUpdaterCallback : public IUpdaterCallback {
 public:
  void OnProgress(uint32_t, uint32_t, uint32_t, uint32_t, bool, bool, bool, int) override {}
  std::shared_ptr<IUpdaterCallback> CreateSubCallback(float, float) override {
    return std::make_shared<DefaultUpdaterCallback>();
  }
};

class CalculateCompletePercentUpdaterCallback : public IUpdaterCallback {
 public:
  CalculateCompletePercentUpdaterCallback(float begin = 0, float end = 100) : begin_(begin), end_(end) {}
  // A count of 0 reads as 1.
  float CalculatePercent(uint32_t first_pos, uint32_t first_count, uint32_t second_pos, uint32_t second_count,
                         bool download_seen, bool update, bool post_update, int stage) const;
  void OnProgress(uint32_t, uint32_t, uint32_t, uint32_t, bool, bool, bool, int) override {}
  std::shared_ptr<IUpdaterCallback> CreateSubCallback(float r0, float r1) override {
    return std::make_shared<CalculateCompletePercentUpdaterCallback>(begin_ + (end_ - begin_) / 100 * r0,
                                                                     begin_ + (end_ - begin_) / 100 * r1);
  }
  float begin() const { return begin_; }
  float end() const { return end_; }

 protected:
  float begin_, end_;
};

}  // namespace SetupUtils

// The progress record the updater's output lines fill.
struct UpdaterProgress {
  uint32_t numbers[4] = {1, 1, 1, 1};
  int stage = 2;
};
// The progress parser of the installer engine: true when the text held progress lines.
using UpdaterProgressParser = std::function<bool(const wstr& text, UpdaterProgress* record)>;
void SetUpdaterProgressParser(UpdaterProgressParser parser);

// Runs "<path>" <arguments> (no shell) with its output read through a pipe once a
// second; the updater's exit code, or 888 when the path is empty, a run is in flight,
// its thread does not start or a wrapper call failed.
int ExecuteUpdater(const wstr& path, const wstr& arguments, SetupUtils::IUpdaterCallback* callback);

}  // namespace setup
