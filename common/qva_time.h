/* qva_time - millisecond sleep and time-text conversions (the vendor's common library). */
#ifndef QVA_TIME_H
#define QVA_TIME_H

#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

int msleep(unsigned int ms);
long qva_tv_sub_msec(struct timeval start, struct timeval end);
long long qva_tv_sub_usec(struct timeval start, struct timeval end);
/* pair[0] start, pair[1] end; *out = difference in nanoseconds (32-bit). */
void qva_get_myclock(const struct timespec pair[2], uint32_t *out);
int qva_get_current_time(struct timeval *tv);
time_t qva_get_current_time_sec(void);
int qva_get_month_str(const char *strings);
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
