// Live display operations of the hardware layer: all empty; nothing calls them.
#include "hal_live_display.h"

int hal_live_display_init(void) { return 0; }
int hal_live_display_close(void) { return 0; }
int hal_live_display_clear(void) { return 0; }
int hal_live_display_start_channel(int) { return 0; }
int hal_live_display_stop_channel(int) { return 0; }
int hal_live_display_command(int) { return 0; }
int hal_live_display_screen_on(void) { return 0; }
int hal_live_display_screen_off(void) { return 0; }
