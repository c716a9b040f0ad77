// The watched sections and the hardware watchdog calls.
#include "io/wdt.h"

#include <stdio.h>

#include "qv_types.h"

// Counts for how many check periods a watched section has been entered and reports one that stays
// too long. CRITICAL_SECTION_IN arms a section with its time-out, CRITICAL_SECTION_OUT disarms it,
// and CRITICAL_SECTION_CHECK does the counting. All three lock the mutex of the table entry they
// touch, so they may run in different threads. Time is measured in calls of the check, not by a
// clock.
ST_CRITICAL_SECTION criticalSection[CRITICAL_SECTION_MAX] = {
    {0, 0, 0, PTHREAD_MUTEX_INITIALIZER}, {0, 0, 0, PTHREAD_MUTEX_INITIALIZER},
    {0, 0, 0, PTHREAD_MUTEX_INITIALIZER}, {0, 0, 0, PTHREAD_MUTEX_INITIALIZER},
    {0, 0, 0, PTHREAD_MUTEX_INITIALIZER}, {0, 0, 0, PTHREAD_MUTEX_INITIALIZER},
    {0, 0, 0, PTHREAD_MUTEX_INITIALIZER}, {0, 0, 0, PTHREAD_MUTEX_INITIALIZER},
};

namespace {

const char *const s_section_name[CRITICAL_SECTION_MAX] = {
    "CRITICAL_SECTION_SYSTEM",         "CRITICAL_SECTION_ENCODER",
    "CRITICAL_SECTION_ENCODER_POLL",   "CRITICAL_SECTION_ENCODER_VPUSH",
    "CRITICAL_SECTION_ENCODER_APUSH",  "CRITICAL_SECTION_RECORD_NORMAL",
    "CRITICAL_SECTION_RECORD_EVENT",   "CRITICAL_SECTION_RECORD_NET",
};

bool valid(int csType)
{
    return csType >= 0 && csType < CRITICAL_SECTION_MAX;
}

// Zeroing the count on entry and exit makes a repeated entry restart the time-out, and one exit
// ends the section however often it was entered.
void set_section(int csType, int enable, int timeOut)
{
    ST_CRITICAL_SECTION *cs = &criticalSection[csType];
    pthread_mutex_lock(&cs->mutex);
    cs->enable = enable;
    cs->timeOut = timeOut;
    cs->count = 0;
    pthread_mutex_unlock(&cs->mutex);
}

}  // namespace

int CRITICAL_SECTION_INIT(void)
{
    for (int i = 0; i < CRITICAL_SECTION_MAX; i++)
        set_section(i, 0, 0);
    return 0;
}

int CRITICAL_SECTION_IN(int csType, int timeOut)
{
    if (valid(csType))
        set_section(csType, 1, timeOut);
    return 0;
}

int CRITICAL_SECTION_OUT(int csType)
{
    if (valid(csType))
        set_section(csType, 0, 0);
    return 0;
}

int CRITICAL_SECTION_CHECK(void)
{
    for (int i = 0; i < CRITICAL_SECTION_MAX; i++) {
        ST_CRITICAL_SECTION *cs = &criticalSection[i];
        pthread_mutex_lock(&cs->mutex);
        bool over = false;
        int count = 0;
        if (cs->enable == 1) {
            count = ++cs->count;
            // Strictly greater: with a time-out of 3, the first three checks pass and the fourth
            // reports.
            over = count > cs->timeOut;
        }
        // Unlocked before printing, so slow output does not hold up a thread entering or leaving;
        // count is a copy for that reason.
        pthread_mutex_unlock(&cs->mutex);
        if (over) {
            fprintf(stderr, "\n################# WATCHDOG : ");
            fprintf(stderr, "%s [%d] #################\n\n", s_section_name[i], count);
            break;
        }
    }
    return 1;
}

const char *CRITICAL_SECTION_NAME(int csType)
{
    return valid(csType) ? s_section_name[csType] : "";
}

int WdtKeepAlive(void)
{
    return 0;
}

int WdtStop(void)
{
    return 0;
}

void WtdUpdate(void)
{
}

int WdtReboot(void)
{
    return printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>1.exit micom thread [%s:%d]\n", QV_SRC_FILE, __LINE__);
}
