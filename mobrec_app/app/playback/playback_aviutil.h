/*
 * playback_aviutil.h - little-endian chunk ids and sizes, and thin stdio
 * wrappers, for the player's own AVI header reader.
 *
 * At the end of a file GET_FCC and GET_TCC return what the end marker
 * gives: callers test feof() after reading and do not use the value then.
 */
#ifndef PLAYBACK_AVIUTIL_H
#define PLAYBACK_AVIUTIL_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

uint32_t GET_FCC(FILE *fp);
uint32_t GET_FCC1(FILE *fp);
uint16_t GET_TCC(FILE *fp);
/* The 4 (or 2, the rest 0) characters of an id with bit 7 cleared, in one
 * shared buffer. */
char *fcc_to_char(uint32_t fcc);
char *tcc_to_char(uint16_t tcc);

int fileGetByte(FILE *fp);
int fileSkip(FILE *fp, int64_t n);
int fileSeek(FILE *fp, int64_t pos);
int64_t fileFtell(FILE *fp);
size_t fileRead(FILE *fp, void *buf, size_t n);

#define MKFCC(a, b, c, d) ((uint32_t)(a) | ((uint32_t)(b) << 8) | ((uint32_t)(c) << 16) | ((uint32_t)(d) << 24))

#ifdef __cplusplus
}
#endif

#endif /* PLAYBACK_AVIUTIL_H */
