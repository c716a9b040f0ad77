#ifndef _KSTANDIN_LINUX_DEVICE_H
#define _KSTANDIN_LINUX_DEVICE_H

#include "../linux/types.h"
#include "../linux/err.h"
#include "../linux/kdev_t.h"

struct module;

/* "class" is a C++ word: the stand-in's C++ side names the same record
 * kstandin_class and its field cls. */
#ifdef __cplusplus
#define KSTANDIN_CLASS kstandin_class
#define KSTANDIN_CLASS_FIELD cls
#else
#define KSTANDIN_CLASS class
#define KSTANDIN_CLASS_FIELD class
#endif

struct KSTANDIN_CLASS {
    const char *name;
    struct module *owner;
};

/* A device of a class: with a device number it gets the node /dev/NAME. */
struct device {
    struct KSTANDIN_CLASS *KSTANDIN_CLASS_FIELD;
    struct device *parent;
    __kernel_dev_t devt;
    void *driver_data;
    char name[64];
};

#ifdef __cplusplus
extern "C" {
#endif
struct KSTANDIN_CLASS *__class_create(struct module *owner, const char *name);
void class_destroy(struct KSTANDIN_CLASS *cls);
struct device *device_create(struct KSTANDIN_CLASS *cls, struct device *parent, __kernel_dev_t devt, void *drvdata,
                             const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void device_destroy(struct KSTANDIN_CLASS *cls, __kernel_dev_t devt);
#ifdef __cplusplus
}
#endif

#define class_create(owner, name) __class_create(owner, name)

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }

#endif
