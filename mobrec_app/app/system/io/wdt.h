/*
 * wdt - the watched sections: a software watchdog that the frame writers
 * and the frame-queue pushes mark while they work, and the (empty) hardware
 * watchdog calls.
 *
 * A section is entered with a time-out in check periods; every
 * CRITICAL_SECTION_CHECK counts one period for each entered section and
 * reports the first one found over its time-out.
 */
#ifndef SYSTEM_IO_WDT_H
#define SYSTEM_IO_WDT_H

#include <pthread.h>
#include <stdint.h>

enum {
    CRITICAL_SECTION_SYSTEM = 0,
    CRITICAL_SECTION_ENCODER = 1,
    CRITICAL_SECTION_ENCODER_POLL = 2,
    CRITICAL_SECTION_ENCODER_VPUSH = 3,
    CRITICAL_SECTION_ENCODER_APUSH = 4,
    CRITICAL_SECTION_RECORD_NORMAL = 5,
    CRITICAL_SECTION_RECORD_EVENT = 6,
    CRITICAL_SECTION_RECORD_NET = 7,
    CRITICAL_SECTION_MAX = 8,
};

typedef struct ST_CRITICAL_SECTION {
    int32_t enable;   /* 1 while the section is entered */
    int32_t timeOut;  /* in check periods */
    int32_t count;    /* check periods since entry */
    pthread_mutex_t mutex;   /* guards the three numbers */
} ST_CRITICAL_SECTION;

/* The sections, indexed by CRITICAL_SECTION_*; read them under their mutex. */
extern ST_CRITICAL_SECTION criticalSection[CRITICAL_SECTION_MAX];

/* Clears every section (the mutexes are ready from load); 0. */
int CRITICAL_SECTION_INIT(void);
/* Enters section csType with the time-out; an index outside 0..7 is
 * ignored.  0. */
int CRITICAL_SECTION_IN(int csType, int timeOut);
/* Leaves section csType; an index outside 0..7 is ignored.  0. */
int CRITICAL_SECTION_OUT(int csType);
/* One check period; writes the WATCHDOG line to standard error for the
 * first section over its time-out.  1. */
int CRITICAL_SECTION_CHECK(void);
/* The section's name ("CRITICAL_SECTION_RECORD_NORMAL"), or "" outside 0..7. */
const char *CRITICAL_SECTION_NAME(int csType);

/* No hardware watchdog is driven: these do nothing. */
int WdtKeepAlive(void);
int WdtStop(void);
void WtdUpdate(void);
/* Writes the micom-thread line and does nothing else; the write count. */
int WdtReboot(void);

#endif /* SYSTEM_IO_WDT_H */
