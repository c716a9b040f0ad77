// hal_capture - the recorder's four capture devices: start-up, stream start
// and stop, the driver-private requests (record OSD, GPS and G-sensor side
// data, crop, debug, resets, frame rate) and the side-data hand-over.
#include "hal_capture.h"

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "board.h"
#include "rsc.h"
#include "v4l2.h"

namespace {

// Keeps one record per capture device in g_dev and takes it through its life: hal_capture_init
// opens the nodes and sets up the display side on device 0, start and stop switch single streams,
// and termination stops and closes them all. The encoder configuration copied at init supplies the
// picture sizes for opening and starting. Most requests go out when the descriptor is above 0; on
// a closed device they are skipped and the function still returns 0. A closed record therefore
// holds -1 in its descriptor fields, as zeroed memory would read as descriptor 0.
CameraDevice closed_device(int id)
{
    CameraDevice d;
    memset(&d, 0, sizeof d);
    d.fd = -1;
    d.fb_fd0 = -1;
    d.overlay_fd = -1;
    d.viqe_fd = -1;
    d.composite_fd = -1;
    d.qv_mux_fd = -1;
    d.camdev = id;
    return d;
}

int s_max_camera_channel = 0;
// A copy, so a later change to the caller's structure has no effect here until hal_capture_init
// runs again.
ENC_TEMP_PARAM s_enc_temp_param;
bool s_initialised = false;
int s_front_sensor = 0;
int s_rear_sensor = 0;

const char *src_name() { return "hal_capture.c"; }

bool valid_id(int id) { return id >= 0 && id < HAL_CAPTURE_DEVICES; }

// The record OSD request of a slot, 0 when the slot is out of range.
unsigned long osd_request(int num)
{
    switch (num) {
    case 0: return VIDIOC_USER_SET_OSD0;
    case 1: return VIDIOC_USER_SET_OSD1;
    case 2: return VIDIOC_USER_SET_OSD2;
    case 3: return VIDIOC_USER_SET_OSD3;
    default: return 0;
    }
}

// Sends one overlay rectangle under the given request. -1 stands for a device number outside 0 to
// 3; a closed device gives 0 like an open one, and the driver's answer is not passed on.
int send_osd(int dev, unsigned long request, int enable, int off_x, int off_y, int width, int height,
             const void *data)
{
    if (!valid_id(dev))
        return -1;
    if (g_dev[dev].fd > 0) {
        camera_osd_t osd;
        memset(&osd, 0, sizeof osd);
        osd.enable = (uint32_t)enable;
        osd.off_x = (uint32_t)off_x;
        osd.off_y = (uint32_t)off_y;
        osd.width = (uint32_t)width;
        osd.height = (uint32_t)height;
        // Just the pointer goes into the record, so the caller's data has to stay valid until the
        // ioctl has returned.
        osd.data = data;
        board_ioctl(g_dev[dev].fd, request, &osd);
    }
    return 0;
}

int send_osd_slot(int dev, int num, int enable, int off_x, int off_y, int width, int height, const void *data)
{
    // The slot is checked before the device number, and 0 from osd_request marks a slot outside 0
    // to 3.
    unsigned long request = osd_request(num);
    if (!request) {
        printf("[%s:%d] out of range(%d)\n", src_name(), __LINE__, num);
        return -1;
    }
    return send_osd(dev, request, enable, off_x, off_y, width, height, data);
}

// Side data to the main-stream devices 0 and 1 only.
void send_side_data(unsigned long request, const void *data, uint32_t length)
{
    camera_data_t cd;
    memset(&cd, 0, sizeof cd);
    cd.enable = 1;
    // Size of the record behind data: 20 bytes for GPS, 12 for the G-sensor.
    cd.length = length;
    cd.data = data;
    // Each device is tested by itself, so with one of them closed the other still gets the record.
    for (int d = 0; d < 2; d++)
        if (g_dev[d].fd > 0)
            board_ioctl(g_dev[d].fd, request, &cd);
}

}  // namespace

// Closed records from program start make the descriptor tests hold before init has run. Raising
// HAL_CAPTURE_DEVICES needs a further entry here, otherwise the new record would start with
// descriptor 0 instead of -1.
CameraDevice g_dev[HAL_CAPTURE_DEVICES] = {closed_device(0), closed_device(1), closed_device(2), closed_device(3)};
pthread_mutex_t g_mutex_ioctl = PTHREAD_MUTEX_INITIALIZER;

// Overwrites the records without closing anything, so devices that are open must first go through
// hal_capture_termination or their descriptors are lost.
void hal_capture_reset_state(void)
{
    for (int i = 0; i < HAL_CAPTURE_DEVICES; i++)
        g_dev[i] = closed_device(i);
    s_max_camera_channel = 0;
    memset(&s_enc_temp_param, 0, sizeof s_enc_temp_param);
    s_initialised = false;
    s_front_sensor = s_rear_sensor = 0;
    v4l2_reset_state();
}

// Returns -1 for a null configuration and 0 otherwise. The opening runs on the first call; a later
// call just refreshes the stored channel count and configuration.
int hal_capture_init(int max_camera_channel, ENC_TEMP_PARAM *p_enc_temp_param)
{
    if (!p_enc_temp_param)
        return -1;
    s_max_camera_channel = max_camera_channel;
    s_enc_temp_param = *p_enc_temp_param;
    if (s_initialised)
        return 0;
    s_initialised = true;

    // Devices 0, 2, 1, 3: each camera's main stream, then its sub-stream.
    char path[32];
    for (int i = 0; i < 2; i++) {
        for (int d : {i, i + 2}) {
            // Configuration entry and device number are the same, so device 2 opens with the
            // source size of entry 2.
            const ENC_INFO &rec = s_enc_temp_param.enc_info[d];
            init_camera_data(&g_dev[d], rec.src.w, rec.src.h, d);
            snprintf(path, sizeof path, "/dev/video%d", d);
            open_device(&g_dev[d], path);
            printf(">>>>> app(capture init) : idx:%d, width:%d, height:%d\n", d, rec.src.w, rec.src.h);
        }
    }
    // These calls work on device 0's record and so come after the loop that has set it up.
    rsc_init_lcd(&g_dev[0], 0);
    rsc_init_cvbs(&g_dev[0], 0, s_enc_temp_param.enc_info[0].isPal);
    rsc_set_lcd_ch0(&g_dev[0], 0);
    return 0;
}

int hal_capture_set_start(int id)
{
    if (!valid_id(id))
        return -1;
    CameraDevice *dev = &g_dev[id];
    // The configuration entry follows the record's own device number, with id as the fallback when
    // that number is outside 0 to 3. In a closed record the two agree, since closed_device(i)
    // stores i.
    int rec = valid_id(dev->camdev) ? dev->camdev : id;
    int w = s_enc_temp_param.enc_info[rec].src.w;
    int h = s_enc_temp_param.enc_info[rec].src.h;
    camif_start_stream(dev, w, h);
    printf("[ %s:%d][capture start:%d, %dx%d]\n", src_name(), __LINE__, id, w, h);
    return 0;
}

int hal_capture_set_stop(int id)
{
    if (!valid_id(id))
        return -1;
    camif_stop_stream(&g_dev[id]);
    return 0;
}

// Stops the four streams but closes no device; hal_capture_termination does both.
int hal_capture_deinit(void)
{
    for (int i = 0; i < HAL_CAPTURE_DEVICES; i++)
        camif_stop_stream(&g_dev[i]);
    return 0;
}

int hal_capture_termination(void)
{
    hal_capture_deinit();
    for (int i = 0; i < HAL_CAPTURE_DEVICES; i++) {
        close_device(&g_dev[i]);
        // Written here so that later requests find the device closed. A stale number could
        // meanwhile belong to some other opened file, and the requests would go there.
        g_dev[i].fd = -1;
    }
    return 0;
}

// Returns the stream state as a camera_mode value, 0 to 3, or -1 for a bad device number. A record
// that was never opened reads as MODE_START, because that is 0.
int hal_capture_get_status(int id)
{
    if (!valid_id(id))
        return -1;
    return g_dev[id].cam_mode;
}

// The rear type decides which multiplexer channel some of the layout calls in hal_display take for
// the rear camera. Until this is called both types are 0, which is also the value of
// HAL_DEV_CAMERA_ZA10S10.
void hal_capture_set_sensortype(int front, int rear)
{
    s_front_sensor = front;
    s_rear_sensor = rear;
}

int __hal_capture_get_front_sensortype(void) { return s_front_sensor; }

int __hal_capture_get_rear_sensortype(void) { return s_rear_sensor; }

const ENC_TEMP_PARAM *hal_capture_get_enc_temp_param(void) { return &s_enc_temp_param; }

int hal_capture_get_fps(int id)
{
    if (!valid_id(id) || g_dev[id].fd < 0)
        return -1;
    // Stays 0, and is returned as 0, when the request writes no rate.
    int fps = 0;
    board_ioctl(g_dev[id].fd, VIDIOC_USER_GET_FPS, &fps);
    return fps;
}

// Goes through device 0 alone; there is no way to name another camera.
int hal_capture_set_cam_reset(void)
{
    int value = 1;
    if (g_dev[0].fd > 0)
        board_ioctl(g_dev[0].fd, VIDIOC_USER_CAMERA_RESET, &value);
    return 0;
}

int hal_capture_set_sensor_reset(void)
{
    int value = 1;
    if (g_dev[0].fd > 0)
        board_ioctl(g_dev[0].fd, VIDIOC_USER_SENSOR_RESET, &value);
    return 0;
}

int hal_capture_onoff_debug_message(int mode)
{
    for (int i = 0; i < HAL_CAPTURE_DEVICES; i++) {
        // A fresh copy for each device: the request gets its address, so a value written back for
        // one device cannot reach the next.
        int value = mode;
        if (g_dev[i].fd > 0)
            board_ioctl(g_dev[i].fd, VIDIOC_USER_DEBUG, &value);
        // Printed for each of the four devices, closed ones too. Just 1 reads as ON, while the
        // driver gets mode unchanged.
        printf("[%s:%d][..... capture debug message[%d] : %s .....\n", src_name(), __LINE__, i,
               mode == 1 ? "ON" : "OFF");
    }
    return 0;
}

// Reports the preview size of device 0, which holds the LCD size, whatever id is given. Either
// pointer may be null.
int hal_capture_get_lcd_res(int id, int *width, int *height)
{
    (void)id;
    printf(">>>>> LCDC : width(%d) x height(%d) <<<<<\n", g_dev[0].preview_width, g_dev[0].preview_height);
    if (width)
        *width = g_dev[0].preview_width;
    if (height)
        *height = g_dev[0].preview_height;
    return 0;
}

int hal_capture_set_camera_frame(int id, int org_w, int org_h, int set_w, int set_h)
{
    if (!valid_id(id))
        return -1;
    camera_frame_t frame;
    // Centres the cut-out in the original picture: 640x480 out of 1280x720 starts at x = 320, y =
    // 120. The wanted size must not exceed the original, because 720 out of 640 gives -40, which
    // is stored as 65496.
    frame.x = (uint16_t)((org_w - set_w) / 2);
    frame.y = (uint16_t)((org_h - set_h) / 2);
    frame.w = (uint16_t)set_w;
    frame.h = (uint16_t)set_h;

    int fd = g_dev[id].fd;
    bool own = false;
    if (fd > 0) {
        printf(">>>>> [%s:%d] already open device g_dev[%d]:%d\n", "hal_capture_set_camera_frame", __LINE__, id, fd);
    } else {
        printf(">>>>> [%s:%d] open device file, g_dev[%d]:%d\n", "hal_capture_set_camera_frame", __LINE__, id, fd);
        char path[32];
        snprintf(path, sizeof path, "/dev/video%d", id);
        fd = board_open(path, O_RDWR);
        if (fd < 0) {
            printf("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", "hal_capture_set_camera_frame", __LINE__,
                   id, fd);
            // Ends the whole process, not just this call, when the device node cannot be opened.
            exit(1);
        }
        own = true;
    }
    printf("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n");
    board_ioctl(fd, VIDIOC_USER_SET_CROP, &frame);
    printf("XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX\n");
    // Closes just the descriptor opened above; one taken from g_dev belongs to the running capture
    // and has to stay open.
    if (own)
        board_close(fd);
    return 0;
}

// Returns 0 for a connected camera and -1 for none, so the result must not be tested as a truth
// value. A camera counts as connected when the driver reports a width or height other than 0.
int hal_capture_isconnected_camera(int id, int *width, int *height)
{
    if (!valid_id(id))
        return -1;
    int w = 0, h = 0;
    if (g_dev[id].fd > 0) {
        camif_get_resolution(g_dev[id].fd, &w, &h);
    } else {
        char path[32];
        snprintf(path, sizeof path, "/dev/video%d", id);
        int fd = board_open(path, O_RDWR);
        if (fd < 0) {
            printf("[%s:%d] ERROR ::  CAMERA Driver Open : ID:%d, fd[%d]\n", "hal_capture_isconnected_camera",
                   __LINE__, id, fd);
            // As in hal_capture_set_camera_frame, a node that cannot be opened ends the process.
            exit(1);
        }
        camif_get_resolution(fd, &w, &h);
        board_close(fd);
    }
    if (width)
        *width = w;
    if (height)
        *height = h;
    return (w != 0 || h != 0) ? 0 : -1;
}

// ---------------------------------------------------------------- record OSD

int _hal_update_record_osd(int dev, int enable, int off_x, int off_y, int width, int height, const void *data)
{
    // The calls without a slot number use slot 0; the _main and _sub calls below choose among
    // four.
    return send_osd(dev, VIDIOC_USER_SET_OSD0, enable, off_x, off_y, width, height, data);
}

int hal_update_record_osd_front(int enable, int off_x, int off_y, int width, int height, const void *data)
{
    return _hal_update_record_osd(0, enable, off_x, off_y, width, height, data);
}

int hal_update_record_osd_rear(int enable, int off_x, int off_y, int width, int height, const void *data)
{
    return _hal_update_record_osd(1, enable, off_x, off_y, width, height, data);
}

int hal_update_sub_front(int enable, int off_x, int off_y, int width, int height, const void *data)
{
    return _hal_update_record_osd(2, enable, off_x, off_y, width, height, data);
}

int hal_update_sub_rear(int enable, int off_x, int off_y, int width, int height, const void *data)
{
    return _hal_update_record_osd(3, enable, off_x, off_y, width, height, data);
}

int hal_update_record_osd_front_main(int enable, int num, int off_x, int off_y, int width, int height,
                                     const void *data)
{
    // The public calls take enable before num, send_osd_slot takes num first. Both are int, so the
    // compiler accepts them swapped without a word.
    return send_osd_slot(0, num, enable, off_x, off_y, width, height, data);
}

int hal_update_record_osd_rear_main(int enable, int num, int off_x, int off_y, int width, int height,
                                    const void *data)
{
    return send_osd_slot(1, num, enable, off_x, off_y, width, height, data);
}

int hal_update_record_osd_front_sub(int enable, int num, int off_x, int off_y, int width, int height,
                                    const void *data)
{
    return send_osd_slot(2, num, enable, off_x, off_y, width, height, data);
}

int hal_update_record_osd_rear_sub(int enable, int num, int off_x, int off_y, int width, int height,
                                   const void *data)
{
    return send_osd_slot(3, num, enable, off_x, off_y, width, height, data);
}

// ---------------------------------------------------------------- GPS and G-sensor

uint32_t hal_capture_gps_utc_time(const struct tagHAL_GPS_GPRMC *rmc)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    t.tm_sec = rmc->utc_ss;
    t.tm_min = rmc->utc_mm;
    t.tm_hour = rmc->utc_hh;
    t.tm_mday = rmc->date_dd;
    // struct tm counts months from 0, so January, sent as 1, becomes 0.
    t.tm_mon = rmc->date_mm - 1;
    // struct tm counts years from 1900 and the record has the year within the century: 24 becomes
    // 124, that is 2024.
    t.tm_year = rmc->date_yy + 2000 - 1900;
    // The fix time is UTC: convert it as UTC whatever the process's time zone.
    return (uint32_t)timegm(&t);
}

int hal_transmit_gps_info_to_device_driver(const struct tagHAL_GPS_GPRMC *rmc)
{
    if (!rmc)
        return -1;
    // Tried and not waited for, so the caller is never held up by a hand-over in progress.
    if (pthread_mutex_trylock(&g_mutex_ioctl) != 0)
        return -1;   // another hand-over is running: this fix is skipped
    QV_HAL_TRANS_GPS_INFO info;
    memset(&info, 0, sizeof info);
    // The field is two bits wide and keeps the low two bits of the direction: 6 would arrive as 2.
    info.gps_dir_lati = rmc->latitude_dir & 3u;
    info.gps_dir_longi = rmc->longitude_dir & 3u;
    info.gps_reserved = rmc->receive_ok;
    info.reserved = 0;
    info.gps_speed = rmc->speed;
    info.gps_latitude = rmc->latitude_deg;
    info.gps_longitude = rmc->longitude_deg;
    info.gps_utc_time = hal_capture_gps_utc_time(rmc);
    // The record is a local variable, so it has to be handed to both devices before the function
    // returns.
    send_side_data(VIDIOC_USER_SET_GPS_DATA, &info, sizeof info);
    pthread_mutex_unlock(&g_mutex_ioctl);
    return 0;
}

int hal_gsensor_acc_transmit_to_device_driver(float x, float y, float z)
{
    // Shares the lock with the GPS hand-over, so a sample that arrives during a GPS transfer is
    // dropped with -1.
    if (pthread_mutex_trylock(&g_mutex_ioctl) != 0)
        return -1;
    QV_HAL_TRANS_GSENSOR_ACC acc = {x, y, z};
    send_side_data(VIDIOC_USER_SET_GSENSOR, &acc, sizeof acc);
    pthread_mutex_unlock(&g_mutex_ioctl);
    return 0;
}
