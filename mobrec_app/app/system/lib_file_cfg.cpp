// The reader of INI-style configuration files.
#include "lib_file_cfg.h"

#include <stdlib.h>
#include <string.h>

#include "board.h"
#include "qva_malloc.h"

// Looks up strings and numbers in INI-style files by reading the file again for each request;
// nothing is cached. A handle from fcfg_open holds the stream and the byte offset of the next
// line, which the readers share and advance. The fcfg_get calls rewind that offset, scan to the
// section header, then scan the lines after it for the key. The find functions continue from the
// current offset, so the section search must run before the key search. The caller ends with
// fcfg_close, which also frees the handle.
fcfg_file_t *fcfg_open(const char *name, const char *flag)
{
    if (!name || !flag)
        return nullptr;
    fcfg_file_t *f = (fcfg_file_t *)QVA_MALLOC(sizeof(fcfg_file_t));
    if (!f) {
        printf("%s:%d <alloc memory fail!>\n", __func__, __LINE__);
        return nullptr;
    }
    f->offset = 0;
    f->fp = fopen(board_path(name), flag);
    if (!f->fp) {
        QVA_FREE(f);
        return nullptr;
    }
    return f;
}

int fcfg_close(fcfg_file_t *f)
{
    if (!f)
        return -1;
    if (f->fp)
        fclose(f->fp);
    QVA_FREE(f);
    return 0;
}

// One line from the handle's offset: 1, or 0 when there is none (end of the
// file, or a window of 128 bytes without a line end).
int fcfg_readline(fcfg_file_t *f, char *line, int size)
{
    if (!f || !f->fp || !line || size < FCFG_LINE_WINDOW + 1)
        return 0;
    if (fseek(f->fp, f->offset, SEEK_SET) != 0)
        return 0;
    size_t n = fread(line, 1, FCFG_LINE_WINDOW, f->fp);
    if (n == 0)
        return 0;
    size_t end = n;
    for (size_t i = 0; i < n; i++) {
        // Either character ends a line, so a CR LF pair yields an extra empty line: after "a=1"
        // the CR moves the offset to 4, and the next call returns an empty text and moves it to 5.
        if (line[i] == '\n' || line[i] == '\r') {
            end = i;
            break;
        }
    }
    if (end == n) {
        if (n == FCFG_LINE_WINDOW)
            return 0;   // longer than 127 characters: the reading ends
        f->offset += (long)n;   // the last line of the file
    } else {
        f->offset += (long)end + 1;
    }
    line[end] = '\0';
    fseek(f->fp, f->offset, SEEK_SET);

    // The offset is already past the line, so cutting comments changes only the text; a value
    // containing "//" is cut there as well.
    char *c = strchr(line, '#');
    if (c)
        *c = '\0';
    c = strstr(line, "//");
    if (c)
        *c = '\0';
    return 1;
}

int fcfg_find_section(const char *section, fcfg_file_t *f)
{
    char line[FCFG_LINE_WINDOW + 1];
    while (fcfg_readline(f, line, sizeof line)) {
        char *open = strchr(line, '[');
        if (!open)
            continue;
        char *name = open + 1;
        char *close = strchr(name, ']');
        if (close)
            *close = '\0';
        // Compared exactly, including case and blanks inside the brackets; success leaves the
        // offset on the line after the header.
        if (strcmp(name, section) == 0)
            return 1;
    }
    return 0;
}

int fcfg_is_delimeter(int c)
{
    return c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == '=';
}

namespace {

// The text after the first '=' following the key in the next matching line
// of the section; nullptr at the next section or the end of the file.
char *find_key(const char *keyname, char *line, int size, fcfg_file_t *f)
{
    size_t klen = strlen(keyname);
    if (klen == 0)
        return nullptr;
    while (fcfg_readline(f, line, size)) {
        if (strchr(line, '[') && strchr(line, ']'))
            return nullptr;
        // Only the first occurrence in a line is tested: for "fps", "fps2 = 30" is skipped because
        // '2' is no delimiter, while "maxfps = 30" matches.
        char *k = strstr(line, keyname);
        if (!k || !fcfg_is_delimeter((unsigned char)k[klen]))
            continue;
        char *eq = strchr(k + klen, '=');
        if (!eq)
            continue;
        return eq + 1;
    }
    return nullptr;
}

}  // namespace

int fcfg_find_keystring(const char *keyname, char *keyvalue, int keysize, fcfg_file_t *f)
{
    char line[FCFG_LINE_WINDOW + 1];
    char *v = find_key(keyname, line, sizeof line, f);
    if (!v)
        return 0;
    // Leading blanks are dropped; trailing ones stay in the value.
    while (*v == ' ' || *v == '\t')
        v++;
    if (keysize > 0)
        strncpy(keyvalue, v, (size_t)keysize);
    return 1;
}

int fcfg_find_keynumber(const char *keyname, int *keyvalue, fcfg_file_t *f)
{
    char line[FCFG_LINE_WINDOW + 1];
    char *v = find_key(keyname, line, sizeof line, f);
    if (!v)
        return 0;
    // Skips anything before the first digit: "-5" gives 5, "0x1F" gives 31 and "010" gives 8.
    while (*v && (*v < '0' || *v > '9'))
        v++;
    *keyvalue = *v ? (int)strtoul(v, nullptr, 0) : 0;
    return 1;
}

int fcfg_check_section(const char *section, fcfg_file_t *f)
{
    if (!section || !f)
        return 0;
    f->offset = 0;
    return fcfg_find_section(section, f);
}

int fcfg_getString(const char *section, const char *keyname, char *keyvalue, int keysize, fcfg_file_t *f)
{
    if (!section || !keyname || !keyvalue || !f)
        return 0;
    f->offset = 0;
    if (!fcfg_find_section(section, f))
        return 0;
    return fcfg_find_keystring(keyname, keyvalue, keysize, f) ? 1 : -1;
}

int fcfg_getint(const char *section, const char *keyname, int *keyvalue, fcfg_file_t *f)
{
    if (!section || !keyname || !keyvalue || !f)
        return 0;
    f->offset = 0;
    if (!fcfg_find_section(section, f))
        return 0;
    return fcfg_find_keynumber(keyname, keyvalue, f) ? 1 : -1;
}

int fcfg_get_value(const char *section, const char *keyname, fcfg_file_t *f)
{
    int value = 0;
    int r = fcfg_getint(section, keyname, &value, f);
    // A missing section, a missing key and a stored 0 all return 0; only the printed line, with
    // result 0 or -1, tells them apart.
    if (r != 1) {
        printf("<\"%s:%s:%d\" is not exist!>\n", section ? section : "", keyname ? keyname : "", r);
        return 0;
    }
    return value;
}
