// rsc - the LCD path and the composite TV encoder of capture device 0.
#include "rsc.h"

#include <linux/fb.h>

#include <cstdio>
#include <cstring>

#include "board.h"

namespace {

// Set by rsc_init_cvbs before it sends a request, so it holds the asked-for standard even when
// that set-up fails. __rsc_on_cvbs and __rsc_off_cvbs read it to use the same standard again;
// before the first set-up they get NTSC.
int s_ispal = 0;   // the TV standard of the last set-up: 1 PAL, otherwise NTSC

const char *src_name() { return "rsc.c"; }

// A framebuffer that is not open gives -1 just as a failed request does, so callers need a single
// < 0 test for both.
int fb_request(CameraDevice *dev, unsigned long request, void *arg)
{
    if (dev->fb_fd0 < 0)
        return -1;
    return board_ioctl(dev->fb_fd0, request, arg);
}

int composite_request(CameraDevice *dev, unsigned long request, void *arg)
{
    if (dev->composite_fd < 0)
        return -1;
    return board_ioctl(dev->composite_fd, request, arg);
}

}  // namespace

void rsc_init_lcd(CameraDevice *dev, unsigned view_mode)
{
    (void)view_mode;
    struct fb_fix_screeninfo fix;
    struct fb_var_screeninfo var;
    // With the framebuffer closed the two queries leave these records untouched; clearing them
    // first makes the preview and overlay size 0 x 0 then, not leftover stack data.
    memset(&fix, 0, sizeof fix);
    memset(&var, 0, sizeof var);
    fb_request(dev, QV_FBIOGET_FSCREENINFO, &fix);
    fb_request(dev, QV_FBIOGET_VSCREENINFO, &var);
    dev->preview_width = (int)var.xres;
    dev->preview_height = (int)var.yres;
    printf("[%s:%d] LCD resolution[w:%d, h:%d]\n", src_name(), __LINE__, dev->preview_width, dev->preview_height);
    dev->overlay_config.sx = 0;
    dev->overlay_config.sy = 0;
    dev->overlay_config.width = var.xres;
    dev->overlay_config.height = var.yres;
    // The overlay takes the capture format's pixel format, so vid_fmt has to be filled in before
    // this call.
    dev->overlay_config.format = dev->vid_fmt.fmt.pix.pixelformat;
    if (dev->overlay_fd >= 0)
        board_ioctl(dev->overlay_fd, OVERLAY_SET_CONFIGURE, &dev->overlay_config);
}

int rsc_init_cvbs(CameraDevice *dev, unsigned view_mode, int ispal)
{
    (void)view_mode;
    s_ispal = ispal;
    // Just the value 1 selects PAL; 2, for instance, gives NTSC with 480 lines.
    bool pal = ispal == 1;
    printf("[%s:%d] CVBS init mode : %d\n", src_name(), __LINE__, ispal);

    // Frame, crop and image below share this height: 720 x 576 for PAL, 720 x 480 for NTSC.
    uint32_t height = pal ? 576 : 480;
    tcc_lcdc_image_update_extend img;
    memset(&img, 0, sizeof img);
    img.Lcdc_layer = 2;
    img.enable = 1;
    img.offset_x = 0;
    img.offset_y = 0;
    img.Frame_width = 720;
    img.Frame_height = height;
    img.crop_top = 0;
    img.crop_left = 0;
    img.crop_right = 720;
    img.crop_bottom = (int32_t)height;
    img.Image_width = 720;
    img.Image_height = height;
    img.fmt = 24;
    if (composite_request(dev, TCC_COMPOSITE_IOCTL_UPDATE, &img) < 0) {
        printf("can't start composite mode");
        return -1;
    }
    printf(">>>>>>>>>>>>>>>>>>>>>>>>> composite value : 0x%x\n", pal ? 1 : 0);

    TCC_COMPOSITE_START_TYPE start = {COMPOSITE_LCDC_1, (uint8_t)(pal ? COMPOSITE_PAL_M : COMPOSITE_NTST_M)};
    int output = 2;
    // The || stops at the first failure, so the LCD controller is switched to composite (2) only
    // after the encoder has accepted the start.
    if (composite_request(dev, TCC_COMPOSITE_IOCTL_START, &start) < 0 ||
        fb_request(dev, TCC_LCDC_SET_OUTPUT, &output) < 0) {
        printf("can't start composite mode");
        return -1;
    }
    return 0;
}

// Starts the encoder in the remembered standard without sending the image record, which only
// rsc_init_cvbs does.
int __rsc_on_cvbs(CameraDevice *dev)
{
    printf("[%s:%d] mode : %d\n", src_name(), __LINE__, s_ispal);
    TCC_COMPOSITE_START_TYPE start = {COMPOSITE_LCDC_1, (uint8_t)(s_ispal == 1 ? COMPOSITE_PAL_M : COMPOSITE_NTST_M)};
    int output = 2;
    int vsync = 2;
    if (composite_request(dev, TCC_COMPOSITE_IOCTL_START, &start) < 0 ||
        fb_request(dev, TCC_LCDC_SET_OUTPUT, &output) < 0 || fb_request(dev, TCC_LCDC_VSYNC_ON, &vsync) < 0) {
        printf("can't start composite mode");
        return -1;
    }
    return 0;
}

int __rsc_off_cvbs(CameraDevice *dev)
{
    printf("[%s:%d] mode : %d\n", src_name(), __LINE__, s_ispal);
    TCC_COMPOSITE_START_TYPE end = {COMPOSITE_LCDC_0, (uint8_t)(s_ispal == 1 ? COMPOSITE_PAL_M : COMPOSITE_NTST_M)};
    // The encoder is ended before the output goes back to the LCD (0); if ending fails, output and
    // vsync stay as they were.
    if (composite_request(dev, TCC_COMPOSITE_IOCTL_END, &end) < 0) {
        printf("can't end composite mode");
        return -1;
    }
    int output = 0;
    int vsync = 0;
    if (fb_request(dev, TCC_LCDC_SET_OUTPUT, &output) < 0 || fb_request(dev, TCC_LCDC_VSYNC_OFF, &vsync) < 0) {
        printf("can't start composite mode");
        return -1;
    }
    return 0;
}

// Switching on also disables the overlay that rsc_init_lcd configured, and switching off does not
// bring it back.
void rsc_set_lcd_ch0(CameraDevice *dev, unsigned on)
{
    if (dev->fb_fd0 < 0)
        return;
    // The same 0 goes with both vsync requests; the request code tells on from off.
    int vsync = 0;
    if (on) {
        if (dev->overlay_fd >= 0)
            board_ioctl(dev->overlay_fd, OVERLAY_SET_DISABLE, nullptr);
        board_ioctl(dev->fb_fd0, TCC_LCD_ON, nullptr);
        board_ioctl(dev->fb_fd0, TCC_LCDC_VSYNC_ON, &vsync);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> [%s:%d] LCD vsync on\n", src_name(), __LINE__);
    } else {
        board_ioctl(dev->fb_fd0, TCC_LCD_OFF, nullptr);
        board_ioctl(dev->fb_fd0, TCC_LCDC_VSYNC_OFF, &vsync);
        printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> [%s:%d] LCD vsync off\n", src_name(), __LINE__);
    }
}
