/*
 * qva_malloc - the tracked allocator of the common library.
 *
 * Every block carries a header word 0xCAFEBABE in front of the user area and
 * a footer word after it holding the (low 32 bits of the) header's address;
 * the allocator keeps a list of live blocks with the caller's file and line
 * and reports the unfreed ones in qva_malloc_close().  Blocks are zero-filled
 * and their size is rounded up to a multiple of 4.
 */
#ifndef QVA_MALLOC_H
#define QVA_MALLOC_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVA_MALLOC_HEADER 0xCAFEBABEu

struct list_head {
    struct list_head *next, *prev;
};

/* One live block. */
typedef struct qva_malloc_item {
    struct list_head list;
    int seq;              /* sequence number (allocation count when made) */
    size_t size;          /* rounded up to a multiple of 4 */
    void *ptr;            /* user address (header + 4) */
    char *path;           /* private copy of the caller's file name */
    int line;
} QVA_MALLOC_ITEM;

/* The allocator's counters (as the statistics of qva_malloc_close print them). */
typedef struct qva_malloc_counters {
    int32_t alloc_try_count;
    int32_t alloc_count;
    int32_t free_try_count;
    int32_t free_count;
    int32_t alloc_error;
} QVA_MALLOC_COUNTERS;

/* Opens `path` (truncated) as the allocator's debug output; NULL without. */
FILE *qva_malloc_init(const char *path);
/* A zero-filled block of at least len bytes; aborts the process on failure. */
void *qva_malloc_alloc(size_t len, const char *path, int line);
/* Releases a block of qva_malloc_alloc; anything else is reported and kept. */
void qva_malloc_free(void *p, const char *path, int line);
/* Frees p (when given) and returns a new zero-filled block: no copy. */
void *qva_malloc_realloc(void *p, size_t len, const char *path, int line);
QVA_MALLOC_ITEM *qva_malloc_find_iteminfo(void *p);
/* Leak report, statistics, release of every block, close of the output. */
void qva_malloc_close(void);
int malloc_get_count(void);
void qva_malloc_get_counters(QVA_MALLOC_COUNTERS *out);
int malloc_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void __list_add(struct list_head *item, struct list_head *prev, struct list_head *next);
void list_add(struct list_head *item, struct list_head *head);
void __list_del(struct list_head *prev, struct list_head *next);
void list_del(struct list_head *entry);
int list_empty(const struct list_head *head);

#ifdef __cplusplus
}
#endif

/* The callers' usual form: the source file's own name and the line. */
#ifndef QVA_SRC_FILE
#ifdef __FILE_NAME__
#define QVA_SRC_FILE __FILE_NAME__
#else
#define QVA_SRC_FILE __FILE__
#endif
#endif
#define QVA_MALLOC(len) qva_malloc_alloc((len), QVA_SRC_FILE, __LINE__)
#define QVA_FREE(p) qva_malloc_free((p), QVA_SRC_FILE, __LINE__)

#endif
