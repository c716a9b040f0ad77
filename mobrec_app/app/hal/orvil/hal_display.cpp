// hal_display - the display half of the capture hardware layer: the display
// multiplexer's layout, source, outputs, sizes, rotation, zoom and output
// pause; the framebuffer's colour key and alpha blending; the LCD/TV switch;
// stills copied through the multiplexer into its mapped area.
//
// Requests go as they are, results unchecked, except where a message is
// printed.  A request to a closed multiplexer or framebuffer (descriptor not
// above 0) is never sent: it is refused with a message and the function
// returns -1.
#include "hal_display.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "board.h"
#include "hal_display_internal.h"
#include "rsc.h"
#include "v4l2.h"

namespace orvil_display {

// Turns display and still-picture calls into small request records and sends them to the
// multiplexer, the framebuffer or a capture device. mux_request and fb_request check the
// descriptor first; an unsent request comes back as kRefused, which callers turn into -1 or a null
// pointer, apart from any error of the driver. The layout is kept in s_mux_disp, edited by
// set_layout and set_pip, and takes effect when send_layout hands it over. Stills follow a fixed
// order: rectangles, capture or copy request, then polling until the channel's bit is reported.
const char *src_name() { return "hal_capture.c"; }

mux_disp_t s_mux_disp;                       // the layout, kept between calls

}  // namespace orvil_display

using namespace orvil_display;

namespace {

std::atomic<int> s_display_status{DISPLAY_MODE_NONE};
// Start time of the latest still, 0 before the first one; hal_snapshot_set_time can overwrite it.
std::atomic<time_t> s_snapshot_time{0};
void (*s_sleep_hook)(int ms) = nullptr;

void sleep_ms(int ms) { hal_display_sleep_ms(ms); }

}  // namespace

namespace orvil_display {

// A request on the multiplexer: its result, or kRefused (not sent, message
// printed) when the multiplexer is not open.
int mux_request(const char *func, unsigned long request, void *arg)
{
    if (g_mux_fd <= 0) {
        printf("[%s:%s] not opened mux fd\n", src_name(), func);
        return kRefused;
    }
    // The driver's result is passed through for callers that test for failure. kRefused is
    // negative as well, so a plain r < 0 test also catches an unsent request.
    return board_ioctl(g_mux_fd, request, arg);
}

// The request gets the address of this function's own copy, so an answer written there is lost.
// Requests that read a value call mux_request with their own variable.
int mux_int(const char *func, unsigned long request, int value) { return mux_request(func, request, &value); }

// Position and size are cut to 16 bits, so they must lie within 0 to 65535.
int mux_size(const char *func, unsigned long request, int x, int y, int w, int h)
{
    display_size_t s;
    s.x = (uint16_t)x;
    s.y = (uint16_t)y;
    s.width = (uint16_t)w;
    s.height = (uint16_t)h;
    return mux_request(func, request, &s);
}

// The word in missing serves the message alone; the descriptor tested is device 0's fb_fd0 in each
// case.
int fb_request(const char *func, const char *missing, unsigned long request, void *arg)
{
    if (g_dev[0].fb_fd0 <= 0) {
        printf("[%s:%s] not opened %s fd\n", src_name(), func, missing);
        return kRefused;
    }
    return board_ioctl(g_dev[0].fb_fd0, request, arg);
}

// The layout table: FULL/PIP and the two channels; rear is the rear camera's
// channel id.  Other values leave the layout as it is.
void set_layout(int change_mode, int rear)
{
    // Even values choose PIP and odd ones FULL; 0 and 1 put the front camera in the large picture,
    // 2 and 3 the rear one. With change_mode 2 and rear 3 the result is PIP with full_ch 3 and the
    // front camera in the small picture. FULL fills in pip_ch too.
    switch (change_mode) {
    case 0:
        s_mux_disp.mode = MUX_DISP_MODE_PIP, s_mux_disp.full_ch = QV_MUX_CH_FRONT, s_mux_disp.pip_ch = (uint8_t)rear;
        break;
    case 1:
        s_mux_disp.mode = MUX_DISP_MODE_FULL, s_mux_disp.full_ch = QV_MUX_CH_FRONT, s_mux_disp.pip_ch = (uint8_t)rear;
        break;
    case 2:
        s_mux_disp.mode = MUX_DISP_MODE_PIP, s_mux_disp.full_ch = (uint8_t)rear, s_mux_disp.pip_ch = QV_MUX_CH_FRONT;
        break;
    case 3:
        s_mux_disp.mode = MUX_DISP_MODE_FULL, s_mux_disp.full_ch = (uint8_t)rear, s_mux_disp.pip_ch = QV_MUX_CH_FRONT;
        break;
    default:
        break;
    }
}

// The rear camera's channel id where the sensor type decides it.
int rear_channel_by_sensor()
{
    // Any sensor type other than TVP5150 gives channel 3, and so does a type that was never set,
    // since that reads as 0.
    return __hal_capture_get_rear_sensortype() == HAL_DEV_CAMERA_TVP5150 ? QV_MUX_CH_REAR : 3;
}

// Changes the kept layout in memory; the multiplexer learns of it with the next send_layout.
void set_pip(uint32_t x, uint32_t y, uint32_t w, uint32_t h)
{
    s_mux_disp.pip_x = x;
    s_mux_disp.pip_y = y;
    s_mux_disp.pip_width = w;
    s_mux_disp.pip_height = h;
}

int send_layout(const char *func)
{
    // Sent as a copy, so nothing the request writes back can alter the kept layout.
    mux_disp_t d = s_mux_disp;
    return mux_request(func, IOCTL_SET_MUX_DISP, &d);
}

}  // namespace orvil_display

namespace {

int zoom(const char *func, int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2)
{
    // Both rectangles travel in one request, the first set of arguments in front; the order
    // matters to the receiver.
    HAL_RECT r[2];
    r[0] = HAL_RECT{(uint16_t)x1, (uint16_t)y1, (uint16_t)w1, (uint16_t)h1};
    r[1] = HAL_RECT{(uint16_t)x2, (uint16_t)y2, (uint16_t)w2, (uint16_t)h2};
    return mux_request(func, IOCTL_SET_MUX_ZOOM, r);
}

// ---- stills

bool valid_device(int dev) { return dev >= 0 && dev < HAL_CAPTURE_DEVICES; }

// One JPEG frame from a capture device: the request's result (-1 when the
// device is closed).
int jpeg_capture(int dev)
{
    if (!valid_device(dev) || g_dev[dev].fd <= 0)
        return -1;
    int one = 1;
    return board_ioctl(g_dev[dev].fd, VIDIOC_USER_JPEG_CAPTURE, &one);
}

// Polls a ready word up to `tries` times, `gap_ms` apart, until the
// multiplexer returns the expected mask.  The word is set to the expected
// mask before every poll (the request reads it in and writes the answer back).
bool poll_ready(const char *func, unsigned long request, int expected, int tries, int gap_ms)
{
    // There is no wait before the first poll, so 11 tries at 10 ms wait 100 ms in all, and 11
    // tries at 500 ms wait 5 seconds.
    for (int i = 0; i < tries; i++) {
        if (i > 0)
            sleep_ms(gap_ms);
        int word = expected;
        // A closed multiplexer ends the polling at once, as more tries could not succeed.
        if (mux_request(func, request, &word) == kRefused)
            return false;
        if (word == expected)
            return true;
    }
    return false;
}

// Sends the two rectangles of a still. A null pointer sends two all-zero rectangles; any other
// pointer must lead to two readable entries, not one.
int set_geometry(const char *func, const HAL_RECT *rects)
{
    HAL_RECT r[2];
    if (rects) {
        r[0] = rects[0];
        r[1] = rects[1];
    } else {
        memset(r, 0, sizeof r);
    }
    return mux_request(func, IOCTL_SET_MUX_JPEG_SNAP_RECT, r);
}

}  // namespace

// ------------------------------------------------------------------ state

void hal_display_reset_state(void)
{
    // Clears this side's memory and sends nothing, so the multiplexer keeps the layout and outputs
    // it has.
    s_display_status = DISPLAY_MODE_NONE;
    memset(&s_mux_disp, 0, sizeof s_mux_disp);
    s_snapshot_time = 0;
    s_sleep_hook = nullptr;
}

void hal_display_set_sleep_hook(void (*hook)(int ms)) { s_sleep_hook = hook; }

void hal_display_sleep_ms(int ms)
{
    if (s_sleep_hook) {
        s_sleep_hook(ms);
        return;
    }
    board_usleep((useconds_t)ms * 1000);
}

time_t hal_snapshot_get_time(void) { return s_snapshot_time; }

void hal_snapshot_set_time(time_t when) { s_snapshot_time = when; }

// ------------------------------------------------------------------ multiplexer control

int hal_display_select_mode(int select_mode)
{
    // Just 1 selects the decoder; any other value selects the live picture. Success is 1 here, not
    // 0 as in most of the calls below.
    int r = mux_request(__func__, select_mode == 1 ? IOCTL_SET_MUX_DEC : IOCTL_SET_MUX_LIVE, nullptr);
    return sent(r, 1);
}

int hal_display_set_display_size(int displaymode, int change_mode, display_size_t size)
{
    // The layout is changed before displaymode is looked at. With a displaymode other than 0
    // nothing is sent now, but the change stays and goes out with the next layout request.
    set_layout(change_mode, rear_channel_by_sensor());
    if (displaymode != 0)
        return 0;
    // Places the small picture in the lower right quarter, the width taken from the front
    // sub-stream's source and the height from size. A source width of 720 and a height of 480 give
    // position (360, 240) and size 360x240.
    uint32_t half_w = (uint32_t)hal_capture_get_enc_temp_param()->enc_info[2].src.w / 2;
    uint32_t half_h = (uint32_t)size.height / 2;
    set_pip(half_w, half_h, half_w, half_h);
    if (send_layout(__func__) == kRefused)
        return -1;
    // The full-picture size follows the layout; by now the multiplexer is known to be open.
    mux_request(__func__, IOCTL_SET_MUX_DISP_FULL, &size);
    return 0;
}

int hal_display_change_mode_for_test(int displaymode, int change_mode, int width, int height)
{
    set_layout(change_mode, rear_channel_by_sensor());
    if (displaymode != 0) {
        bool pal = hal_capture_get_enc_temp_param()->enc_info[0].isPal == 1;
        // Half of the 576 PAL or 480 NTSC lines. With 360 as half of 720, the small picture fills
        // the lower right quarter of the TV picture.
        uint32_t h = pal ? 288 : 240;
        set_pip(360, h, 360, h);
        if (send_layout(__func__) == kRefused)
            return -1;
        // Other non-zero display modes send the layout alone and leave the full-picture size as it
        // was.
        if (displaymode == 1)
            mux_size(__func__, IOCTL_SET_MUX_DISP_FULL, 0, 0, 720, pal ? 576 : 480);
        return 0;
    }
    // The same quarter rule on the caller's size: 480x272 puts a 240x136 picture at (240, 136).
    set_pip((uint32_t)width / 2, (uint32_t)height / 2, (uint32_t)width / 2, (uint32_t)height / 2);
    if (send_layout(__func__) == kRefused)
        return -1;
    mux_size(__func__, IOCTL_SET_MUX_DISP_FULL, 0, 0, width, height);
    return 0;
}

int hal_display_enable_mux(int mode)
{
    return sent(mux_int(__func__, IOCTL_SET_MUX_DISP_ONOFF, mode), 0);
}

int hal_display_Lcd_onoff(int onoff)
{
    return sent(mux_int(__func__, IOCTL_SET_MUX_LCD_ONOFF, onoff), 0);
}

int hal_display_decoder_sync_fps(int fps)
{
    return sent(mux_int(__func__, IOCTL_SET_MUX_FPS, fps), 1);
}

int hal_display_mux_set_lcd_res(int width, int height)
{
    return sent(mux_size(__func__, IOCTL_SET_MUX_LCD_RES, 0, 0, width, height), 0);
}

int hal_display_mux_set_cvbs_res(int isPal)
{
    // Just the value 1 means PAL; any other value, including other non-zero ones, gives 720x480.
    bool pal = isPal == 1;
    printf(">>>>>[%s:%d] CVBS :%s\n", src_name(), __LINE__, pal ? "PAL" : "NTSC");
    return sent(mux_size(__func__, IOCTL_SET_MUX_CVBS_RES, 0, 0, 720, pal ? 576 : 480), 0);
}

int hal_display_mux_rotate(int rotate)
{
    return sent(mux_int(__func__, IOCTL_SET_MUX_ROTATE, rotate), 0);
}

int hal_zoom_on(void)
{
    // The first rectangle is centred in 480x272: (480 - 412) / 2 = 34 and (272 - 234) / 2 = 19.
    // The second covers the whole 480x272.
    return sent(zoom(__func__, 34, 19, 412, 234, 0, 0, 480, 272), 0);
}

// Switching off has no request of its own: it is the zoom request with both rectangles zero.
int hal_zoom_off(void) { return sent(zoom(__func__, 0, 0, 0, 0, 0, 0, 0, 0), 0); }

int hal_zoom_inout_mode(int x1, int y1, int w1, int h1, int x2, int y2, int w2, int h2)
{
    return sent(zoom(__func__, x1, y1, w1, h1, x2, y2, w2, h2), 0);
}

int hal_display_onoff_display(int change_onff)
{
    int status = s_display_status;
    int r = 0;
    switch (change_onff) {
    case DISPLAY_MODE_CVBS_ON:
        // Asking for the output that is already set prints a message, sends nothing and returns 0.
        if (status == DISPLAY_MODE_CVBS_ON) {
            printf(">>>>>>>>>>>> alreday set : DISPLAY_MODE_CVBS_ON <<<<<<<<<\n");
            break;
        }
        // The LCD call with 0 comes first, then CVBS is switched on, and the multiplexer is told
        // last. The LCD case mirrors this: CVBS off, LCD call with 1, multiplexer.
        rsc_set_lcd_ch0(&g_dev[0], 0);
        __rsc_on_cvbs(&g_dev[0]);
        r = mux_int(__func__, IOCTL_SET_MUX_CVBS_ONOFF, 1);
        break;
    case DISPLAY_MODE_OUT2_ON:
        // Neither touches the LCD and CVBS set-up nor checks the status, so the request goes out
        // on each call.
        r = mux_int(__func__, IOCTL_SET_MUX_OUT2_ONOFF, 1);
        break;
    case DISPLAY_MODE_LCD_ON:
        if (status == DISPLAY_MODE_LCD_ON) {
            printf(">>>>>>>>>>>> alreday set : DISPLAY_MODE_LCD_ON <<<<<<<<<\n");
            break;
        }
        __rsc_off_cvbs(&g_dev[0]);
        rsc_set_lcd_ch0(&g_dev[0], 1);
        r = mux_int(__func__, IOCTL_SET_MUX_LCD_ONOFF, 1);
        break;
    default:
        break;
    }
    // One value is kept for all outputs. After DISPLAY_MODE_OUT2_ON it equals neither of the other
    // two, so the next CVBS or LCD request is carried out in full.
    s_display_status = change_onff;
    return sent(r, 0);
}

int hal_display_get_mode(void) { return s_display_status; }

int hal_display_Test(int change_onff)
{
    rsc_set_lcd_ch0(&g_dev[0], change_onff != 0);
    return 0;
}

// ------------------------------------------------------------------ motion parameters

int hal_capture_motion_set_param(motion_ioctl_param_t *param)
{
    if (!param)
        return -1;
    // The caller's own structure is handed over, not a copy, so it must stay valid during the
    // call.
    return sent(mux_request(__func__, IOCTL_SET_MUX_MOTION_PARAM, param), 0);
}

int hal_capture_motion_set_ctrl(motion_ioctl_default_t *ctrl)
{
    if (!ctrl)
        return -1;
    return sent(mux_request(__func__, IOCTL_SET_MUX_MOTION_CTRL, ctrl), 0);
}

int hal_capture_motion_get_md(void)
{
    // Remains 0 if the request writes nothing; -1 is returned when the multiplexer is closed.
    int md = 0;
    if (mux_request(__func__, IOCTL_GET_MUX_MOTION_MD, &md) == kRefused)
        return -1;
    return md;
}

// ------------------------------------------------------------------ framebuffer blending

int hal_display_alphablend_set_level(int level)
{
    return sent(fb_request(__func__, "fb_fd0", QV_FB_ALPHA_LEVEL, &level), 0);
}

int hal_display_alphablend_set_onoff(int onoff)
{
    return sent(fb_request(__func__, "fb_fd0", QV_FB_ALPHA_ONOFF, &onoff), 0);
}

int hal_display_alphablend_set_colorkey(int red, int green, int blue)
{
    // The components go in the order red, green, blue, each as a full int without a range check.
    QV_color key = {red, green, blue};
    return sent(fb_request(__func__, "mux", QV_FB_SET_COLORKEY, &key), 0);
}

// ------------------------------------------------------------------ stills through the multiplexer

int _hal_sub_stream_mux_scale_capture(int channel, const HAL_RECT rects[2])
{
    (void)channel;
    // Sets the rectangles and takes no picture; the channel argument plays no part.
    return sent(set_geometry(__func__, rects), 0);
}

// Takes one still and returns a pointer into the shared snapshot area, or null on failure. The
// caller must not free it, and should use or copy the data before the next capture into the same
// half.
unsigned char *hal_sub_stream_mux_capture(int channel, const HAL_RECT rects[2])
{
    if (!valid_device(channel))
        return nullptr;
    if (set_geometry(__func__, rects) == kRefused)
        return nullptr;
    if (jpeg_capture(channel) < 0) {
        printf("[%s:%d] IOCTL VIDIOC_USER_JPEG_CAPTURE ERROR!!!!! : %d channel\n", src_name(), __LINE__, channel);
        return nullptr;
    }
    // Each channel has its own bit in the ready word: channel 2 waits for 1 << 2 = 4.
    if (!poll_ready(__func__, IOCTL_GET_MUX_JPEG_READY, 1 << channel, 11, 10)) {
        printf("[%s:%d] 1.capture failed for snapshot\n", src_name(), __LINE__);
        return nullptr;
    }
    unsigned char *area = __atomic_load_n(&psnapshot_buf, __ATOMIC_ACQUIRE);
    // The area holds two buffers, chosen by parity: channels 0 and 2 use the first, 1 and 3 the
    // second, QV_MUX_BUFFER_SIZE further on. Null is returned while no area is set.
    return area ? area + (size_t)(channel % 2) * QV_MUX_BUFFER_SIZE : nullptr;
}

int hal_snapshot_mux_capture_forwifi_eachchannel(int dev, const HAL_RECT *first, const HAL_RECT *second)
{
    s_snapshot_time = board_time(nullptr);
    if (!valid_device(dev))
        return -1;
    if (set_geometry(__func__, dev == 0 || dev == 2 ? first : second) == kRefused)
        return -1;
    int r = jpeg_capture(dev);
    if (r < 0) {
        printf("[%s:%d] IOCTL VIDIOC_USER_JPEG_CAPTURE ERROR!! : %d capture_idx\n", src_name(), __LINE__, dev);
        return r;
    }
    if (!poll_ready(__func__, IOCTL_GET_MUX_JPEG_READY, 1 << dev, 12, 10)) {
        printf("[%s:%d] 2.capture failed for snapshot\n", src_name(), __LINE__);
        return -1;
    }
    return r;
}

int hal_snapshot_mux_capture_forwifi(int max_camera_channel, const HAL_RECT *first, const HAL_RECT *second)
{
    s_snapshot_time = board_time(nullptr);
    if (max_camera_channel <= 0)
        return 1;
    int r = 1;
    for (int ch = 2; ch <= max_camera_channel + 1 && ch < HAL_CAPTURE_DEVICES; ch++) {
        if (set_geometry(__func__, ch == 2 ? first : second) == kRefused)
            return -1;
        r = jpeg_capture(ch);
        if (r < 0) {
            printf("[%s:%d] IOCTL VIDIOC_USER_JPEG_CAPTURE ERROR!! : %d channel\n", src_name(), __LINE__, ch);
            continue;
        }
        if (!poll_ready(__func__, IOCTL_GET_MUX_JPEG_READY, 1 << ch, 11, 10))
            printf("[%s:%d] 2.capture failed for snapshot\n", src_name(), __LINE__);
    }
    return r;
}

int hal_snapshot_mux_capture(int snapshot, int max_camera_channel, const HAL_RECT *first, const HAL_RECT *second)
{
    s_snapshot_time = board_time(nullptr);
    if (max_camera_channel < 1)
        return 1;
    int r = 1;
    for (int i = 0; i < max_camera_channel && i < HAL_CAPTURE_DEVICES; i++) {
        if (set_geometry(__func__, i == 0 ? first : second) == kRefused)
            return -1;
        unsigned long poll_request;
        if (snapshot == 1) {
            r = jpeg_capture(i);
            poll_request = IOCTL_GET_MUX_JPEG_READY;
        } else {
            r = mux_int(__func__, IOCTL_SET_MUX_JPEG_COPY, i);
            poll_request = IOCTL_GET_MUX_JPEG_COPY;
        }
        if (r < 0) {
            printf("[%s:%d] IOCTL VIDIOC_USER_JPEG_CAPTURE ERROR!! : %d channel\n", src_name(), __LINE__, i);
            continue;
        }
        if (!poll_ready(__func__, poll_request, 1 << i, 11, 500))
            printf("[%s:%d] 2.capture failed for snapshot\n", src_name(), __LINE__);
    }
    return r;
}

int hal_snapshot_set_mux_jpeg(int ch, int width, int height)
{
    // The request is given four units, of which the first is filled; the rest go out as zeros.
    mux_frame_unit_t units[4];
    memset(units, 0, sizeof units);
    units[0].ch = ch;
    units[0].width = (uint32_t)width;
    units[0].height = (uint32_t)height;
    int r = mux_request(__func__, IOCTL_SET_MUX_JPEG, units);
    if (r == kRefused)
        return -1;
    if (r < 0)
        printf("[%s:%d] >>>>> IOCTL FAIL!!!\n", src_name(), __LINE__);
    else
        printf("[%s:%d] >>>>> IOCTL SUCCESS!!!, %dx%d\n", src_name(), __LINE__, width, height);
    // 1 means that the request was sent; whether the driver took it shows just in the message
    // above.
    return 1;
}

int hal_snapshot_preview_stop(int channel)
{
    (void)channel;
    // Stop sends 0 and start sends 1 under the same pause request, so the value reads as output
    // running, not as paused.
    return sent(mux_int(__func__, IOCTL_SET_MUX_OUTPUT_PAUSE, 0), 1);
}

int hal_snapshot_preview_start(int channel)
{
    (void)channel;
    return sent(mux_int(__func__, IOCTL_SET_MUX_OUTPUT_PAUSE, 1), 1);
}
