// event_timer - the event module's timer stubs (see event_timer.h).
#include "event_timer.h"

#include <atomic>
#include <cstdint>

namespace {
std::atomic<uint8_t> s_disable_timer{0};
}

void InitTimer(void) { s_disable_timer = 0; }
void TimerDisable(void) { s_disable_timer = 1; }
void DeinitTimer(void) {}
void TIMER_START(const char *, int, int) {}
void TIMER_STOP(const char *, int, int) {}
void TIMER_CLOSE(const char *, int, int) {}
int IsTimerRunning(int) { return 0; }
// Reads back what InitTimer and TimerDisable stored. The flag is atomic, so another thread may set
// it without a lock, and IsTimerRunning does not consult it.
int TimerIsDisabled(void) { return s_disable_timer; }
