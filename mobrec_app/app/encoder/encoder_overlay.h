/*
 * encoder_overlay.h - the overlay text: once a second one line (product,
 * firmware version, date and time, speed, supply voltage, microphone,
 * channel count) drawn with the built-in font into a 1800 x 30 YUV 4:2:0
 * strip and handed to the front camera's main-stream OSD slot 3, which the
 * capture driver burns into the recorded picture.  The values the recorder
 * does not know itself come from the overlay record (segment 1577,
 * overlay_msg.h); the recorder writes the speed (and, QLT580, the signal
 * strength) back into it.
 *
 * One thread, t_overlay_manager, on a one-second timer on the real-time
 * clock, armed on whole seconds and cancelled when the clock is set (the
 * timer is then armed again, so a clock set moves the line at once).
 */
#ifndef ENCODER_OVERLAY_H
#define ENCODER_OVERLAY_H

#include <poll.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>
#include <time.h>

#include <array>

#include "overlay_msg.h"

#define OVERLAY_STRIP_WIDTH 1800
#define OVERLAY_STRIP_HEIGHT 30
#define OVERLAY_STRIP_LUMA (OVERLAY_STRIP_WIDTH * OVERLAY_STRIP_HEIGHT)                   /* 54,000 */
#define OVERLAY_STRIP_YUV (OVERLAY_STRIP_LUMA + 2 * (OVERLAY_STRIP_LUMA / 4))             /* 81,000 */
#define OVERLAY_STRIP_BUFFER 108000   /* each of the two strip buffers */
#define OVERLAY_TEXT_SIZE 256         /* the line: at most 255 characters */
#define OVERLAY_TIME_TEXT_MIN 18      /* smaller buffers get no time text */
#define OVERLAY_GLYPH_SIZE 16         /* 16 x 16 pixels */
#define OVERLAY_GLYPH_BYTES 32
#define OVERLAY_FONT_FIRST 32
#define OVERLAY_FONT_LAST 95
#define OVERLAY_FONT_SIZE 2048
/* The strip's place in the front picture: x 60, y = picture height - 20. */
#define OVERLAY_STRIP_X 60
#define OVERLAY_STRIP_Y_FROM_BOTTOM 20
#define OVERLAY_OSD_SLOT 3            /* the capture device's OSD request 215 */

/* The built-in font: glyph of code c (32 to 95) at byte (c - 32) x 32, 16
 * rows of two bytes, the most significant bit the leftmost pixel.  The
 * lower-case letters of the text live in the slots of symbols the text
 * never contains (overlay_glyph_code). */
extern const std::array<uint8_t, OVERLAY_FONT_SIZE> overlayfont;

/* The recorder's private state. */
typedef struct QV_OVERLAY_MANAGER {
    pthread_t p_thread;
    int thr_id;                          /* the thread's creation result */
    int fd;                              /* timer descriptor, -1 = none */
    volatile OVERLAY_MSG *shMemoryPtr;   /* the attached record, or null */
} QV_OVERLAY_MANAGER;

/* The user-interface side's fields as the line shows them (zeros when the
 * record is missing). */
typedef struct OVERLAY_FIELDS {
    int32_t model, country, major, minor;
    double voltage;
    int32_t micOn, channel;
} OVERLAY_FIELDS;

/* Start-up: the state, the record (attached, never created), the timer and
 * the thread.  1, 0 when the state cannot be allocated, or the thread
 * creation's error. */
int init_overlay_manager(void);
/* Ends the thread's loop after its current second (nothing calls it). */
void deinit_overlay_manager(void);
/* (Re)arms the one-second timer: first expiry at the next whole second of
 * the real-time clock, cancelled when the clock is set.  0, or -1. */
int reset_timerfd(void);
void *t_overlay_manager(void *arg);

/* Copies a width x height rectangle between two YUV 4:2:0 planar images:
 * luma rows, then height / 2 rows of width / 2 bytes of each chroma plane. */
void yuv420_overlay_image(uint8_t *targetImage, int targetWidth, int targetHeight, const uint8_t *sourceImage,
                          int sourceWidth, int sourceHeight, int sourceLeft, int sourceTop, int width, int height,
                          int targetLeft, int targetTop);
/* A raw accelerometer reading in g: (value - 1024) / 512. */
float get_gsensor_float(int value);
/* The local time "YYYYMMDD-HHhMMmSSs" into pstr (cleared first, the text
 * cut to the buffer); null for a buffer of fewer than 18 bytes. */
char *get_time_string(char *pstr, int strlen);

/* ------------------------------------------------------------ the pieces of one second */

/* The font code a character is drawn with (lower-case letters mapped into
 * their slots), or -1 when the font has no glyph for it. */
int overlay_glyph_code(unsigned char c);
/* The line of this edition, every value clamped to its field's width
 * (version digits 0-9, minor and speed 0-999, voltage 0.0-99.9).  Returns
 * the length written (always below size). */
int overlay_format_line(char *buf, size_t size, const OVERLAY_FIELDS *f, const char *time_text, int gps_fixed,
                        int speed);
/* Luma 0, both chroma planes 128 (OVERLAY_STRIP_YUV bytes). */
void overlay_clear_strip(uint8_t *strip);
/* Draws the text from its first character, 16 pixels a character, into
 * rows 0-15 of the strip; stops at the strip's width; a character without a
 * glyph draws nothing.  Returns the characters that fit. */
int overlay_draw_text(uint8_t *strip, const char *text);

/* One second's work after the timer (or its replacement) has fired: the
 * record updated, the line built, drawn and handed to the front camera.
 * `draw` and `out` are strip buffers (OVERLAY_STRIP_BUFFER bytes), `text` at
 * least OVERLAY_TEXT_SIZE.  Returns 1 when the strip went to the camera. */
int overlay_render_second(uint8_t *draw, uint8_t *out, char *text);
/* Waits for the next second: on the timer (a failed read, the clock was
 * set, re-arms it), or without one until the next whole second, trying to
 * make the timer again.  Every wait is bounded. */
void overlay_wait_second(void);

/* ------------------------------------------------------------ tests */

/* The clock and timer calls of the module (the board's by default). */
typedef struct OVERLAY_TIMER_OPS {
    int (*clock_gettime)(clockid_t clock, struct timespec *ts);
    int (*timerfd_create)(int clock, int flags);
    int (*timerfd_settime)(int fd, int flags, const struct itimerspec *value, struct itimerspec *old_value);
    int (*poll)(struct pollfd *fds, nfds_t nfds, int timeout_ms);
    ssize_t (*read)(int fd, void *buf, size_t count);
    int (*close)(int fd);
    int (*nanosleep)(const struct timespec *req, struct timespec *rem);
} OVERLAY_TIMER_OPS;
/* Replaces the clock and timer calls; null restores the board's. */
void overlay_set_timer_ops(const OVERLAY_TIMER_OPS *ops);
/* The state (null before init_overlay_manager or overlay_open_for_test). */
QV_OVERLAY_MANAGER *overlay_manager(void);
/* The state as init_overlay_manager makes it, without the thread. */
int overlay_open_for_test(void);
/* Frees the state (closing the timer, detaching the record). */
void overlay_close_for_test(void);

#endif /* ENCODER_OVERLAY_H */
