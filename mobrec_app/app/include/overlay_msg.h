/*
 * overlay_msg.h - the overlay record in shared-memory segment 1577, shared
 * by the recorder (which attaches it), the front panel (which creates it at
 * start) and the user-interface partner (which writes its fields).
 *
 * Little-endian, packed.  The recorder writes `speed` every second (and, in
 * the QLT580 record, the mean satellite signal strength); every other field
 * is the user-interface side's.  One record per recorder edition: both are
 * declared here, so that a program serving either edition (the partner)
 * can lay out both; OVERLAY_MSG is the compiling recorder edition's.
 */
#ifndef OVERLAY_MSG_H
#define OVERLAY_MSG_H

#include <stddef.h>
#include <stdint.h>

#define OVERLAY_SHM_KEY 1577

/* Varlo260 edition: 40 bytes. */
typedef struct __attribute__((packed)) OVERLAY_MSG_VARLO260 {
    int32_t speed;     /* recorder: GPS speed in km/h, truncated */
    int32_t insert;    /* GPS receiver present (copied into the settings' gps_insert) */
    int32_t model;     /* version numbers, first to fourth */
    int32_t country;
    int32_t major;
    int32_t minor;     /* three digits */
    double voltage;    /* supply voltage in volts */
    int32_t micOn;     /* not 0 = microphone on */
    int32_t channel;   /* 0 = one camera ("CH1"), otherwise two ("CH2") */
} OVERLAY_MSG_VARLO260;

/* QLT580 edition: 48 bytes, the signal strength after `insert`. */
typedef struct __attribute__((packed)) OVERLAY_MSG_QLT580 {
    int32_t speed;
    int32_t insert;
    double signal;     /* recorder: mean satellite signal strength, truncated */
    int32_t model;
    int32_t country;
    int32_t major;
    int32_t minor;
    double voltage;
    int32_t micOn;
    int32_t channel;
} OVERLAY_MSG_QLT580;

#ifdef __cplusplus
static_assert(sizeof(OVERLAY_MSG_VARLO260) == 40, "Varlo260 overlay record");
static_assert(offsetof(OVERLAY_MSG_VARLO260, insert) == 4 && offsetof(OVERLAY_MSG_VARLO260, model) == 8 &&
                  offsetof(OVERLAY_MSG_VARLO260, country) == 12 && offsetof(OVERLAY_MSG_VARLO260, major) == 16 &&
                  offsetof(OVERLAY_MSG_VARLO260, minor) == 20 && offsetof(OVERLAY_MSG_VARLO260, voltage) == 24 &&
                  offsetof(OVERLAY_MSG_VARLO260, micOn) == 32 && offsetof(OVERLAY_MSG_VARLO260, channel) == 36,
              "Varlo260 overlay record layout");
static_assert(sizeof(OVERLAY_MSG_QLT580) == 48, "QLT580 overlay record");
static_assert(offsetof(OVERLAY_MSG_QLT580, insert) == 4 && offsetof(OVERLAY_MSG_QLT580, signal) == 8 &&
                  offsetof(OVERLAY_MSG_QLT580, model) == 16 && offsetof(OVERLAY_MSG_QLT580, country) == 20 &&
                  offsetof(OVERLAY_MSG_QLT580, major) == 24 && offsetof(OVERLAY_MSG_QLT580, minor) == 28 &&
                  offsetof(OVERLAY_MSG_QLT580, voltage) == 32 && offsetof(OVERLAY_MSG_QLT580, micOn) == 40 &&
                  offsetof(OVERLAY_MSG_QLT580, channel) == 44,
              "QLT580 overlay record layout");
#endif

#ifdef MOBREC_EDITION_QLT580
#if MOBREC_EDITION_QLT580
typedef OVERLAY_MSG_QLT580 OVERLAY_MSG;
#else
typedef OVERLAY_MSG_VARLO260 OVERLAY_MSG;
#endif
#endif

#endif /* OVERLAY_MSG_H */
