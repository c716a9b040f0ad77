/*
 * qv_types.h - the recorder's basic fixed-width types and the resolution codes.
 *
 * BYTE and BOOL are unsigned 8-bit, WORD unsigned 16-bit, DWORD unsigned
 * 32-bit, FLOAT a 32-bit IEEE float.  Records that cross a file or a process
 * are built from these.
 */
#ifndef QV_TYPES_H
#define QV_TYPES_H

#include <stdint.h>

typedef uint8_t BYTE;
typedef uint8_t BOOL;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef float FLOAT;

static_assert(sizeof(FLOAT) == 4, "FLOAT is a 32-bit IEEE float");

/* Resolution codes of the camera records and the device configuration
 * (shared with the frame stream header). */
#include "qv_res.h"

/* The source file's own name for log lines ("[%s:%d] "). */
#ifdef __FILE_NAME__
#define QV_SRC_FILE __FILE_NAME__
#else
#define QV_SRC_FILE __FILE__
#endif

#endif /* QV_TYPES_H */
