// qva_string - string helpers and checked allocation (qva_string.h).
#include "qva_string.h"

#include <ctype.h>
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <algorithm>

namespace {

qva_error_fn s_error = nullptr;

void report(const char *text, const char *system_word)
{
    if (s_error)
        s_error(text);
    else
        perror(system_word);
}

}  // namespace

extern "C" {

void qva_set_error_callback(qva_error_fn fn) { s_error = fn; }

void *xmalloc(size_t size)
{
    if (size == 0)
        size = 1;
    void *p = malloc(size);
    if (!p) {
        char m[96];
        snprintf(m, sizeof m, "xmalloc: Unable to allocate %d bytes!\n", (int)size);
        report(m, "malloc");
    }
    return p;
}

void *xcalloc(size_t count, size_t size)
{
    if (count == 0)
        count = 1;
    if (size == 0)
        size = 1;
    void *p = calloc(count, size);
    if (!p) {
        char m[112];
        snprintf(m, sizeof m, "xcalloc: Unable to allocate %d blocks of %d bytes!\n", (int)count, (int)size);
        report(m, "xcalloc");
    }
    return p;
}

void *xrealloc(void *block, size_t size)
{
    if (size == 0)
        size = 1;
    void *p = realloc(block, size);
    if (!p) {
        char m[96];
        snprintf(m, sizeof m, "xrealloc: Unable to reallocate %d bytes!\n", (int)size);
        report(m, "realloc");
    }
    return p;
}

void xfree(void *block)
{
    if (block)
        free(block);
}

char *xstrdup(const char *text)
{
    if (!text) {
        const char *m = "xstrdup: tried to dup a NULL pointer!\n";
        if (s_error)
            s_error(m);
        else
            fputs(m, stdout);
        exit(1);
    }
    const size_t n = strlen(text) + 1;
    char *p = static_cast<char *>(xmalloc(n));
    if (p)
        memcpy(p, text, n);
    return p;
}

void qva_strlcpy(char *dst, const char *src, size_t size)
{
    if (!dst || !src || size == 0)
        return;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

const char *qva_strerror(void)
{
    static char buf[160];
    const int e = errno;
    snprintf(buf, sizeof buf, "(%d) %s", e, strerror(e));
    return buf;
}

void qva_strlower(char *text)
{
    for (; text && *text; text++)
        *text = (char)tolower((unsigned char)*text);
}

void qva_strupper(char *text)
{
    for (; text && *text; text++)
        *text = (char)toupper((unsigned char)*text);
}

const char *qva_trim_line(const char *text)
{
    static char buf[4096];
    memset(buf, 0, sizeof buf);
    if (!text)
        return buf;
    qva_strlcpy(buf, text, sizeof buf);
    if (char *cr = strchr(buf, '\r'))
        *cr = '\0';
    if (char *lf = strchr(buf, '\n'))
        *lf = '\0';
    return buf;
}

int qva_strip_spaces(char *text)
{
    if (!text || !*text)
        return -1;
    char kept[256];
    size_t n = 0;
    for (const char *p = text; *p && n < sizeof kept - 1; p++)
        if (*p != ' ' && *p != '\n')
            kept[n++] = *p;
    kept[n] = '\0';
    memcpy(text, kept, n + 1);
    return 0;
}

const char *qva_null_str(const char *text) { return text ? text : "(NULL)"; }

void qva_hexdump(const char *label, const void *data, size_t length)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    const char *l = label ? label : "";
    const size_t indent = strlen(l) + 3;
    printf("%s: [", l);
    for (size_t i = 0; i < length && p; i++) {
        printf("%02x ", p[i]);
        const bool more = i + 1 < length;
        if ((i + 1) % 16 == 0) {
            if (more)
                printf("\n%*s", (int)indent, "");
        } else if ((i + 1) % 8 == 0 && more) {
            printf(", ");
        }
    }
    printf("]\n");
}

const char *qva_format_number(unsigned long value)
{
    static char buf[64];
    const struct lconv *lc = localeconv();
    const char sep = lc && lc->thousands_sep && lc->thousands_sep[0] ? lc->thousands_sep[0] : ',';
    char *p = buf + sizeof buf - 1;
    *p = '\0';
    int digits = 0;
    do {
        if (digits && digits % 3 == 0)
            *--p = sep;
        *--p = (char)('0' + value % 10);
        value /= 10;
        digits++;
    } while (value && p > buf + 1);
    return p;
}

const char *qva_strcasestr(const char *text, const char *pattern)
{
    if (!text || !pattern)
        return nullptr;
    const size_t n = strlen(pattern);
    for (const char *p = text; *p; p++)
        if (strncasecmp(p, pattern, n) == 0)
            return p;
    return n == 0 ? text : nullptr;
}

int qva_get_field(const char *text, int length, int n, char *out, int out_size, const char *separator)
{
    if (!text || length < 3 || n <= 0 || !out || out_size <= 0 || !separator || !*separator)
        return -1;
    // The line, its ends cut; fields of up to 255 characters.
    char line[4096];
    const size_t len = strnlen(text, (size_t)length);
    qva_strlcpy(line, text, std::min(sizeof line, len + 1));
    line[strcspn(line, "\r\n")] = '\0';
    const char sep = separator[0];
    const char *at = line;
    for (int i = 1; i < n; i++) {
        const char *next = strchr(at, sep);
        if (!next)
            return -3;
        at = next + 1;
    }
    const char *end = strchr(at, sep);
    size_t flen = end ? (size_t)(end - at) : strlen(at);
    if (flen > 255)
        flen = 255;
    if ((int)flen >= out_size)
        return -2;
    memcpy(out, at, flen);
    out[flen] = '\0';
    return (int)flen;
}

}  // extern "C"
