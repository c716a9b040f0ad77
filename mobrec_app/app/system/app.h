/*
 * app - the main control loop AppStart and the small shared helpers of the
 * system layer: the rear-camera probe, the millisecond interval clock, the
 * shared-memory attach, and the stores of the settings that the control
 * loop and the QLT580 start-up hand-shake share.  The notice sender
 * send_ui_record_msg is the bus's (msg_queue.h).
 */
#ifndef SYSTEM_APP_H
#define SYSTEM_APP_H

#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

#include "enc_temp_param.h"
#include "qv_message.h"

#define REARCAM_CHECK_NODE "/sys/devices/platform/i2c-gpio.2/i2c-2/2-0044/check"

/* The main thread's endless receive loop on type 200; never returns. */
[[noreturn]] void AppStart(void);
/* The entry of the loop (the colour key, or the QLT580 edition's ready
 * message) and Complete = 1. */
void AppStartEntry(void);
/* Carries out one received message to its end (what the loop does with it). */
void AppHandleMessage(const QV_MESSAGE *msg);

/* The capture and recording sequences behind the loop's commands. */
void recording_start(void);     /* restart recording in the mode given by ACC */
void recording_stop(void);      /* stop and close all recording, wait for it */
void capture_stop(void);        /* multiplexer off, capture, encoder, queue reset */
void parking_onechannel_capture_stop(void);
void capture_changed_start(void);
void capture_no_changed_start(void);
void parking_onechannel_capture_start(int startParking);
void SET_SYSTEM_ACC(int value);

/* recording_stop's wait: sleeps of 250 ms while the record manager's status
 * word is not 0, at most 251 of them, then "Waiting TIMEOUT". */
#define APP_STOP_WAIT_TRIES 251
#define APP_STOP_WAIT_MS 250
/* The colour keys of the display: normal and alternative. */
#define APP_COLORKEY_NORMAL_R 86
#define APP_COLORKEY_NORMAL_G 87
#define APP_COLORKEY_NORMAL_B 87

/* The steps the loop's sequences take in the modules below it (display,
 * capture, encoder, record manager) and its sleeps.  The loop calls them only
 * through this table, so that a test can watch the order of a sequence; a
 * step whose module is not in the program is null and left out. */
typedef struct APP_LOOP_OPS {
    /* display */
    int (*display_select_mode)(int mode);
    int (*display_onoff_display)(int onoff);
    int (*display_enable_mux)(int mode);
    int (*display_change_mode)(int output, int layout);
    int (*zoom_on)(void);
    int (*zoom_off)(void);
    int (*alphablend_set_level)(int level);
    int (*alphablend_set_onoff)(int onoff);
    int (*alphablend_set_colorkey)(int red, int green, int blue);
    /* capture and encoder */
    int (*capture_init)(int max_camera_channel, ENC_TEMP_PARAM *param);
    int (*capture_deinit)(void);
    int (*capture_set_start)(int id);
    int (*encoder_set_start)(void);
    int (*encoder_set_stop)(void);
    int (*data_queue_reset)(void);
    int (*encoder_set_information)(int mode);   /* 1 driving, 0 parking */
    /* the same at a temporary resolution of both cameras, not stored */
    int (*encoder_set_information_at)(int mode, int res);
    int (*encoder_get_info)(ENC_TEMP_PARAM *param);
    void (*set_channel_and_fps)(int booting, int one);
    int (*rear_sensor_type)(void);
    /* record manager */
    void (*set_record_pause)(int set);
    int (*get_record_pause)(void);
    int (*get_record_system_mode)(void);
    int (*record_status_busy)(void);    /* non-zero while the status word is not 0 */
    void (*reset_system_mode)(void);
    int (*send_record_ready)(void);     /* {600, 600} */
    int (*send_record_stop)(int flag);  /* {600, 602}, size = flag */
    int (*send_record_close)(void);     /* {600, 605} */
    /* events */
    int (*motion_set_enable)(int enable);
    int (*manual_record)(void);                         /* {300, 310} */
    int (*check_system_mode)(int system_mode, int flag);
    int (*reset_event_status)(void);
    int (*set_gsensor_sensitivity)(int value);
    int (*set_park_gsensor_sensitivity)(int value);
    /* the pauses of the sequences */
    void (*sleep_ms)(unsigned int ms);
} APP_LOOP_OPS;
/* The program's own steps. */
const APP_LOOP_OPS *AppDefaultLoopOps(void);
/* Installs a table (tests); nullptr restores the program's own. */
void AppSetLoopOps(const APP_LOOP_OPS *ops);

/* The number in the rear camera's presence node (non-zero: present);
 * 0 when it cannot be read. */
int check_rearcam(void);

/* The interval clock: milliseconds in a window of 1000 seconds,
 * (seconds mod 1000) x 1000 + microseconds / 1000. */
uint32_t getMTimeStamp(void);
uint32_t mtimestamp_of(const struct timeval *tv);
/* end_ts - start_ts, plus 1000000 when start_ts is greater (one wrap). */
uint32_t getMDiff(uint32_t start_ts, uint32_t end_ts);

/* Attaches an existing System V segment (never creates one); NULL after
 * "%s:%d: shmget Error\n" or "%s:%d: shmat Error\n". */
void *get_shm(key_t key, size_t size);
/* Detaches; 0, or the count of the line "Could not close memory segment.\n"
 * written to standard error. */
int release_shm(void *shm);

/* Settings stored as the control loop stores them (KConfig, locked):
 * {200, 2023}: parking quality 2, 1, 0 for iValue 0, 1, 2 and the parking
 * resolutions from the device configuration; an iValue above 2 (taken as
 * unsigned) changes nothing and gives -1, otherwise the quality. */
int AppStoreParkBitrate(int iValue);
/* {200, 2025}: pip 0, 2, 1, 3 for iValue 0, 1, 2, 3; other values keep it.
 * Returns the pip in force. */
int AppStorePip(int iValue);
/* The lane settings 7002 to 7011 (7005 and 7006 move the tyre points by 30,
 * by 15 in the QLT580 edition, saturated at the ends of int).  Returns 1 when
 * msg_id is one of them. */
int AppStoreLaneSetting(int msg_id, int iValue);

#endif /* SYSTEM_APP_H */
