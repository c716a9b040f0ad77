/*
 * event_timer - the event module's timer interface.  Nothing calls it: the
 * flag is kept, the timers do nothing.
 */
#ifndef MOBREC_EVENT_TIMER_H
#define MOBREC_EVENT_TIMER_H

void InitTimer(void);        /* clears the disable flag */
void TimerDisable(void);     /* sets it */
void DeinitTimer(void);
void TIMER_START(const char *file, int line, int nFlag);
void TIMER_STOP(const char *file, int line, int nFlag);
void TIMER_CLOSE(const char *file, int line, int nFlag);
int IsTimerRunning(int nFlag);   /* 0 */
/* The disable flag (for tests). */
int TimerIsDisabled(void);

#endif /* MOBREC_EVENT_TIMER_H */
