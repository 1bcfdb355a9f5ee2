/*
 * Qt timers behind Timers, one per id, each calling Fire with its own id.
 */
#include "ui/qt/timers.h"

#include <QTimer>

namespace ktx::qt {

QtTimers::~QtTimers() {
  // A QPointer reads null for a timer that owner_ has already destroyed, so only the remaining
  // ones are deleted.
  for (const auto& [id, timer] : timers_) delete timer.data();
}

void QtTimers::Start(unsigned id, unsigned period_ms) {
  QPointer<QTimer>& timer = timers_[id];
  if (timer == nullptr) {
    timer = new QTimer(owner_);
    QObject::connect(timer, &QTimer::timeout, owner_, [this, id] { Fire(id); });
  }
  timer->start(static_cast<int>(period_ms));
}

void QtTimers::Stop(unsigned id) {
  const auto it = timers_.find(id);
  if (it != timers_.end() && it->second) it->second->stop();
}

}  // namespace ktx::qt
