/* qva_debug - debug channels 0..9 (the vendor's common library). */
#ifndef QVA_DEBUG_H
#define QVA_DEBUG_H

#ifdef __cplusplus
extern "C" {
#endif

int qva_debug(const char *path, int line, int index, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
int qva_printf(int index, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void qva_debug_mesg_on(void);
void qva_debug_mesg_off(void);
int qva_set_debug_mode(const char *value, const char *channel);
unsigned int qva_get_debug_mode(void);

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
#define QVA_DEBUG(index, ...) qva_debug(QVA_SRC_FILE, __LINE__, (index), __VA_ARGS__)

#endif
