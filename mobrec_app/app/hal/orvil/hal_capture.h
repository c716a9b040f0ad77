/*
 * hal_capture.h - the recorder's four capture devices "/dev/video0".."3":
 * 0 front camera main stream, 1 rear main, 2 front sub-stream, 3 rear sub.
 * Device 0's record also holds the display descriptors.
 */
#ifndef HAL_CAPTURE_H
#define HAL_CAPTURE_H

#include <pthread.h>
#include <stdint.h>

#include "enc_temp_param.h"
#include "qv_capture_ioctl.h"
#include "qv_display_ioctl.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HAL_CAPTURE_DEVICES 4
#define HAL_CAPTURE_BUFFERS 14

typedef enum camera_mode {
    MODE_START = 0,
    MODE_PREVIEW = 1,       /* streaming */
    MODE_PREVIEW_STOP = 2,
    MODE_CAPTURE = 3,
} camera_mode;

typedef struct pmap {
    uint32_t base;
    uint32_t size;
} pmap_t;

typedef struct CameraDevice {
    int fd;                        /* capture descriptor; -1 when closed */
    int preview_width;             /* capture size; the LCD size for device 0 */
    int preview_height;
    camera_mode cam_mode;
    v4l2_capability32_t vid_cap;
    v4l2_format32_t vid_fmt;       /* format set at stream start */
    v4l2_streamparm32_t vid_parm;
    v4l2_requestbuffers32_t vid_buf;
    void *buffers[HAL_CAPTURE_BUFFERS];
    int fb_fd0;                    /* "/dev/fb0" (device 0) */
    int mem_len;
    void *outbuf;
    int rt_mode;
    int overlay_fd;                /* "/dev/overlay" (device 0) */
    overlay_config_t overlay_config;
    pmap_t pmap_camera;
    int fb_xres, fb_yres;
    int camdev;                    /* device number */
    int display;
    int viqe_fd;
    uint8_t viqe_type[356];        /* the platform's de-interlacer record, not used */
    uint16_t histogram[16];
    int histogram_excute;
    int composite_fd;              /* "/dev/composite" (device 0) */
    int qv_mux_fd;                 /* "/dev/qv_mux" (device 0) */
} CameraDevice;

/* The device table, indexed by capture device number. */
extern CameraDevice g_dev[HAL_CAPTURE_DEVICES];

/* Sensor types. */
typedef enum __HAL_DEVICE_CAMERA__ {
    HAL_DEV_CAMERA_ZA10S10 = 0,
    HAL_DEV_CAMERA_TRD6110 = 1,
    HAL_DEV_CAMERA_S5K4AWFX = 2,
    HAL_DEV_CAMERA_MT9M112 = 3,
    HAL_DEV_CAMERA_MT9M112_1280 = 4,
    HAL_DEV_CAMERA_TVP5150 = 5,
    HAL_DEV_CAMERA_DS92lX1621 = 6,
    HAL_DEV_CAMERA_MT9D111 = 7,
    HAL_DEV_CAMERA_THCV220 = 8,
    HAL_DEV_CAMERA_OV2643 = 9,
    HAL_DEV_CAMERA_TRD6150 = 10,
    HAL_DEV_CAMERA_MV9335 = 11,
    HAL_DEV_CAMERA_MV9317 = 12,
    HAL_DEV_CAMERA_PH1100K = 13,
} __HAL_DEVICE_CAMERA__;

/* The GPS side's RMC record (28 bytes). */
typedef struct tagHAL_GPS_GPRMC {
    uint8_t utc_hh;
    uint8_t utc_mm;
    uint8_t utc_ss;
    uint8_t receive_ok;
    float latitude_deg;
    uint8_t latitude_dir;
    float longitude_deg;
    uint8_t longitude_dir;
    float speed;
    uint8_t date_dd;
    uint8_t date_mm;
    uint8_t date_yy;          /* year within the century */
} QV_HAL_GPS_GPRMC;

/* The GPS record handed to capture devices 0 and 1 (20 bytes). */
typedef struct QV_HAL_TRANS_GPS_INFO {
    uint32_t gps_dir_lati : 2;
    uint32_t gps_dir_longi : 2;
    uint32_t gps_reserved : 12;   /* the RMC record's receive_ok */
    uint32_t reserved : 16;
    float gps_speed;
    float gps_latitude;
    float gps_longitude;
    uint32_t gps_utc_time;        /* seconds since 1970 of the fix time */
} QV_HAL_TRANS_GPS_INFO;

/* The acceleration record handed to capture devices 0 and 1 (12 bytes). */
typedef struct QV_HAL_TRANS_GSENSOR_ACC {
    float x;
    float y;
    float z;
} QV_HAL_TRANS_GSENSOR_ACC;

#ifdef __cplusplus
static_assert(sizeof(struct tagHAL_GPS_GPRMC) == 28, "RMC record");
static_assert(offsetof(struct tagHAL_GPS_GPRMC, latitude_dir) == 8, "RMC latitude_dir");
static_assert(offsetof(struct tagHAL_GPS_GPRMC, longitude_deg) == 12, "RMC longitude");
static_assert(offsetof(struct tagHAL_GPS_GPRMC, longitude_dir) == 16, "RMC longitude_dir");
static_assert(offsetof(struct tagHAL_GPS_GPRMC, speed) == 20, "RMC speed");
static_assert(offsetof(struct tagHAL_GPS_GPRMC, date_dd) == 24, "RMC date");
static_assert(sizeof(QV_HAL_TRANS_GPS_INFO) == 20, "GPS info");
static_assert(offsetof(QV_HAL_TRANS_GPS_INFO, gps_speed) == 4, "GPS speed");
static_assert(offsetof(QV_HAL_TRANS_GPS_INFO, gps_utc_time) == 16, "GPS time");
static_assert(sizeof(QV_HAL_TRANS_GSENSOR_ACC) == 12, "G-sensor record");
#endif

/* Serialises the GPS and G-sensor hand-overs; only ever tried. */
extern pthread_mutex_t g_mutex_ioctl;

int hal_capture_init(int max_camera_channel, ENC_TEMP_PARAM *p_enc_temp_param);
int hal_capture_set_start(int id);
int hal_capture_set_stop(int id);
int hal_capture_deinit(void);
int hal_capture_termination(void);
int hal_capture_get_status(int id);
void hal_capture_set_sensortype(int front, int rear);
int __hal_capture_get_front_sensortype(void);
int __hal_capture_get_rear_sensortype(void);
/* The copy of the encoder configuration taken by hal_capture_init (zeros before). */
const ENC_TEMP_PARAM *hal_capture_get_enc_temp_param(void);
int hal_capture_get_fps(int id);
int hal_capture_set_cam_reset(void);
int hal_capture_set_sensor_reset(void);
int hal_capture_onoff_debug_message(int mode);
int hal_capture_get_lcd_res(int id, int *width, int *height);
int hal_capture_set_camera_frame(int id, int org_w, int org_h, int set_w, int set_h);
int hal_capture_isconnected_camera(int id, int *width, int *height);

int _hal_update_record_osd(int dev, int enable, int off_x, int off_y, int width, int height,
                           const void *data);
int hal_update_record_osd_front(int enable, int off_x, int off_y, int width, int height, const void *data);
int hal_update_record_osd_rear(int enable, int off_x, int off_y, int width, int height, const void *data);
int hal_update_sub_front(int enable, int off_x, int off_y, int width, int height, const void *data);
int hal_update_sub_rear(int enable, int off_x, int off_y, int width, int height, const void *data);
int hal_update_record_osd_front_main(int enable, int num, int off_x, int off_y, int width, int height,
                                     const void *data);
int hal_update_record_osd_rear_main(int enable, int num, int off_x, int off_y, int width, int height,
                                    const void *data);
int hal_update_record_osd_front_sub(int enable, int num, int off_x, int off_y, int width, int height,
                                    const void *data);
int hal_update_record_osd_rear_sub(int enable, int num, int off_x, int off_y, int width, int height,
                                   const void *data);

int hal_transmit_gps_info_to_device_driver(const struct tagHAL_GPS_GPRMC *rmc);
int hal_gsensor_acc_transmit_to_device_driver(float x, float y, float z);

/* Back to the state at program start (a test's fresh program). */
void hal_capture_reset_state(void);

/* The GPS fix time of an RMC record in seconds since 1970 (UTC). */
uint32_t hal_capture_gps_utc_time(const struct tagHAL_GPS_GPRMC *rmc);

#ifdef __cplusplus
}
#endif

#endif /* HAL_CAPTURE_H */
