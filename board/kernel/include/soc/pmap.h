/* soc/pmap.h - the SoC's reserved physical regions, looked up by name. */
#ifndef _KSTANDIN_SOC_PMAP_H
#define _KSTANDIN_SOC_PMAP_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct pmap {
    char name[16];
    unsigned int base;  /* physical address */
    unsigned int size;  /* bytes */
} pmap_t;

/* 1 and *mem filled when the region exists, else 0. */
int pmap_get_info(const char *name, pmap_t *mem);

#ifdef __cplusplus
}
#endif

#endif
