/*
 * qv_mux_drv.h - the display multiplexer module's shared state, between its
 * device interface (qv_mux_main.c) and its frame ring and composition
 * (qv_mux_disp.c).
 */
#ifndef QV_MUX_DRV_H
#define QV_MUX_DRV_H

#include <linux/types.h>
#include <linux/atomic.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>

#include "qv_mux.h"

#define MUX_VERSION_BANNER "### QV MUX Driver Ver 2.4.2 2014-03-24 ###\n"
#define MUX_ERR "QV_MUX[Err] : "

#define MUX_RING_SLOTS 6            /* frame sets of the frame ring */
#define MUX_RING_PENDING_MAX 3      /* pending sets before the oldest is dropped */
#define MUX_DISP_BUFFERS 6          /* display buffers (display ring entries) */
#define MUX_DISP_BUFFER_SIZE 622080 /* one 720 x 576 planar YUV 4:2:0 picture */
#define MUX_SNAP_MAX_W 1920
#define MUX_SNAP_MAX_H 1080

#define MUX_SOURCE_LIVE 0
#define MUX_SOURCE_DECODER 1

struct mux_size {
    int width;
    int height;
};

/* A rectangle with its own switch (FULL source crop, FULL window). */
struct mux_window {
    int enable;
    u16 x, y, w, h;
};

struct mux_rect {
    u16 x, y, w, h;
};

/* ---- module parameters */
extern int lcd_width, lcd_height, cvbs_gui;

/* ---- the shared state (initial values: mux_state_defaults) */
extern mux_disp_t mux_disp;                 /* what is shown */
extern atomic_t mux_output_enable;          /* frames are queued, composed, shown only while non-zero */
extern int mux_source;                      /* MUX_SOURCE_* */
extern int mux_frame_rate;                  /* pictures a second on the display */
extern int mux_rotation;                    /* 0..3: 0, 90, 180, 270 degrees (LCD only) */
extern int mux_flip_mode;                   /* 2D-engine flip selector 0..3 */
extern struct mux_size lcd, tv;             /* composition sizes */
extern u8 lcd_on, tv_on;
extern u8 lcd_path, tv_path;                /* 0: display 0 / mixer 0, 1: display 1 / mixer 1 */
extern u8 lcd_format, tv_format;            /* read-DMA image format of the video */
extern struct mux_window full_crop, full_window;
extern struct mux_rect jpeg_snap_in, jpeg_snap_out, gui_rect;
extern atomic_t gui_rotate_request;
extern atomic_t fb_refresh_once, fb_refresh_continuous;
extern atomic_t jpeg_ready_mask, jpeg_pending_mask, jpeg_request_mask;
extern atomic_t motion_ready[QV_MUX_CHANNELS];   /* channels 1 and 2 */
extern atomic_t lane_ready;
extern atomic_t redraw_mask;
extern u32 mux_buffer_table[QV_MUX_CHANNELS];
extern mux_frame_unit_t jpeg_units[QV_MUX_CHANNELS];
extern atomic_t debug_msg;

#define MUX_DEBUG(fmt, ...)                              \
    do {                                                 \
        if (atomic_read(&debug_msg))                     \
            printk("MUX-DEBUG : " fmt, ##__VA_ARGS__);   \
    } while (0)

/* ---- the frame ring and composition (qv_mux_disp.c) */
extern spinlock_t queue_push_lock;
extern struct mutex display_lock;

int mux_init(void);
void mux_exit(void);
void mux_state_defaults(void);
void mux_fill_buffer_table(void);
u32 mux_area_base(void);
void mux_reset_rings(void);
void mux_blank_display_buffers(void);
void mux_push_queue(const mux_frame_unit_t *frame);
void jpg_push_queue(const mux_frame_unit_t *frame);
int get_mux_full_channel(void);
void mux_display_image(mux_frame_unit_t *full, const mux_frame_unit_t *pip);
void mux_snapshot_geometry_changed(void);
void kerneltimer_init(void);
void kerneltimer_exit(void);

/* Display paths: path 0 shows video through read-DMA 2 and mixer 0, path 1
 * through read-DMA 6 and mixer 1. */
#define MUX_PATH_RDMA(path) ((path) ? VIOC_RDMA(6) : VIOC_RDMA(2))
#define MUX_PATH_WMIX(path) ((path) ? VIOC_WMIX(1) : VIOC_WMIX(0))
#define MUX_PATH_DISP(path) ((path) ? VIOC_DISP(1) : VIOC_DISP(0))

#endif
