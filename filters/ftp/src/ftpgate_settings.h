// ftpgate's settings ("/ftpgate_1.0/Application Settings/", read by every control
// session at its start) and the process's keep-alive heartbeat.
#pragma once

#include <cstdint>
#include <mutex>

#include "ftp_parser.h"
#include "qvn/timer_thread.h"
#include "support/mb_connector.h"
#include "support/mb_settings.h"

class ftpgateSettings : public IVariableContainer {
 public:
  bool BindApplicationGroup(QVN::IBase* group) override;
  void Unbind() override;

  // Binds with the process's bus connector unless bound already; a failed
  // binding is tried again at the next call.
  bool EnsureBound();
  // The ten values in order (std::runtime_error when one cannot be read), then
  // GreetingTimeout (30 when a store has none).
  FTP::ParserSettings Read();

 private:
  std::mutex lock_;
  bool bound_ = false;
  CMBSingleSetting values_[11];
};

ftpgateSettings& FtpSettings();

// One heartbeat a second for every parser of the process; runs while at least
// one filter object has started.
class CParserTimer : public FTP::ParserTimerIfc, private QVN::TimerEventsListener {
 public:
  CParserTimer();
  ~CParserTimer() override;
  void StartTimer();
  void StopTimer();
  std::uint32_t AddListener(FTP::TimerListener* listener, std::int32_t ticks, bool repeat) override;
  void RemoveListener(std::uint32_t id) override;
  int Users();
  bool Started();

 private:
  std::int32_t OnTimer(std::uint32_t id) override;

  std::mutex lock_;
  int users_ = 0;
  bool started_ = false;
  std::mutex table_;
  std::unordered_map<std::uint32_t, FTP::TimerListener*> listeners_;
  QVN::CTimerThread* thread_;
};

CParserTimer& ParserTimer();
