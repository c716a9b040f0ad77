// Chunk ids and stdio wrappers of the player's AVI header reader.
#include "playback_aviutil.h"

namespace {
char s_fcc_text[5];
}

uint32_t GET_FCC(FILE *fp)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v |= (uint32_t)(fgetc(fp) & 0xff) << (8 * i);
    return v;
}

uint32_t GET_FCC1(FILE *fp) { return GET_FCC(fp); }

uint16_t GET_TCC(FILE *fp)
{
    uint16_t lo = (uint16_t)(fgetc(fp) & 0xff);
    uint16_t hi = (uint16_t)(fgetc(fp) & 0xff);
    return (uint16_t)(lo | (hi << 8));
}

char *fcc_to_char(uint32_t fcc)
{
    for (int i = 0; i < 4; i++)
        s_fcc_text[i] = (char)((fcc >> (8 * i)) & 0x7f);
    s_fcc_text[4] = 0;
    return s_fcc_text;
}

char *tcc_to_char(uint16_t tcc)
{
    s_fcc_text[0] = (char)(tcc & 0x7f);
    s_fcc_text[1] = (char)((tcc >> 8) & 0x7f);
    s_fcc_text[2] = s_fcc_text[3] = s_fcc_text[4] = 0;
    return s_fcc_text;
}

int fileGetByte(FILE *fp) { return fgetc(fp) & 0xff; }

int fileSkip(FILE *fp, int64_t n) { return fseeko(fp, (off_t)n, SEEK_CUR); }

int fileSeek(FILE *fp, int64_t pos) { return fseeko(fp, (off_t)pos, SEEK_SET); }

int64_t fileFtell(FILE *fp) { return (int64_t)ftello(fp); }

size_t fileRead(FILE *fp, void *buf, size_t n) { return fread(buf, 1, n, fp); }
