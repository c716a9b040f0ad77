// The bring-up tool's display-mode request: the layout (512) with its
// picture-in-picture window sized from the output, then the full-screen
// window (513).
#include <cstdio>

#include "hal_capture.h"
#include "hal_display.h"
#include "hal_display_internal.h"

using namespace orvil_display;

int hal_display_change_mode(int displaymode, int change_mode)
{
    set_layout(change_mode, rear_channel_by_sensor());
    if (displaymode == 0) {
        int w = g_dev[0].preview_width, h = g_dev[0].preview_height;
        uint32_t x = (uint32_t)(w / 2), y = (uint32_t)((h - 50) / 2);
        set_pip(x, y, x, y);
        printf("############################### PIP=> x:%d, y:%d, w:%d, h:%d\n", (int)x, (int)y, (int)x, (int)y);
        if (send_layout(__func__) == kRefused)
            return 0;
        mux_size(__func__, IOCTL_SET_MUX_DISP_FULL, 0, 0, w, h - 50);
        return 0;
    }
    if (displaymode == 1) {
        bool pal = hal_capture_get_enc_temp_param()->enc_info[0].isPal == 1;
        uint32_t ph = pal ? 288 : 240;
        set_pip(360, ph, 360, ph);
        if (send_layout(__func__) == kRefused)
            return 0;
        mux_size(__func__, IOCTL_SET_MUX_DISP_FULL, 0, 0, 720, pal ? 576 : 480);
        return 0;
    }
    send_layout(__func__);
    return 0;
}
