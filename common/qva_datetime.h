/*
 * qva_datetime - more date and time conversions of the common library (the
 * bring-up tool's additions to qva_time).
 */
#ifndef QVA_DATETIME_H
#define QVA_DATETIME_H

#include <stddef.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A ctime-style text ("Wed Jun 30 21:49:08 1993") into a broken-down time:
 * 0, or -1 when it has too few fields or an unknown month. */
int qva_parse_ctime(const char *text, struct tm *out);
/* The board's local time as "YYYYMMDD hh:mm:ss" (a static buffer). */
const char *qva_get_time_text(void);
/* 00:00:00 local time of the day of `when`; 0 when it cannot be broken down. */
time_t qva_get_midnight(time_t when);
/* The 8-byte packed BCD record (second, minute, hour, day, -, month, year
 * in 20xx, -) as text: format 0 MM/DD/20YY, 1 20YY/MM/DD, 2 DD/MM/20YY, then
 * " hh:mm:ss".  The characters written (at most 19, into a buffer of at
 * least 20), or 0 for another format or no buffer. */
int ConvertBcdToDateTimeStr(const unsigned char bcd[8], char *buf, int format);

#ifdef __cplusplus
}
#endif

#endif /* QVA_DATETIME_H */
