/*
 * Runs tasks, timers and modal boxes one at a time on the thread that calls Run, against a real or
 * a virtual clock. Other threads change the state under mutex_ and then notify cv_, on which Run
 * and ModalTurn sleep. A box asked for on another thread is posted as a task, and its answer comes
 * back through a promise. The mutex is released before a task, timer function or listener is
 * called, so these may call back into the loop.
 */
#include "htmlayout/loop.h"

#include <chrono>
#include <future>

namespace htmlayout {

uint64_t SteadyClock::NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t VirtualClock::NowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void VirtualClock::Attach(GuiLoop* loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  loops_.insert(loop);
}

void VirtualClock::Detach(GuiLoop* loop) {
  std::lock_guard<std::mutex> lock(mutex_);
  loops_.erase(loop);
}

void VirtualClock::Advance(uint64_t ms) {
  // Wake must run without the clock's mutex: a waiting loop reads the clock while holding its own
  // mutex, and taking the two in the opposite order here could deadlock.
  std::set<GuiLoop*> loops;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now_ += ms;
    loops = loops_;
  }
  for (GuiLoop* l : loops) l->Wake();
}

// The mask strips icon and other bits, so MB_YESNO | MB_ICONERROR still gives IDNO. Cancel is
// preferred where the box offers it.
int DefaultAnswer(unsigned flags) {
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_RETRYCANCEL:
    case MB_YESNOCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    default: return IDOK;
  }
}

bool AnswerFits(unsigned flags, int a) {
  switch (flags & MB_TYPEMASK) {
    case MB_OKCANCEL: return a == IDOK || a == IDCANCEL;
    case MB_RETRYCANCEL: return a == IDRETRY || a == IDCANCEL;
    case MB_YESNOCANCEL: return a == IDYES || a == IDNO || a == IDCANCEL;
    case MB_YESNO: return a == IDYES || a == IDNO;
    default: return a == IDOK;
  }
}

GuiLoop::GuiLoop(Clock* clock) {
  // A clock passed in is borrowed and must outlive the loop, whose destructor detaches from it.
  if (!clock) {
    own_clock_ = std::make_unique<SteadyClock>();
    clock = own_clock_.get();
  }
  clock_ = clock;
  clock_->Attach(this);
}

GuiLoop::~GuiLoop() { clock_->Detach(this); }

void GuiLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_all();
}

void GuiLoop::SetTimer(int id, uint64_t period_ms, std::function<void()> fn) {
  // A zero period would leave the timer due forever, and since Run takes timers before tasks, no
  // task would get a turn.
  if (period_ms == 0) period_ms = 1;
  uint64_t now = clock_->NowMs();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    timers_[id] = Timer{period_ms, now + period_ms, std::move(fn)};
    // Makes a sleeping Run work out its wait again; otherwise a timer shorter than the present
    // ones would fire late.
    poke_ = true;
  }
  cv_.notify_all();
}

void GuiLoop::KillTimer(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  timers_.erase(id);
}

bool GuiLoop::HasTimer(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return timers_.count(id) != 0;
}

void GuiLoop::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    poke_ = true;
  }
  cv_.notify_all();
}

bool GuiLoop::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ && !quit_;
}

bool GuiLoop::OnLoopThread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ && thread_ == std::this_thread::get_id();
}

// The first call decides the exit code. A Quit made before Run makes Run skip its loop and return
// this code.
void GuiLoop::Quit(int code) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (quit_) return;
    quit_ = true;
    exit_code_ = code;
  }
  cv_.notify_all();
}

// Runs the earliest due timer (unlocked while it runs). Called with the lock held.
bool GuiLoop::RunDueTimer(std::unique_lock<std::mutex>& lock) {
  lock.unlock();
  uint64_t now = clock_->NowMs();
  lock.lock();
  int best = 0;
  Timer* t = nullptr;
  for (auto& [id, timer] : timers_)
    if (timer.due <= now && (!t || timer.due < t->due)) {
      t = &timer;
      best = id;
    }
  if (!t) return false;
  // Counting from the due time keeps the beat: period 100, due 1000, run at 1030 gives 1100. Run
  // at 1350, 1100 is already past, so the next is 1450.
  t->due += t->period;
  if (t->due <= now) t->due = now + t->period;  // missed periods are not made up one by one
  // Copied because the function may kill or replace its own timer once the lock is free; t must
  // not be used after that.
  auto fn = t->fn;
  lock.unlock();
  fn();
  lock.lock();
  (void)best;
  return true;
}

int GuiLoop::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_) return 0;
  running_ = true;
  thread_ = std::this_thread::get_id();
  while (!quit_) {
    // Cleared before timers and tasks are looked at, so a Wake that arrives while the lock is
    // briefly free still stops the wait below.
    poke_ = false;
    if (RunDueTimer(lock)) continue;
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (quit_) break;
    // With no timers there is no deadline, and virtual time passes only through Advance, so a
    // timed sleep would be useless; the wait relies on notifications.
    if (clock_->IsVirtual() || timers_.empty()) {
      uint64_t seen = 0;
      lock.unlock();
      seen = clock_->NowMs();
      lock.lock();
      cv_.wait(lock, [&] {
        if (quit_ || poke_ || !tasks_.empty()) return true;  // a timer set or the clock moved
        uint64_t now = clock_->NowMs();  // the virtual clock's own lock, never ours inside it
        if (now == seen) return false;
        for (auto& [id, t] : timers_)
          if (t.due <= now) return true;
        seen = now;
        return false;
      });
    } else {
      uint64_t next = UINT64_MAX;
      for (auto& [id, t] : timers_) next = std::min(next, t.due);
      lock.unlock();
      uint64_t now = clock_->NowMs();
      lock.lock();
      if (next > now)
        cv_.wait_for(lock, std::chrono::milliseconds(next - now), [&] { return quit_ || poke_ || !tasks_.empty(); });
    }
  }
  running_ = false;
  // What was posted and never ran is dropped (boxes waiting on it get their default).
  auto dropped = std::move(tasks_);
  tasks_.clear();
  int code = exit_code_;
  lock.unlock();
  // Leftover tasks are in fact called, with running_ already false. AskBox's task then answers
  // with the default, and a thread in Sync is released instead of waiting forever.
  for (auto& t : dropped) t();
  return code;
}

// Tasks run in posting order, so the marker runs after those queued earlier. Calling this on the
// loop thread would make it wait for itself.
void GuiLoop::Sync() {
  std::promise<void> done;
  auto f = done.get_future();
  Post([&] { done.set_value(); });
  f.wait();
}

// Blocks the loop thread, so timers and tasks stand still until an answer or Quit. The box is
// opened before the listener is called, which lets the listener call Answer at once.
int GuiLoop::ModalTurn(const Box& box) {
  std::unique_lock<std::mutex> lock(mutex_);
  open_box_ = box;
  box_answer_.reset();
  auto listener = box_listener_;
  lock.unlock();
  if (listener) listener(box);
  lock.lock();
  cv_.wait(lock, [&] { return quit_ || box_answer_.has_value(); });
  int answer = box_answer_ ? *box_answer_ : DefaultAnswer(box.flags);
  open_box_.reset();
  box_answer_.reset();
  listener = box_listener_;
  lock.unlock();
  if (listener) listener(std::nullopt);
  return answer;
}

int GuiLoop::AskBox(const std::string& caption, const std::string& text, unsigned flags) {
  Box box;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    box.id = ++box_counter_;
    if (quit_) return DefaultAnswer(flags);  // a loop not started yet takes the box when it starts
  }
  box.caption = caption;
  box.text = text;
  box.flags = flags;
  // On the loop thread the box must run right here: a posted task could not start while this
  // thread waits for its result.
  if (OnLoopThread()) return ModalTurn(box);
  auto result = std::make_shared<std::promise<int>>();
  auto f = result->get_future();
  Post([this, box, result] {
    if (Running())
      result->set_value(ModalTurn(box));
    else
      result->set_value(DefaultAnswer(box.flags));
  });
  return f.get();
}

bool GuiLoop::Answer(uint64_t box_id, int answer) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first fitting answer wins. An answer for box 4 that comes while box 5 is open is refused
    // by its id.
    if (!open_box_ || open_box_->id != box_id || box_answer_ || !AnswerFits(open_box_->flags, answer)) return false;
    box_answer_ = answer;
  }
  cv_.notify_all();
  return true;
}

std::optional<Box> GuiLoop::OpenBox() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_box_;
}

void GuiLoop::SetBoxListener(std::function<void(const std::optional<Box>&)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  box_listener_ = std::move(listener);
}

}  // namespace htmlayout
