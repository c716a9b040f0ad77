/* qva_malloc - the tracked allocator (the vendor's common library). */
#ifndef QVA_MALLOC_H
#define QVA_MALLOC_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

struct list_head {
    struct list_head *next, *prev;
};

/* One live block. */
typedef struct qva_malloc_item {
    struct list_head list;
    int seq;
    size_t size;          /* rounded up to a multiple of 4 */
    void *ptr;            /* user address (header + 4) */
    char *path;           /* private copy of the caller's file name */
    int line;
} QVA_MALLOC_ITEM;

FILE *qva_malloc_init(const char *path);
void *qva_malloc_alloc(size_t len, const char *path, int line);
void qva_malloc_free(void *p, const char *path, int line);
void *qva_malloc_realloc(void *p, size_t len, const char *path, int line);
QVA_MALLOC_ITEM *qva_malloc_find_iteminfo(void *p);
void qva_malloc_close(void);
int malloc_get_count(void);
int malloc_print(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

void __list_add(struct list_head *item, struct list_head *prev, struct list_head *next);
void list_add(struct list_head *item, struct list_head *head);
void __list_del(struct list_head *prev, struct list_head *next);
void list_del(struct list_head *entry);
int list_empty(const struct list_head *head);

#ifdef __cplusplus
}
#endif

#define QVA_MALLOC(len) qva_malloc_alloc((len), __FILE__, __LINE__)
#define QVA_FREE(p) qva_malloc_free((p), __FILE__, __LINE__)

#endif
