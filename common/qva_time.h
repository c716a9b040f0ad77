/*
 * qva_time - millisecond sleep, time differences and time-text conversions
 * of the common library.
 *
 * Text forms (`type` 0, 1 or 2):
 *   date-time  0 "MM/DD/YYYY hh:mm:ss"  1 "YYYY/MM/DD hh:mm:ss"  2 "DD/MM/YYYY hh:mm:ss"
 *   date       0 "MM/DD/YYYY"           1 "YYYY/MM/DD"           2 "DD/MM/YYYY"
 *   part       six zero-terminated number texts in 5-byte slots: the three date
 *              numbers at 0, 5, 10 in the type's order, hour 15, minute 20, second 25
 * Writers take buffers of at least the sizes below and never write beyond
 * them.  Readers return -1 (and change nothing) for a text too short for its
 * fixed positions.  Broken-down times follow struct tm (tm_year from 1900,
 * tm_mon from 0); those built from texts have their other fields zero.
 * Seconds are read as local time and written as UTC.
 */
#ifndef QVA_TIME_H
#define QVA_TIME_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVA_DATETIME_TEXT_SIZE 20   /* "YYYY/MM/DD hh:mm:ss" and its 0 */
#define QVA_DATE_TEXT_SIZE 11       /* "YYYY/MM/DD" and its 0 */
#define QVA_PART_TEXT_SIZE 30       /* six 5-byte slots */
#define QVA_FILENAME_TIME_SIZE 15   /* "YYYYMMDDhhmmss" and its 0 */

/* Sleeps ms milliseconds (a signal ends it early); returns 0. */
int msleep(unsigned int ms);
long qva_tv_sub_msec(struct timeval start, struct timeval end);
long long qva_tv_sub_usec(struct timeval start, struct timeval end);
/* pair[0] start, pair[1] end; *out = the difference in nanoseconds (32-bit). */
void qva_get_myclock(const struct timespec pair[2], uint32_t *out);
int qva_get_current_time(struct timeval *tv);
time_t qva_get_current_time_sec(void);
/* 1 to 12 for "Jan" ... "Dec" (exact case), otherwise -1. */
int qva_get_month_str(const char *strings);
/* The decimal value of the first len characters (at most 4). */
int convert_str2int(const char *src, int len);

int ConvertDateTimeStringToStructTm(const char *src, struct tm *tm, int type);
int ConvertDateTimeStringToTime_t(const char *src, time_t *out_when, int type);
int ConvertStructTmToDateTimeString(const struct tm *tm, char *buf, int type);
int ConvertTime_tToDateTimeString(time_t when, char *buf, int type);
int ConvertStructTmToDateString(const struct tm *tm, char *buf, int type);
int ConvertTime_tToDateString(time_t when, char *buf, int type);
int ConvertPartStringToStructTm(const char *str, struct tm *tm, int type);
int ConvertPartStringToTime_t(const char *str, time_t *out_when, int type);
int ConvertStructTmToPartString(const struct tm *tm, char *buf, int type);
int ConvertTime_tToPartString(time_t when, char *buf, int type);
/* out/in: the six numbers in text order; flag 1 "YYYY/MM/DD ...", else "NN/NN/YYYY ...". */
int ConvertDateTimeStrToPartInteger(const char *src, int out[6], int flag);
int ConvertPartIntegerToDateTimeStr(const int in[6], char *buf, int flag);
int UseMakeFileNameTimeString(const struct tm *tm, char *buf);
void qva_debug_print_time(time_t when, const char *label);
void DebugGMTimeStructure(const struct tm *tm, const char *label);
void PrintTime(time_t when, const char *label);
void PrintTimes(const time_t *list, int count);

#ifdef __cplusplus
}
#endif

#endif
