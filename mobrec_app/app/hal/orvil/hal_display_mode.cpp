// hal_display_mode - the display-mode request: the layout with the fixed
// picture-in-picture window.
#include "hal_display.h"
#include "hal_display_internal.h"

using namespace orvil_display;

int hal_display_change_mode(int displaymode, int change_mode)
{
    (void)displaymode;
    set_layout(change_mode, QV_MUX_CH_REAR);
    set_pip(HAL_DISPLAY_PIP_X, HAL_DISPLAY_PIP_Y, HAL_DISPLAY_PIP_W, HAL_DISPLAY_PIP_H);
    return sent(send_layout(__func__), 0);
}
