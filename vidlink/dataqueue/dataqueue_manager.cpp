// dataqueue.manager - the queue status, the mapping, the reader sessions'
// slots and the shared-memory helper.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"
#include "dataqueue.h"
#include "hal_encoder.h"

namespace {

const char *kModule = "dataqueue.manager";
QV_QUEUE_STATUS *g_status;
std::atomic<int> g_channels{1};

bool create_status(int fd)
{
    g_status = static_cast<QV_QUEUE_STATUS *>(calloc(1, sizeof(QV_QUEUE_STATUS)));
    if (!g_status) {
        printf("%s:%d: DATA QUEUE Memory Allocation FAIL! size:%d!\n", kModule, __LINE__, (int)sizeof(QV_QUEUE_STATUS));
        return false;
    }
    pthread_mutex_init(&g_status->pop_pool.mutex, nullptr);
    g_status->enc_fd = fd;
    return true;
}

void drop_status()
{
    pthread_mutex_destroy(&g_status->pop_pool.mutex);
    free(g_status);
    g_status = nullptr;
}

int __init_repository(QV_QUEUE_STATUS *st)
{
    void *base = hal_data_queue_mmap((int)QV_DATA_QUEUE_MMAP_SIZE, st->enc_fd);
    if (!base || base == (void *)-1)
        return 0;
    printf("MMAP ENC QUEUE OK :%d\n ", (int)QV_DATA_QUEUE_MMAP_SIZE);
    st->data_queue = static_cast<QV_DATA_QUEUE *>(base);
    return 1;
}

}  // namespace

QV_QUEUE_STATUS *dataqueue_status(void) { return g_status; }

int dataqueue_init(int fd)
{
    if (g_status) {
        printf("%s:%d: Dataqueue has been already inited!\n", kModule, __LINE__);
        return 1;
    }
    if (!create_status(fd))
        return 0;
    if (!__init_repository(g_status)) {
        printf("%s:%d: ERROR __init_repository()!\n", kModule, __LINE__);
        drop_status();
        return 0;
    }
    printf("\n>>>>>> DATA QUEUE INIT <<<<<<\n\n");
    return 1;
}

int dataqueue_init_with(QV_DATA_QUEUE *queue)
{
    if (g_status)
        return 1;
    if (!create_status(-1))
        return 0;
    g_status->data_queue = queue;
    return 1;
}

int dataqueue_destroy(void)
{
    if (g_status) {
        for (auto *&s : g_status->pop_queue) {
            free(s);
            s = nullptr;
        }
        drop_status();
    }
    printf("\n>>>>>> DATA QUEUE CLOSEED <<<<<<\n\n");
    return 1;
}

int dataqueue_pop_create(uint32_t channel_mask)
{
    if (!g_status)
        return -1;
    auto *s = static_cast<QV_POP_QUEUE *>(calloc(1, sizeof(QV_POP_QUEUE)));
    if (!s) {
        printf("Error Memory Allocation!\n");
        return -1;
    }
    int slot = -1;
    pthread_mutex_lock(&g_status->pop_pool.mutex);
    for (int i = 0; i < DATAQUEUE_MAX_POP; i++)
        if (!g_status->pop_queue[i]) {
            slot = i;
            g_status->pop_queue[i] = s;
            g_status->pop_pool.count++;
            break;
        }
    pthread_mutex_unlock(&g_status->pop_pool.mutex);
    if (slot < 0) {
        free(s);
        return -1;
    }
    s->session_id = (uint8_t)slot;
    s->channel_mask = channel_mask;
    s->pop_qid = (uint16_t)qv_ring_load(g_status->data_queue->push_id);
    int n = dataqueue_channel_count();
    for (int c = 0; c < n; c++) {
        s->transfer_time[c].fps = DATAQUEUE_FPS;
        s->first_i[c] = 1;
        s->force_i[c] = 1;
    }
    s->flow_control = 1;
    s->net_queue_reset = 1;
    printf(">>>>>> Create New Pop queue: id:%d, channel :%#x <<<<<<\n", slot, channel_mask);
    return slot;
}

int dataqueue_pop_close(int session_id)
{
    if (!g_status || session_id < 0 || session_id >= DATAQUEUE_MAX_POP)
        return 0;
    pthread_mutex_lock(&g_status->pop_pool.mutex);
    QV_POP_QUEUE *s = g_status->pop_queue[session_id];
    g_status->pop_queue[session_id] = nullptr;
    if (s)
        g_status->pop_pool.count--;
    pthread_mutex_unlock(&g_status->pop_pool.mutex);
    free(s);
    printf(">>>>>> Close Pop queue: id:%d <<<<<<\n", session_id);
    return 1;
}

QV_POP_QUEUE *dataqueue_session(int session_id)
{
    if (!g_status || session_id < 0 || session_id >= DATAQUEUE_MAX_POP)
        return nullptr;
    return g_status->pop_queue[session_id];
}

QV_QUEUE_UNIT *dataqueue_get_unit(int id)
{
    if (!g_status || !g_status->data_queue || id < 0 || id >= (int)QV_QUEUE_TABLE_COUNT)
        return nullptr;
    return &g_status->data_queue->queue_table[id];
}

void *dataqueue_get_pos(uint32_t offset)
{
    if (!g_status || !g_status->data_queue)
        return nullptr;
    return g_status->data_queue->buffer + offset;
}

void dataqueue_set_channel_count(int count) { g_channels = count < 0 ? 0 : count > DATAQUEUE_MAX_CHANNEL ? DATAQUEUE_MAX_CHANNEL : count; }
int dataqueue_channel_count(void) { return g_channels; }

// Nothing in the tool calls it.  The segment is the tool's own: it is made
// for its owner alone (mode 0600).
void *dataqueue_shm_alloc(int key, int size)
{
    int id = shmget((key_t)key, (size_t)size, IPC_CREAT | 0600);
    if (id < 0) {
        printf(">> shmget failed : %s\n", strerror(errno));
        return nullptr;
    }
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == (void *)-1) {
        printf(">> shmat failed : %s\n", strerror(errno));
        return nullptr;
    }
    printf("%s:%d: >> Shared Memory Alloc OK: key:%d, size:%d\n", kModule, __LINE__, key, size);
    return p;
}
