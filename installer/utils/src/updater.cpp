// The updater mutex and the updater runner.
#include "instutils/updater.h"

#include <condition_variable>
#include <vector>

#include "instutils/log.h"
#include "instutils/winapi_helper.h"
#include "win/named_mutex.h"

namespace setup {

namespace SetupUtils {

const wstr kUpdaterMutexName = u"Global\\VexlorUpdater_WatchDogEvent";

namespace {
std::mutex g_instance_lock;
std::weak_ptr<UpdaterMutexHandler>& InstanceSlot() {
  static auto* slot = new std::weak_ptr<UpdaterMutexHandler>();
  return *slot;
}
}  // namespace

std::shared_ptr<UpdaterMutexHandler> UpdaterMutexHandler::Instance() {
  std::lock_guard<std::mutex> lock(g_instance_lock);
  std::shared_ptr<UpdaterMutexHandler> h = InstanceSlot().lock();
  if (!h) {
    h = std::make_shared<UpdaterMutexHandler>();
    InstanceSlot() = h;
  }
  return h;
}

UpdaterMutexHandler::~UpdaterMutexHandler() {
  StopCaptureThread();
  Release();
}

bool UpdaterMutexHandler::TryCapture() {
  std::lock_guard<std::mutex> lock(handle_lock_);
  if (handle_) return true;
  HANDLE h = CreateMutexW(nullptr, TRUE, kUpdaterMutexName.c_str());
  if (!h) return false;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    vxl::CloseMutexHandle(h);
    return false;
  }
  handle_ = h;
  Log(kScopeUpdaterMutex, LOG_INFO, u"Updater mutex created.");
  return true;
}

bool UpdaterMutexHandler::Release() {
  std::lock_guard<std::mutex> lock(handle_lock_);
  if (!handle_) return false;
  vxl::CloseMutexHandle(handle_);
  handle_ = nullptr;
  Log(kScopeUpdaterMutex, LOG_INFO, u"Updater mutex released.");
  return true;
}

void UpdaterMutexHandler::CaptureLoop() {
  Log(kScopeUpdaterMutex, LOG_INFO, u"Updater mutex capturing process started...");
  while (!TryCapture()) {
    if (stop_) return;
    SetupSleep(1000);
  }
}

bool UpdaterMutexHandler::StartCapture() {
  std::lock_guard<std::recursive_mutex> outer(outer_);
  std::lock_guard<std::mutex> lock(thread_lock_);
  if (thread_.joinable()) return false;
  stop_ = false;
  thread_ = std::thread(&UpdaterMutexHandler::CaptureLoop, this);
  return true;
}

void UpdaterMutexHandler::StopCaptureThread() {
  std::lock_guard<std::mutex> lock(thread_lock_);
  if (thread_.joinable()) {
    stop_ = true;
    thread_.join();
  }
}

void UpdaterMutexHandler::StopCaptureAndRelease() {
  std::lock_guard<std::recursive_mutex> outer(outer_);
  StopCaptureThread();
  Release();
}

bool UpdaterMutexHandler::IsCaptured() {
  std::lock_guard<std::mutex> lock(handle_lock_);
  return handle_ != nullptr;
}

float CalculateCompletePercentUpdaterCallback::CalculatePercent(uint32_t p1, uint32_t n1, uint32_t p2, uint32_t n2,
                                                                bool download_seen, bool update, bool post_update,
                                                                int stage) const {
  auto range = [](uint32_t i, uint32_t n, float* a, float* b) {
    float per = static_cast<float>(n == 0 ? 1 : n) / 100.0f;
    *a = (static_cast<float>(i) - 1.0f) / per;
    *b = static_cast<float>(i) / per;
  };
  std::vector<int> stages;
  if (download_seen) {
    stages.push_back(0);
    stages.push_back(1);
  }
  if (update) stages.push_back(2);
  if (post_update) stages.push_back(3);
  float a = begin_, b = end_;
  for (size_t k = 0; k < stages.size(); ++k) {
    if (stages[k] != stage) continue;
    float s0, s1;
    range(static_cast<uint32_t>(k + 1), static_cast<uint32_t>(stages.size()), &s0, &s1);
    a = begin_ + (end_ - begin_) / 100 * s0;
    b = begin_ + (end_ - begin_) / 100 * s1;
    break;
  }
  float c0, c1;
  range(p1, n1, &c0, &c1);
  float c = a + (b - a) / 100 * c0, d = a + (b - a) / 100 * c1;
  float s, unused;
  range(p2, n2, &s, &unused);
  return c + (d - c) / 100 * s;
}

}  // namespace SetupUtils

namespace {

std::mutex g_parser_lock;
UpdaterProgressParser g_parser;

// The one runner of the process.
struct UpdaterRun {
  std::mutex lock;
  bool in_flight = false;
  int result = 0;
};
UpdaterRun& Runner() {
  static auto* r = new UpdaterRun();
  return *r;
}

int RunUpdater(const wstr& path, const wstr& arguments, SetupUtils::IUpdaterCallback* callback) {
  using namespace vexlor_setup_winapi_helper;
  const wstr& S = kScopeUpdaterThread;
  if (path.empty()) {
    Log(S, LOG_ERROR, u"Updater is not defined.");
    return 888;
  }
  wstr cmd = u"\"" + path + u"\" " + arguments;
  Log(S, LOG_INFO, u"cmd line: " + cmd);
  bool update = arguments.find(u"--disable-update") == wstr::npos;
  bool post_update = arguments.find(u"--disable-postupdate") == wstr::npos;
  bool download_seen = false;
  UpdaterProgressParser parser;
  {
    std::lock_guard<std::mutex> lock(g_parser_lock);
    parser = g_parser;
  }
  std::shared_ptr<SetupUtils::UpdaterMutexHandler> mutex = SetupUtils::UpdaterMutexHandler::Instance();
  try {
    winapi_subprocess_t child(u"", cmd);
    child.set_pipes(u"\\\\.\\pipe\\inputPipe" + RandomString(), u"\\\\.\\pipe\\outputPipe" + RandomString());
    mutex->StopCaptureAndRelease();
    child.create();
    UpdaterProgress record;
    std::vector<char> buf;
    while (true) {
      bool ended = child.ended();
      size_t avail = child.output_pipe()->available();
      if (avail > 0) {
        child.output_pipe()->read_data(&buf, avail);
        wstr text = AnsiToWide(std::string(buf.begin(), buf.end()));
        if (parser && parser(text, &record)) {
          if (record.stage == 0 || record.stage == 1) download_seen = true;
          callback->OnProgress(record.numbers[0], record.numbers[1], record.numbers[2], record.numbers[3],
                               download_seen, update, post_update, record.stage);
        }
      }
      if (ended) break;
      SetupSleep(1000);
    }
    mutex->StartCapture();
    child.destroy_pipes();
    int code = static_cast<int>(child.exit_code());
    Log(S, LOG_INFO, u"Updater exit code: " + IntToString(code));
    return code;
  } catch (const winapi_exception_t& e) {
    Log(S, LOG_ERROR, u"exception!");
    Log(S, LOG_ERROR, u"code: " + ToString(e.code));
    Log(S, LOG_ERROR, u"what: " + AnsiToWide(e.message));
    Log(S, LOG_ERROR, u"func: " + AnsiToWide(e.context));
    Log(S, LOG_ERROR, u"desc: " + AnsiToWide(e.description));
    // The installer holds the updater out again.
    mutex->StartCapture();
    return 888;
  }
}

}  // namespace

void SetUpdaterProgressParser(UpdaterProgressParser parser) {
  std::lock_guard<std::mutex> lock(g_parser_lock);
  g_parser = std::move(parser);
}

int ExecuteUpdater(const wstr& path, const wstr& arguments, SetupUtils::IUpdaterCallback* callback) {
  ScopeTracer t(kScopeUpdaterThread, u"ExecuteUpdater");
  UpdaterRun& r = Runner();
  {
    std::lock_guard<std::mutex> lock(r.lock);
    if (r.in_flight) return 888;
    r.in_flight = true;
  }
  SetupUtils::DefaultUpdaterCallback none;
  if (!callback) callback = &none;
  int result = 888;
  try {
    std::thread worker([&] { result = RunUpdater(path, arguments, callback); });
    worker.join();
  } catch (const std::system_error&) {
    result = 888;
  }
  std::lock_guard<std::mutex> lock(r.lock);
  r.in_flight = false;
  r.result = result;
  return result;
}

}  // namespace setup
