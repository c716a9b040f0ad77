/* hal_live_display.h - live display operations; they do nothing. */
#ifndef HAL_LIVE_DISPLAY_H
#define HAL_LIVE_DISPLAY_H

#ifdef __cplusplus
extern "C" {
#endif

/* Declares live display calls whose bodies ignore their arguments and return 0, so a result of 0
   says nothing about the state of the display. */
int hal_live_display_init(void);
int hal_live_display_close(void);
int hal_live_display_clear(void);
int hal_live_display_start_channel(int channel);
int hal_live_display_stop_channel(int channel);
int hal_live_display_command(int command);
int hal_live_display_screen_on(void);
int hal_live_display_screen_off(void);

#ifdef __cplusplus
}
#endif

#endif
