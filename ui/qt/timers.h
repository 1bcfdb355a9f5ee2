// The window timers behind View::StartTimer and StopTimer: Qt's timers in the
// program, a fake on virtual time in the tests (the form's 1000 ms debounce then
// costs no wall time).
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <functional>
#include <map>

namespace ktx::qt {

class Timers {
 public:
  virtual ~Timers() = default;
  // Each firing of timer `id` calls this, on the window's thread.
  void set_handler(std::function<void(unsigned id)> handler) { handler_ = std::move(handler); }
  // (Re)starts `id` to fire every `period_ms`; stopping one that does not run is
  // harmless.
  virtual void Start(unsigned id, unsigned period_ms) = 0;
  virtual void Stop(unsigned id) = 0;

 protected:
  void Fire(unsigned id) {
    if (handler_) handler_(id);
  }

 private:
  std::function<void(unsigned)> handler_;
};

class QtTimers : public Timers {
 public:
  // The timers are children of `owner`; they go with this object or with `owner`,
  // whichever goes first.
  explicit QtTimers(QObject* owner) : owner_(owner) {}
  ~QtTimers() override;
  QtTimers(const QtTimers&) = delete;
  QtTimers& operator=(const QtTimers&) = delete;
  void Start(unsigned id, unsigned period_ms) override;
  void Stop(unsigned id) override;

 private:
  QObject* owner_;
  std::map<unsigned, QPointer<QTimer>> timers_;
};

}  // namespace ktx::qt
