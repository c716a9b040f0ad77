// disk_manager - the disk manager thread (see disk_manager.h).
#include "disk_manager.h"

#include <sys/ipc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "disk_kevo.h"
#include "encoder_video.h"
#include "msg_queue.h"
#include "qv_types.h"
#include "qva_malloc.h"
#include "qva_time.h"
#include "system_config.h"
#include "system_device.h"
#include "system_manager.h"

// Runs a detached thread that alternates between the disk manager's messages and the file
// manager's quota pass. init_disk_manager allocates the record, starts the file manager and then
// the thread; t_disk_manager passes messages to disk_manager_handle until one returns 0. Nothing
// joins the thread, so a shutdown sends the close message, waits for disk_manager_running to give
// 0 and only then calls deinit_disk_manager.
QV_DISKMANAGER *disk_manager = nullptr;

namespace {

std::atomic<int> s_running{0};
std::atomic<unsigned> s_passes{0};

// Parking comes before event in the initialisers. Each row of kRatios adds up to 100, for example
// 57 + 28 + 10 + 1 + 4, and a new one should too.
struct RatioPreset {
    int inf, prk, evt, jpg, free;
};
// Percentages per preset value: normal, parking, event, JPEG, free.
const RatioPreset kRatios[] = {
    {57, 28, 10, 1, 4},
    {28, 57, 10, 1, 4},
    {75, 10, 10, 1, 4},
    {38, 10, 47, 1, 4},
};

int send_disk_msg(int id)
{
    QV_MESSAGE msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = MSG_TYPE_DISKMANAGER;
    msg.msg_id = id;
    if (SystemMsgQueueSend(&msg) < 0)
        fprintf(stderr, "%s:%d::msgsnd error : \n", QV_SRC_FILE, __LINE__);
    return 1;
}

}  // namespace

int setDiskRatio(int value)
{
    KConfig *config = GetConfigRunTime();
    if (value >= 0 && value < (int)(sizeof kRatios / sizeof kRatios[0])) {
        const RatioPreset &r = kRatios[value];
        // The lock makes the five values change as one set. An unknown preset skips this block,
        // yet the configuration is still written below.
        CfgLock();
        config->inf_ratio = r.inf;
        config->prk_ratio = r.prk;
        config->evt_ratio = r.evt;
        config->jpg_ratio = r.jpg;
        config->free_ratio = r.free;
        CfgUnlock();
    }
    return StoreConfigToStroage(config, "/mnt/SD0");
}

int disk_manager_handle(const QV_MESSAGE *msg)
{
    switch (msg->msg_id) {
    case MSG_SDCARD_INSERT:
        printf("%s::%d >>MSG_SDCARD_INSERT\n", __func__, __LINE__);
        break;
    case MSG_SDCARD_EJECT:
        printf("%s::%d >>MSG_SDCARD_EJECT!! SYSTEM RESTART! RIGHT NOW!!!!\n", __func__, __LINE__);
        CloseEncoder();
        break;
    case MSG_DISK_MAN_CLOSE:
        printf("%s::%d >>MSG_DISK_MAN_CLOSE\n", __func__, __LINE__);
#if !MOBREC_EDITION_QLT580
        qn_disk_close();
#endif
        return 0;
    case MSG_UI_SET_MEMORYRATIO:
        printf("%s::%d >> MSG_UI_SET_MEMORYRATIO\n", __func__, __LINE__);
        setDiskRatio(msg->iValue);
        break;
    case MSG_UI_DISK_KEEP:
        printf("%s::%d >> MSG_UI_DISK_KEEP\n", __func__, __LINE__);
        break;
    default:
        break;
    }
    return 1;
}

void *t_disk_manager(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", QV_SRC_FILE, __func__, (long)syscall(SYS_gettid));
    if (!disk_manager) {
        s_running = 0;
        return nullptr;
    }
    for (;;) {
        QV_MESSAGE msg;
        // One message is taken per pass, so five queued messages need five passes and the pauses
        // between them. The closing message leaves the loop before another quota pass starts.
        if (SystemMsgQueueRcv(&msg, MSG_TYPE_DISKMANAGER, IPC_NOWAIT) > 0 && !disk_manager_handle(&msg))
            break;
        qn_disk_main_loop();
        s_passes++;
        msleep(DISK_MANAGER_PAUSE_MS);
    }
    s_running = 0;
    return nullptr;
}

int init_disk_manager(void)
{
    const QV_DEVICE_INFO *info = SystemDeviceGetDeviceConfig();
    unsigned channels = info && info->rearCamera.enable == 1 ? 2 : 1;

    auto *rec = static_cast<QV_DISKMANAGER *>(QVA_MALLOC(sizeof(QV_DISKMANAGER)));
    if (!rec) {
        printf("%s:%d::init_disk_manager() FAIL!!\n", QV_SRC_FILE, __LINE__);
        return 0;
    }
    memset(rec, 0, sizeof *rec);
    disk_manager = rec;

    if (!qn_disk_manage_init("/mnt/SD0", channels))
        printf("qn_disk_manage_init() :: failed\n");

    s_running = 1;
    int err = pthread_create(&rec->p_thread, nullptr, t_disk_manager, nullptr);
    if (err != 0) {
        s_running = 0;
        printf("%s:%d:: ERROR. t_disk_manager Loop : TH_CREATE\n", QV_SRC_FILE, __LINE__);
        disk_manager = nullptr;
        QVA_FREE(rec);
        return err;
    }
    pthread_detach(rec->p_thread);
    rec->thr_id = err;
    return 1;
}

int disk_manager_running(void) { return s_running.load(); }

unsigned disk_manager_passes(void) { return s_passes.load(); }

int send_disk_man_close_msg(void) { return send_disk_msg(MSG_DISK_MAN_CLOSE); }

int send_disk_format_msg(void) { return send_disk_msg(MSG_DISK_FORMAT); }

int deinit_disk_manager(void)
{
    if (QV_DISKMANAGER *rec = disk_manager) {
        disk_manager = nullptr;
        QVA_FREE(rec);
    }
    return 1;
}
