// The GUI loop of one window: posted work, window timers on an injectable clock, and modal
// message boxes answered by the front end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace htmlayout {

class GuiLoop;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t NowMs() = 0;
  // A clock that moves only when told; the loop then waits for posts or moves, not time.
  virtual bool IsVirtual() const { return false; }
  virtual void Attach(GuiLoop*) {}
  virtual void Detach(GuiLoop*) {}
};

class SteadyClock : public Clock {
 public:
  uint64_t NowMs() override;
};

class VirtualClock : public Clock {
 public:
  uint64_t NowMs() override;
  bool IsVirtual() const override { return true; }
  void Attach(GuiLoop* loop) override;
  void Detach(GuiLoop* loop) override;
  void Advance(uint64_t ms);

 private:
  std::mutex mutex_;
  uint64_t now_ = 0;
  std::set<GuiLoop*> loops_;
};

// Message-box buttons and answers.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_TYPEMASK = 0xF;
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDRETRY = 4;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

struct Box {
  uint64_t id = 0;
  std::string caption;
  std::string text;  // plain text
  unsigned flags = MB_OK;
};
// What a box gives when nobody answers it: Cancel, else No, else OK.
int DefaultAnswer(unsigned flags);
// Whether the answer is one of the box's buttons.
bool AnswerFits(unsigned flags, int answer);

class GuiLoop {
 public:
  explicit GuiLoop(Clock* clock = nullptr);  // null: a steady clock of its own
  ~GuiLoop();
  GuiLoop(const GuiLoop&) = delete;
  GuiLoop& operator=(const GuiLoop&) = delete;

  void Post(std::function<void()> task);  // any thread
  // Runs fn every period_ms from now on the loop's thread; the same id replaces the timer.
  void SetTimer(int id, uint64_t period_ms, std::function<void()> fn);
  void KillTimer(int id);
  bool HasTimer(int id) const;

  int Run();  // until Quit; the calling thread becomes the loop's thread
  void Quit(int code);
  bool Running() const;
  bool OnLoopThread() const;
  // Waits until everything posted before it has run (not from the loop's thread).
  void Sync();

  // Asks a box and gives the answer. On the loop's thread it runs a modal turn in which only
  // the answer is taken; from another thread the box is posted and waited for (a loop that
  // has not started yet shows it when it starts). When the loop has ended or ends, the box
  // gets DefaultAnswer.
  int AskBox(const std::string& caption, const std::string& text, unsigned flags);
  // The front end answers the open box (any thread); false when no such box is open or the
  // answer is not one of its buttons.
  bool Answer(uint64_t box_id, int answer);
  std::optional<Box> OpenBox() const;
  // Told (on the loop's thread) when a box opens and when it closes (nullopt).
  void SetBoxListener(std::function<void(const std::optional<Box>&)> listener);

  void Wake();  // the clock moved
  Clock* GetClock() const { return clock_; }

 private:
  struct Timer {
    uint64_t period;
    uint64_t due;
    std::function<void()> fn;
  };
  int ModalTurn(const Box& box);
  bool RunDueTimer(std::unique_lock<std::mutex>& lock);

  std::unique_ptr<Clock> own_clock_;
  Clock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::map<int, Timer> timers_;
  bool running_ = false;
  bool quit_ = false;
  bool poke_ = false;
  int exit_code_ = 0;
  std::thread::id thread_;
  uint64_t box_counter_ = 0;
  std::optional<Box> open_box_;
  std::optional<int> box_answer_;
  std::function<void(const std::optional<Box>&)> box_listener_;
};

}  // namespace htmlayout
