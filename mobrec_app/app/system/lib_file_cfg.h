/*
 * lib_file_cfg.h - the reader of INI-style configuration files.
 *
 * Sections "[NAME]" followed by "key = value" lines.  Lines are at most 127
 * characters (a longer one ends the reading); "#" and "//" start comments;
 * a key matches where its name occurs in a line followed by a delimiter
 * (end, tab, line feed, carriage return, blank, '#', '/' or '=').  Numbers
 * start at the first decimal digit after the '=' and take C's automatic base
 * (0x hexadecimal, leading 0 octal); a minus sign is not seen; a value
 * without a digit reads as 0.
 */
#ifndef LIB_FILE_CFG_H
#define LIB_FILE_CFG_H

#include <stdio.h>

#define FCFG_LINE_WINDOW 128

typedef struct fcfg_file {
    FILE *fp;
    long offset; /* byte position of the next line */
} fcfg_file_t;

fcfg_file_t *fcfg_open(const char *name, const char *flag);
int fcfg_close(fcfg_file_t *f);
/* 1 when the section exists, else 0. */
int fcfg_check_section(const char *section, fcfg_file_t *f);
/* 1 on success, 0 when the section is missing, -1 when the key is missing.
 * Copies at most keysize characters; no terminator when the text fills it. */
int fcfg_getString(const char *section, const char *keyname, char *keyvalue, int keysize, fcfg_file_t *f);
int fcfg_getint(const char *section, const char *keyname, int *keyvalue, fcfg_file_t *f);
/* The key's number, or 0 after "<"SECTION:KEY:RESULT" is not exist!>". */
int fcfg_get_value(const char *section, const char *keyname, fcfg_file_t *f);

/* The steps, for the callers above. */
int fcfg_readline(fcfg_file_t *f, char *line, int size);
int fcfg_find_section(const char *section, fcfg_file_t *f);
int fcfg_find_keystring(const char *keyname, char *keyvalue, int keysize, fcfg_file_t *f);
int fcfg_find_keynumber(const char *keyname, int *keyvalue, fcfg_file_t *f);
int fcfg_is_delimeter(int c);

#endif /* LIB_FILE_CFG_H */
