#include "instance_fixture.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "testkit/testkit.h"

namespace kvdtest {

namespace {
QVN::KVD::TraceLogger::Options LoggerOptions(const std::string& dir) {
  QVN::KVD::TraceLogger::Options o;
  o.directory = dir;
  o.savePeriod = 1000000;  // written at stop, or on demand through StoredTraces
  return o;
}
}  // namespace

App::App(const std::string& d, int tickMs) : dir(d), store(d + "/kvddb", tickMs, 1) {
  logger = std::make_unique<QVN::KVD::TraceLogger>(this, LoggerOptions(d));
  manager = std::make_unique<QVN::KVD::InstanceManager>(this);
  logger->AddListener(&feed);
}

void App::Feed::OnTraceList(QVN::KVD::TraceList* traces) {
  std::lock_guard<std::mutex> g(m);
  for (std::size_t i = 0; i < traces->Size(); ++i) {
    QVN::KVD::Trace* t = traces->At(i);
    lines.push_back(std::to_string(t->GetLevel()) + " " + t->InstanceName() + " " + t->Text());
  }
}

std::vector<std::string> App::FedTraces() {
  std::lock_guard<std::mutex> g(feed.m);
  return feed.lines;
}

bool App::WaitTrace(const std::string& part) {
  return testkit::WaitFor(
      [&] {
        for (auto& l : FedTraces())
          if (l.find(part) != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30));
}

App::~App() {
  if (!stopped) Stop();
  logger->RemoveListener(&feed);
}

std::uint32_t App::Start() {
  std::uint32_t r = store.Start();
  if (r != 0) return r;
  if ((r = logger->Start()) != 0) return r;
  stopped = false;
  return manager->CreateStoreInstance();
}

void App::Stop() {
  stopped = true;
  manager->StopAll();
  store.timer->Stop();
  logger->Stop();
  if (!store.stopped) store.Stop();
}

std::int32_t App::GetLogLevel() {
  auto* s = manager ? manager->GetStoreInstance() : nullptr;
  return s ? s->GetLogLevel() : 2;
}

void App::WriteTrace(std::int32_t level, const std::string& text) {
  if (auto* s = manager ? manager->GetStoreInstance() : nullptr) s->WriteTrace(level, text);
}

std::unique_ptr<QVN::KVD::Instance> App::CreateAppInstance(const std::string& name) {
  return std::make_unique<TestAppInstance>(this, name);
}

std::vector<std::string> App::StoredTraces(const std::string& where) {
  // A second logger object is not needed: stop and read the file.
  logger->Stop();
  auto rows = Query(dir + "/kvdtracedb", "SELECT traceloglevel || ' ' || instancename || ' ' || tracevalue "
                                         "FROM tracetable " + where + " ORDER BY traceid;");
  return rows;
}

namespace {

// Queued behind the batches on the settings database's thread, which passes over it;
// its end says that every batch before it is written.
class SavedMark : public QVN::CMessage {
 public:
  explicit SavedMark(std::shared_ptr<std::atomic<bool>> done) : QVN::CMessage(0x5A7ED, 2), done_(std::move(done)) {}

 protected:
  void OnFinalRelease() override { done_->store(true); }

 private:
  std::shared_ptr<std::atomic<bool>> done_;
};

}  // namespace

bool App::WaitSaved() {
  // Nothing queued says only that the last batch is on its way to the file.
  if (!testkit::WaitFor([&] { return store.db->PendingCount() == 0; }, std::chrono::seconds(30))) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto* mark = new SavedMark(done);
  if (store.db->Push(mark) != 0) {
    mark->Release();
    return false;
  }
  return testkit::WaitFor([&] { return done->load(); }, std::chrono::seconds(30));
}

}  // namespace kvdtest
