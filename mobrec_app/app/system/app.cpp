// The main control loop and the system layer's shared helpers.
#include "app.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "system_device.h"

int check_rearcam(void)
{
    char text[8];
    if (sysfs_read(REARCAM_CHECK_NODE, text, sizeof text) != 0)
        return 0;
    return (int)strtol(text, nullptr, 10);
}

uint32_t mtimestamp_of(const struct timeval *tv)
{
    return (uint32_t)((tv->tv_sec % 1000) * 1000 + tv->tv_usec / 1000);
}

uint32_t getMTimeStamp(void)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return mtimestamp_of(&tv);
}

uint32_t getMDiff(uint32_t start_ts, uint32_t end_ts)
{
    uint32_t d = end_ts - start_ts;
    if (start_ts > end_ts)
        d += 1000000u;
    return d;
}

void *get_shm(key_t key, size_t size)
{
    int id = shmget(key, size, 0666);
    if (id < 0) {
        printf("%s:%d: shmget Error\n", __func__, __LINE__);
        return nullptr;
    }
    void *p = shmat(id, nullptr, 0);
    if (p == (void *)-1) {
        printf("%s:%d: shmat Error\n", __func__, __LINE__);
        return nullptr;
    }
    return p;
}

int release_shm(void *shm)
{
    if (shmdt(shm) != 0)
        return fprintf(stderr, "Could not close memory segment.\n");
    return 0;
}
