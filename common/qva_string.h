/*
 * qva_string - string helpers of the common library (the bring-up tool's
 * additions), and the checked allocation wrappers.
 *
 * Results in static buffers (qva_strerror, qva_trim_line,
 * qva_format_number) are overwritten by the next call.
 */
#ifndef QVA_STRING_H
#define QVA_STRING_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Where the wrappers and xstrdup report; null: the system error text
 * (allocations) or standard output (xstrdup). */
typedef void (*qva_error_fn)(const char *message);
void qva_set_error_callback(qva_error_fn fn);

void *xmalloc(size_t size);
void *xcalloc(size_t count, size_t size);
void *xrealloc(void *block, size_t size);
void xfree(void *block);
/* An allocated copy; a null text is reported and ends the program (status 1). */
char *xstrdup(const char *text);

/* Copies at most size - 1 characters and terminates; nothing for size 0 or no source. */
void qva_strlcpy(char *dst, const char *src, size_t size);
/* "(errno) text" of the current errno. */
const char *qva_strerror(void);
void qva_strlower(char *text);
void qva_strupper(char *text);
/* The text cut at its first CR and its first LF (4096 bytes at most). */
const char *qva_trim_line(const char *text);
/* Removes every space and line feed in place (at most 255 kept): 0, or -1. */
int qva_strip_spaces(char *text);
const char *qva_null_str(const char *text);
void qva_hexdump(const char *label, const void *data, size_t length);
/* Digits grouped by three with the locale's separator (',' without one). */
const char *qva_format_number(unsigned long value);
const char *qva_strcasestr(const char *text, const char *pattern);
/* The n-th field (from 1) between separators: its length; -1 bad arguments,
 * -2 it does not fit into out, -3 fewer fields. */
int qva_get_field(const char *text, int length, int n, char *out, int out_size, const char *separator);

#ifdef __cplusplus
}
#endif

#endif /* QVA_STRING_H */
