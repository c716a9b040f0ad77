// The main control loop and the system layer's shared helpers.
#include "app.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "hal_display.h"
#include "msg_queue.h"
#include "record.h"
#include "system_config.h"
#include "system_device.h"
#include "system_manager.h"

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

// ------------------------------------------------------------------ the control loop

void AppStart(void)
{
#if MOBREC_EDITION_QLT580
    if (CFG_READ_INT(productPreview) == 0)
        send_record_ready_msg();
#else
    hal_display_alphablend_set_colorkey(86, 87, 87);
#endif
    CFG_WRITE_INT(Complete, 1);

    QV_MESSAGE msg;
    for (;;) {
        if (SystemMsgQueueRcv(&msg, MSG_TYPE_SYSTEM, 0) <= 0)
            continue;
        switch (msg.msg_id) {
        case MSG_POWER_ON:
            printf("%s ############### MSG_POWER_ON ###############\n", "AppStart");
            break;
        case MSG_POWER_OFF:
            CloseSystem(2);
        case MSG_POWER_NORPT_OFF:
            CloseSystemNotReporting(2);
        default:
            // [loop] the recording, mode, settings, display, playback and lane commands.
            break;
        }
    }
}

// ------------------------------------------------------------------ stored settings

int AppStoreParkBitrate(int iValue)
{
    if ((unsigned)iValue > 2)
        return -1;
    const int q = 2 - iValue;
    const BYTE res0 = (BYTE)SystemDeviceGetSupportRes(0);
    const BYTE res1 = (BYTE)SystemDeviceGetSupportRes(1);
    CfgLock();
    KConfig *c = GetConfigRunTime();
    c->Camera[0].Parkingmode.nQuality = (BYTE)q;
    c->Camera[0].Parkingmode.nResol = res0;
    c->Camera[1].Parkingmode.nQuality = (BYTE)q;
    c->Camera[1].Parkingmode.nResol = res1;
    CfgUnlock();
    return q;
}

int AppStorePip(int iValue)
{
    static const int kPip[4] = {0, 2, 1, 3};
    CfgLock();
    if (iValue >= 0 && iValue <= 3)
        CFG_WRITE_INT(pip, kPip[iValue]);
    int pip = CFG_READ_INT(pip);
    CfgUnlock();
    return pip;
}

int AppStoreLaneSetting(int msg_id, int iValue)
{
    const int tyre = MOBREC_EDITION_QLT580 ? 15 : 30;
    switch (msg_id) {
    case MSG_LDWS_SET_ENABLE:
        printf("----- MSG_LDWS_SET_ENABLE ---------------\n");
        CFG_WRITE_INT(setLDWSEnable, iValue);
        return 1;
    case MSG_LDWS_SET_TOPHLINE: CFG_WRITE_INT(TopHLineYPoint, iValue); return 1;
    case MSG_LDWS_SET_BOTTOMHLINE: CFG_WRITE_INT(BottomHLineYPoint, iValue); return 1;
    case MSG_LDWS_SET_LTIRE: CFG_WRITE_INT(lTireXPoint, iValue + tyre); return 1;
    case MSG_LDWS_SET_RTIRE: CFG_WRITE_INT(rTireXPoint, iValue - tyre); return 1;
    case MSG_LDWS_SET_LDWS: CFG_WRITE_INT(setldws, 1); return 1;
    case MSG_LDWS_SET_AUTOCALIBRATION: CFG_WRITE_INT(autoCalibration, iValue); return 1;
    case MSG_LDWS_SET_BEEP: CFG_WRITE_INT(setBeep, iValue); return 1;
    case MSG_LDWS_SET_LOFFSET: CFG_WRITE_INT(setLtireOffset, iValue); return 1;
    case MSG_LDWS_SET_ROFFSET: CFG_WRITE_INT(setRtireOffset, iValue); return 1;
    default: return 0;
    }
}
