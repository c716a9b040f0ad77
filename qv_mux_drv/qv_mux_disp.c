/*
 * qv_mux_disp.c - the display multiplexer's working half: the reserved
 * buffers, the frame ring fed by the capture and decoder hooks, the
 * queueing thread that composes pictures and feeds the mapped area's
 * motion, lane and snapshot images, the display thread that puts pictures
 * on the LCD or TV at the paced frame rate, the GUI refresh and rotation,
 * and the statistics timer.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/sched.h>
#include <linux/kthread.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/fs.h>
#include <linux/hardirq.h>

#include <soc/pmap.h>
#include <soc/scaler.h>
#include <soc/g2d.h>
#include <soc/vioc.h>
#include <soc/frame_hooks.h>

#include "qv_mux_drv.h"

/* ------------------------------------------------------------------ shared state */

mux_disp_t mux_disp;
/* Gate for the whole pipeline: mux_push_queue drops records, mux_display_image refuses to compose
   and the display pass idles while it is 0. The display pass itself also takes it to 0 for about
   100 ms when it finds a ring inconsistent. */
atomic_t mux_output_enable;
int mux_source;
int mux_frame_rate;
int mux_rotation;
int mux_flip_mode;
struct mux_size lcd, tv;
u8 lcd_on, tv_on;
u8 lcd_path, tv_path;
u8 lcd_format, tv_format;
struct mux_window full_crop, full_window;
struct mux_rect jpeg_snap_in, jpeg_snap_out, gui_rect;
atomic_t gui_rotate_request;
atomic_t fb_refresh_once, fb_refresh_continuous;
atomic_t jpeg_ready_mask, jpeg_pending_mask, jpeg_request_mask;
atomic_t motion_ready[QV_MUX_CHANNELS];
atomic_t lane_ready;
atomic_t redraw_mask;
u32 mux_buffer_table[QV_MUX_CHANNELS];
mux_frame_unit_t jpeg_units[QV_MUX_CHANNELS];
atomic_t debug_msg;

/* Covers the frame ring's slots, its indexes, mux_recv_mask and jpeg_units. It is taken with
   interrupts off because a capture driver may push from its interrupt, so nothing that sleeps may
   run under it. */
spinlock_t queue_push_lock;
/* Covers mux_disp_out. The composing and display sides take it with a trylock and give up the step
   when it is busy, so neither stalls the other. Where both locks are held, this one is taken first
   and queue_push_lock inside it. */
struct mutex display_lock;
/* Compositions from requests and from the queueing thread, one at a time. */
static DEFINE_MUTEX(mux_compose_lock);

/* ---- the frame ring: slot i of every channel row belongs to frame set i */
static mux_frame_unit_t mux_queue[QV_MUX_CHANNELS][MUX_RING_SLOTS];
/* The push slot is still being filled, the pop slot is the oldest committed set, and valid counts
   the committed sets between them. */
static int mux_queueing_push, mux_queueing_pop, mux_queueing_valid;
/* Bits of the channels that have stored a record in the push slot since the last commit. */
static unsigned int mux_recv_mask;
/* the last frame taken from the ring, per channel (queueing thread only) */
static mux_frame_unit_t mux_current[QV_MUX_CHANNELS];

/* ---- the display ring: entry i names display buffer i */
struct mux_disp_entry {
    u32 y, u, v;
};
/* push names the buffer the next picture is drawn into, pop the next one to show, and valid the
   finished pictures waiting between them. */
static struct {
    struct mux_disp_entry entry[MUX_DISP_BUFFERS];
    int push, pop, valid;
} mux_disp_out;

/* pacing in windows of 62 vsyncs */
static atomic_t mux_vsync_count, mux_shown_count;
/* statistics of the timer period */
static atomic_t mux_cnt[2], mux_pop[2], mux_vsync;

/* ---- reserved regions and engines */
static pmap_t pmap_video, pmap_scale, pmap_g2d, pmap_jpeg;
static void __iomem *fb_video_vbase, *fb_scale_vbase;
static u32 fb_scaler_pbuf[MUX_DISP_BUFFERS];
static void *fb_scaler_vbuf[MUX_DISP_BUFFERS];
/* Three RGB565 pages of two bytes a pixel. Drawing is read from gui_page_draw; gui_page_shown is
   either page a or page b and is swapped when the whole screen is turned. */
static u32 gui_page_a, gui_page_draw, gui_page_b, gui_page_shown;
static u32 g2d_work, g2d_work_size;
/* Zeroed stand-alone file objects: the scaler and 2D drivers are called directly from the kernel
   through their file operations, which want a struct file. */
static struct file scaler_filp, g2d_filp;
static int scaler_opened, g2d_opened;
static struct task_struct *mux_disp_task, *mux_queue_task;
static atomic_t mux_pushers;        /* hook calls in progress */
static atomic_t mux_running;        /* set-up done, not yet torn down */
static struct timer_list mux_timer;

static atomic_t snap_error_mask;   /* see jpeg_copy_failed */

/* Pushes from the decoder wait at most this many 1 ms sleeps for the ring. */
#define MUX_THROTTLE_MAX_MS 200

/* ------------------------------------------------------------------ defaults */

void mux_state_defaults(void)
{
    /* Sets the state without taking a lock, so it has to run before the hooks and threads are
       active. The PIP window starts as the lower right quarter: with an 800x480 LCD it is 400x240
       at (400, 240). */
    int i;

    memset(&mux_disp, 0, sizeof(mux_disp));
    mux_disp.mode = MUX_DISP_MODE_FULL;
    mux_disp.full_ch = 0;
    mux_disp.pip_ch = 1;
    mux_disp.pip_x = lcd_width / 2;
    mux_disp.pip_y = lcd_height / 2;
    mux_disp.pip_width = lcd_width / 2;
    mux_disp.pip_height = lcd_height / 2;
    atomic_set(&mux_output_enable, 0);
    mux_source = MUX_SOURCE_LIVE;
    mux_frame_rate = 30;
    mux_rotation = 3;
    mux_flip_mode = 0;
    lcd.width = lcd_width;
    lcd.height = lcd_height;
    tv.width = 720;
    tv.height = 480;
    lcd_on = 1;
    tv_on = 0;
    lcd_path = 0;
    tv_path = 1;
    lcd_format = VIOC_IMG_FMT_YUV420SEP;
    tv_format = VIOC_IMG_FMT_YUV420SEP;
    full_crop.enable = 0;
    full_crop.x = 0;
    full_crop.y = 0;
    full_crop.w = lcd_width / 2;
    full_crop.h = lcd_height / 2;
    /* Copies the enable flag as well, so both the crop and the window start switched off. */
    full_window = full_crop;
    jpeg_snap_in.x = 0;
    jpeg_snap_in.y = 0;
    jpeg_snap_in.w = lcd_width;
    jpeg_snap_in.h = lcd_height;
    jpeg_snap_out = jpeg_snap_in;
    gui_rect = jpeg_snap_in;
    atomic_set(&gui_rotate_request, 0);
    /* Starting at 1 makes the first queueing pass turn the GUI page once without being asked. */
    atomic_set(&fb_refresh_once, 1);
    atomic_set(&fb_refresh_continuous, 0);
    atomic_set(&jpeg_ready_mask, 0);
    atomic_set(&jpeg_pending_mask, 0);
    atomic_set(&jpeg_request_mask, 0);
    for (i = 0; i < QV_MUX_CHANNELS; i++)
        atomic_set(&motion_ready[i], 0);
    atomic_set(&lane_ready, 0);
    atomic_set(&redraw_mask, 0);
    memset(mux_buffer_table, 0, sizeof(mux_buffer_table));
    memset(jpeg_units, 0, sizeof(jpeg_units));
    atomic_set(&debug_msg, 1);

    memset(mux_queue, 0, sizeof(mux_queue));
    mux_queueing_push = mux_queueing_pop = mux_queueing_valid = 0;
    mux_recv_mask = 0;
    memset(mux_current, 0, sizeof(mux_current));
    memset(&mux_disp_out, 0, sizeof(mux_disp_out));
    atomic_set(&mux_vsync_count, 0);
    atomic_set(&mux_shown_count, 0);
    atomic_set(&mux_cnt[0], 0);
    atomic_set(&mux_cnt[1], 0);
    atomic_set(&mux_pop[0], 0);
    atomic_set(&mux_pop[1], 0);
    atomic_set(&mux_vsync, 0);
    /* A zero base is what mux_area_base returns until mux_init has found the region. */
    memset(&pmap_jpeg, 0, sizeof(pmap_jpeg));
    atomic_set(&snap_error_mask, 0);
}

u32 mux_area_base(void)
{
    return pmap_jpeg.base;
}

void mux_fill_buffer_table(void)
{
    /* Channels 0 and 2 share the first buffer and channels 1 and 3 the second, so a copy made for
       one channel of a pair replaces what was made for the other. */
    mux_buffer_table[0] = pmap_jpeg.base;
    mux_buffer_table[1] = pmap_jpeg.base + QV_MUX_BUFFER_SIZE;
    mux_buffer_table[2] = pmap_jpeg.base;
    mux_buffer_table[3] = pmap_jpeg.base + QV_MUX_BUFFER_SIZE;
}

int get_mux_full_channel(void)
{
    return mux_disp.full_ch;
}

/* ------------------------------------------------------------------ rings */

static void mux_clear_set(int slot)
{
    /* Zeroes one set across all channel rows. A zero buf[0] is the mark of an empty slot that
       mux_take and the queueing pass test for. The caller holds queue_push_lock. */
    int ch;

    for (ch = 0; ch < QV_MUX_CHANNELS; ch++)
        memset(&mux_queue[ch][slot], 0, sizeof(mux_queue[ch][slot]));
}

void mux_reset_rings(void)
{
    /* Empties both rings, one lock after the other rather than nested. It may sleep on
       display_lock, and both locks must have been set up by mux_init. mux_current is kept, so a
       redraw can still compose the last frames. */
    unsigned long flags;

    mutex_lock(&display_lock);
    mux_disp_out.push = 0;
    mux_disp_out.pop = 0;
    mux_disp_out.valid = 0;
    mutex_unlock(&display_lock);

    spin_lock_irqsave(&queue_push_lock, flags);
    mux_queueing_push = 0;
    mux_queueing_pop = 0;
    mux_queueing_valid = 0;
    mux_recv_mask = 0;
    memset(mux_queue, 0, sizeof(mux_queue));
    spin_unlock_irqrestore(&queue_push_lock, flags);

    /* Starts a new pacing window, so that pictures counted before the reset do not hold back the
       first ones after it. */
    atomic_set(&mux_vsync_count, 0);
    atomic_set(&mux_shown_count, 0);
}

void mux_blank_display_buffers(void)
{
    /* Paints the display buffers black through their kernel mapping, using the LCD's size if the
       LCD is on and the TV's otherwise. */
    int i, w = lcd_on ? lcd.width : tv.width, h = lcd_on ? lcd.height : tv.height;
    unsigned int n = (unsigned int)w * (unsigned int)h;

    /* A 4:2:0 picture needs n bytes of luma and n / 2 of chroma: 800x480 gives 384000 + 192000 =
       576000 bytes. A size that does not fit leaves the buffers as they are. */
    if (w <= 0 || h <= 0 || n + n / 2 > MUX_DISP_BUFFER_SIZE)
        return;
    for (i = 0; i < MUX_DISP_BUFFERS; i++) {
        if (!fb_scaler_vbuf[i])
            continue;
        memset(fb_scaler_vbuf[i], 0, n);
        /* 128 is the neutral chroma value; zeroes here would give green instead of black. */
        memset((u8 *)fb_scaler_vbuf[i] + n, 128, n / 2);
    }
}

/* The capture and decoder drivers' entry: copies the record into the ring. */
void mux_push_queue(const mux_frame_unit_t *frame)
{
    /* Stores the record in the push slot under its channel and commits the whole set once the FULL
       channel has delivered. Only the record is copied, not the picture, so the picture memory
       must stay intact until the set has been composed. */
    unsigned long flags;
    int ch, full, pip, was, n;

    /* Counted before mux_running is tested and given back on every way out, because mux_teardown
       clears that flag and then waits for this count to reach zero. */
    atomic_inc(&mux_pushers);
    if (!frame || !atomic_read(&mux_running) || !atomic_read(&mux_output_enable))
        goto out;
    ch = frame->ch;
    /* Read once, so that the acceptance test, the commit and the statistics below all judge the
       record by the same FULL channel even if a request changes it meanwhile. */
    full = ACCESS_ONCE(mux_disp.full_ch);
    pip = ACCESS_ONCE(mux_disp.pip_ch);
    if (ch < 0 || ch >= QV_MUX_CHANNELS || (ch != full && ch != pip))
        goto out;

    spin_lock_irqsave(&queue_push_lock, flags);
    /* The fill level before this record; the decoder wait below depends on it. */
    was = mux_queueing_valid;
    /* A second record of the same channel before the commit replaces the first, so a fast PIP
       camera contributes its newest frame. */
    mux_queue[ch][mux_queueing_push] = *frame;
    mux_recv_mask |= 1u << ch;
    if (mux_queueing_valid >= MUX_RING_PENDING_MAX) {
        /* drop the oldest set; this record waits in the unadvanced slot */
        mux_clear_set(mux_queueing_pop);
        mux_queueing_pop = (mux_queueing_pop + 1) % MUX_RING_SLOTS;
        mux_queueing_valid--;
        /* valid is now one below the limit, so the next record of the FULL channel commits the
           slot, replacing this record if it came from the same channel. */
        mux_recv_mask = 0;
    } else if (mux_recv_mask & (1u << full)) {
        /* the FULL channel's frame commits the set */
        mux_queueing_push = (mux_queueing_push + 1) % MUX_RING_SLOTS;
        /* With FULL on channel 0 and PIP on 1, a PIP record makes the mask 2 and commits nothing;
           the FULL record makes it 3, bit 0 is set, and both go out as one set. A PIP record
           arriving later belongs to the next set. */
        mux_queueing_valid++;
        mux_recv_mask = 0;
    }
    spin_unlock_irqrestore(&queue_push_lock, flags);

    /* The decoder is held back to the display's pace; a capture driver's
     * interrupt never waits. */
    if (ACCESS_ONCE(mux_source) == MUX_SOURCE_DECODER && was <= 2 && !in_interrupt()) {
        /* Waits until at most one set is pending. The wait ends early when the output is switched
           off or teardown starts, and after 200 sleeps in any case, so a stopped display cannot
           block the decoder for good. */
        for (n = 0; n < MUX_THROTTLE_MAX_MS && ACCESS_ONCE(mux_queueing_valid) > 1 && atomic_read(&mux_running) &&
                    atomic_read(&mux_output_enable);
             n++)
            msleep(1);
    }
    if (ch == full)
        atomic_inc(&mux_cnt[0]);
    else
        atomic_inc(&mux_cnt[1]);
out:
    atomic_dec(&mux_pushers);
}

/* A JPEG unit of a channel; no hook is set to this. */
void jpg_push_queue(const mux_frame_unit_t *frame)
{
    /* The unit is stored under the lock before its pending bit is raised, so the queueing thread,
       which looks at the bit first, finds the record already there. A newer unit of the same
       channel replaces one not yet served. */
    unsigned long flags;

    if (!frame || frame->ch < 0 || frame->ch >= QV_MUX_CHANNELS)
        return;
    spin_lock_irqsave(&queue_push_lock, flags);
    jpeg_units[frame->ch] = *frame;
    spin_unlock_irqrestore(&queue_push_lock, flags);
    atomic_set_mask(1u << frame->ch, &jpeg_pending_mask);
}

static void mux_frame_hook(const void *unit)
{
    mux_push_queue(unit);
}

/* ------------------------------------------------------------------ engines */

static int mux_frame_ok(const mux_frame_unit_t *f)
{
    /* A zero buf[0] means that no frame has come. Odd sizes are refused because 4:2:0 chroma has
       half the width and height of the luma. */
    return f->buf[0] && f->width && f->height && f->width <= 4096 && f->height <= 4096 && !(f->width & 1) &&
           !(f->height & 1);
}

/* Scales window (sl, st)-(sr, sb) of a frame into window (dl, dt)-(dr, db)
 * of a dw x dh planar YUV 4:2:0 picture at dst. */
static int mux_scale(const mux_frame_unit_t *src, unsigned int sl, unsigned int st, unsigned int sr,
                     unsigned int sb, u32 dst, unsigned int dw, unsigned int dh, unsigned int dl, unsigned int dt,
                     unsigned int dr, unsigned int db)
{
    /* Builds one scaler request and returns the driver's result, negative on failure. Source
       coordinates are in frame pixels, target ones in pixels of the dw x dh picture, and right and
       bottom are one past the last pixel. */
    SCALER_TYPE s;
    /* 1088 is 1080 rounded up to a multiple of 16, as video decoders do, and the eight extra rows
       are not picture. Callers cut the bottom of their source window in the same way. */
    unsigned int height = src->height == 1088 ? 1080 : src->height;

    memset(&s, 0, sizeof(s));
    /* The callers flip, turn or publish the target as soon as this returns, so completion is
       waited for by polling. */
    s.responsetype = SCALER_POLLING;
    s.src_y = src->buf[0];
    s.src_u = src->buf[1];
    s.src_v = src->buf[2];
    s.src_fmt = SCALER_FMT_YUV420P;
    s.src_width = src->width;
    s.src_height = height;
    s.src_win_left = sl;
    s.src_win_top = st;
    s.src_win_right = sr;
    s.src_win_bottom = sb;
    s.dst_y = dst;
    /* The planes follow each other without a gap: for 800x480, U starts at dst + 384000 and V at
       dst + 480000, and the picture ends at 576000. */
    s.dst_u = dst + dw * dh;
    s.dst_v = s.dst_u + dw * dh / 4;
    s.dst_fmt = SCALER_FMT_YUV420P;
    s.dst_width = dw;
    s.dst_height = dh;
    s.dst_win_left = dl;
    s.dst_win_top = dt;
    s.dst_win_right = dr;
    s.dst_win_bottom = db;
    s.interlaced = 0;
    return (int)tccxxx_scaler_ioctl(&scaler_filp, TCC_SCALER_IOCTRL_KERENL, (unsigned long)&s);
}

static int mux_g2d(unsigned int cmd, unsigned int op, unsigned int fmt, u32 src, unsigned int sw, unsigned int sh,
                   unsigned int cx, unsigned int cy, unsigned int cw, unsigned int ch, u32 dst, unsigned int dw,
                   unsigned int dh, unsigned int ox, unsigned int oy)
{
    /* Common request builder for flips and turns. It takes the crop cw x ch at (cx, cy) of an sw x
       sh source and puts it at (ox, oy) of a dw x dh target in the same pixel format. */
    G2D_COMMON_TYPE g;

    memset(&g, 0, sizeof(g));
    g.responsetype = G2D_POLLING;
    g.srcfm = fmt;
    g.tgtfm = fmt;
    g.src0 = src;
    g.tgt0 = dst;
    /* The chroma planes are derived from the picture sizes, in the layout mux_scale writes. An
       RGB565 picture has one plane, so its other addresses stay zero. */
    if (fmt == G2D_FMT_YUV420P) {
        g.src1 = src + sw * sh;
        g.src2 = g.src1 + sw * sh / 4;
        g.tgt1 = dst + dw * dh;
        g.tgt2 = g.tgt1 + dw * dh / 4;
    }
    g.src_imgx = sw;
    g.src_imgy = sh;
    g.crop_offx = cx;
    g.crop_offy = cy;
    g.crop_imgx = cw;
    g.crop_imgy = ch;
    g.dst_imgx = dw;
    g.dst_imgy = dh;
    g.dst_off_x = ox;
    g.dst_off_y = oy;
    g.ch_mode = op;
    g.alpha_value = 255;
    return (int)tccxxx_grp_ioctl(&g2d_filp, cmd, (unsigned long)&g);
}

static unsigned int mux_rotate_op(int rotation)
{
    /* Rotation values 1, 2 and 3 are quarter turns; any other value is treated as no turn rather
       than as an error. */
    switch (rotation) {
    case 1: return G2D_ROTATE_90;
    case 2: return G2D_ROTATE_180;
    case 3: return G2D_ROTATE_270;
    default: return G2D_NOOP;
    }
}

/* One 2D request flipping a w x h planar picture (flip modes 1..3). */
static int mux_flip(unsigned int w, unsigned int h, u32 src, u32 dst)
{
    unsigned int op;

    switch (mux_flip_mode) {
    case 1: op = G2D_FLIP_HOR; break;
    case 2: op = G2D_FLIP_VER; break;
    case 3: op = G2D_FLIP_BOTH; break;
    default: op = G2D_NOOP; break;
    }
    mux_g2d(TCC_GRP_COMMON_IOCTRL_KERNEL, op, G2D_FMT_YUV420P, src, w, h, 0, 0, w, h, dst, w, h, 0, 0);
    return 1;
}

/* One 2D request turning a w x h planar picture by the rotation; the target
 * is h x w for 90 and 270 degrees. */
static int mux_rotate(unsigned int w, unsigned int h, u32 src, u32 dst)
{
    /* For a quarter turn the target's width and height change places: 800x480 at src becomes
       480x800 at dst, which takes the same number of bytes. */
    unsigned int op = mux_rotate_op(mux_rotation);
    int turned = op == G2D_ROTATE_90 || op == G2D_ROTATE_270;

    mux_g2d(TCC_GRP_COMMON_IOCTRL_KERNEL, op, G2D_FMT_YUV420P, src, w, h, 0, 0, w, h, dst, turned ? h : w,
            turned ? w : h, 0, 0);
    return 1;
}

/* The GUI picture turned by 90 degrees (w x h at src into h x w at dst). */
static int FB_G2D_Rotate(unsigned int w, unsigned int h, u32 src, u32 dst)
{
    /* The turn here is fixed at 90 degrees and does not follow mux_rotation, unlike
       mux_rotate_offset. */
    mux_g2d(TCC_GRP_ROTATE_IOCTRL_KERNEL, G2D_ROTATE_90, G2D_FMT_RGB565, src, w, h, 0, 0, w, h, dst, h, w, 0, 0);
    return 1;
}

/* GUI rotation of a rectangle of the drawing page onto the shown page. */
static int mux_rotate_offset(unsigned int x, unsigned int y, unsigned int w, unsigned int h)
{
    /* Turns a rectangle of the drawing page and works out where it lands on the turned page. The
       rectangle must lie inside the LCD size, because the offsets below are unsigned and would
       wrap. */
    unsigned int op = mux_rotate_op(mux_rotation), W = lcd_width, H = lcd_height, tw = W, th = H, ox = x, oy = y;
    int whole = 0;
    u32 page;

    /* An update of more than a third of the screen is done as a whole page. On 800x480 the limit
       is 128000 pixels, so 400x320 is still done as a part and 400x321 is not. */
    if (w * h > W * H / 3) {
        x = 0;
        y = 0;
        w = W;
        h = H;
        whole = 1;
    }
    if (op == G2D_ROTATE_90) {
        tw = H;
        th = W;
        /* On 800x480, a 200x100 rectangle at (100, 50) lands at x = 480 - 100 - 50 = 330 and y =
           100, covering 100x200 there. */
        ox = H - h - y;
        oy = x;
    } else if (op == G2D_ROTATE_270) {
        tw = H;
        th = W;
        /* The same rectangle turned by 270 degrees lands at x = 50 and y = 800 - 200 - 100 = 500. */
        ox = y;
        oy = W - w - x;
    } else if (op == G2D_ROTATE_180) {
        ox = W - w - x;
        oy = H - h - y;
    } else {
        ox = x;
        oy = y;
    }
    if (whole) {
        VIOC_RDMA *gui = lcd_path ? VIOC_RDMA(4) : VIOC_RDMA(0);

        /* A whole page is drawn into the page that is not on the screen, and the GUI layer is
           pointed at it after the turn, so no half-turned page is seen. */
        gui_page_shown = gui_page_shown == gui_page_a ? gui_page_b : gui_page_a;
        page = gui_page_shown;
        mux_g2d(TCC_GRP_ROTATE_IOCTRL_KERNEL, op, G2D_FMT_RGB565, gui_page_draw, W, H, x, y, w, h, page, tw, th, ox,
                oy);
        VIOC_RDMA_SetImageBase(gui, page, page, page);
        VIOC_RDMA_SetImageEnable(gui);
        VIOC_WMIX_SetUpdate(MUX_PATH_WMIX(lcd_path));
    } else {
        /* A part goes straight into the shown page, since the other page lacks the latest small
           updates and could not simply be swapped in. */
        mux_g2d(TCC_GRP_ROTATE_IOCTRL_KERNEL, op, G2D_FMT_RGB565, gui_page_draw, W, H, x, y, w, h, gui_page_shown,
                tw, th, ox, oy);
    }
    return 1;
}

/* ------------------------------------------------------------------ composition */

static int mux_output_fits(int on_lcd, int w, int h)
{
    /* Computed in 64 bits so that a large product cannot wrap and pass the test. Sizes must be
       even for 4:2:0, and an LCD picture must also fit the work buffer it passes through before
       being turned. */
    u64 n = (u64)w * h;

    if (w <= 0 || h <= 0 || (w & 1) || (h & 1) || n + n / 2 > MUX_DISP_BUFFER_SIZE)
        return 0;
    return !on_lcd || n + n / 2 <= g2d_work_size;
}

static void mux_compose_pip(const mux_frame_unit_t *pip, u32 target, unsigned int out_w, unsigned int out_h)
{
    /* Scales the PIP frame over a target that already holds the FULL picture. The window is in
       output coordinates before the rotation, so it turns together with the picture. */
    u32 x = mux_disp.pip_x, y = mux_disp.pip_y, w = mux_disp.pip_width, h = mux_disp.pip_height;
    unsigned int height = pip->height == 1088 ? 1080 : pip->height;

    if (!mux_frame_ok(pip))
        return;
    /* a window off the output, or of no size, is off */
    if (x >= out_w || y >= out_h || !w || !h)
        return;
    /* Trims a window reaching past the right edge: x = 400 with w = 500 on an 800 wide output
       becomes w = 400. The second test catches a sum that wraps in 32 bits. The trimmed width is
       stored back in mux_disp. */
    if (x + w >= out_w || x + w < x) {
        w = out_w - x;
        mux_disp.pip_width = w;
    }
    if (y + h >= out_h || y + h < y) {
        h = out_h - y;
        mux_disp.pip_height = h;
    }
    if (mux_scale(pip, 0, 0, pip->width, height, target, out_w, out_h, x, y, x + w, y + h) < 0)
        printk("Error : if(scaler_ioctl((struct file *)&scaler_filp, TCC_SCALER_IOCTRL_KERENL, &fbscaler_temp) < "
               "0)\n");
    atomic_inc(&mux_pop[1]);
}

void mux_display_image(mux_frame_unit_t *full, const mux_frame_unit_t *pip)
{
    /* Scales the FULL frame into a free display buffer, adds the flip, the PIP window and the
       rotation, then queues the buffer for the display thread. mux_compose_lock is held throughout
       because callers share the work buffer and the push slot. It sleeps, so it needs process
       context. */
    int on_lcd, out_w, out_h, rotate, slot;
    unsigned int sl, st, sr, sb, tl, tt, tr, tb, n;
    u32 D, G, target;

    mutex_lock(&mux_compose_lock);
    if (!atomic_read(&mux_output_enable)) {
        printk("mux display off");
        goto out;
    }
    if (lcd_on) {
        on_lcd = 1;
        out_w = lcd.width;
        out_h = lcd.height;
    } else if (tv_on) {
        on_lcd = 0;
        out_w = tv.width;
        out_h = tv.height;
    } else {
        printk("display off\n");
        goto out;
    }
    if (!mux_output_fits(on_lcd, out_w, out_h)) {
        printk(MUX_ERR "output %dx%d does not fit the display buffers\n", out_w, out_h);
        goto out;
    }
    /* Changed in the caller's record itself, so that the crop limits below are measured against
       the 1080 visible rows. */
    if (full->height == 1088)
        full->height = 1080;
    /* a channel with no frame yet is not scaled from address 0 */
    if (!mux_frame_ok(full))
        goto out;

    /* the part of the frame shown: a crop that would not touch the frame is off */
    sl = 0;
    st = 0;
    sr = full->width;
    sb = full->height;
    /* A crop reaching past the frame is trimmed and stored back: x = 1000 with w = 400 on a 1280
       wide frame becomes w = 280. A crop that is ignored is left unchanged. */
    if (full_crop.enable && full_crop.x < full->width && full_crop.y < full->height && full_crop.w && full_crop.h) {
        if (full_crop.x + full_crop.w >= full->width)
            full_crop.w = full->width - full_crop.x;
        if (full_crop.y + full_crop.h >= full->height)
            full_crop.h = full->height - full_crop.y;
        sl = full_crop.x;
        st = full_crop.y;
        sr = full_crop.x + full_crop.w;
        sb = full_crop.y + full_crop.h;
    }

    /* where it goes on the output */
    if (full_window.enable && full_window.x < out_w && full_window.y < out_h && full_window.w && full_window.h) {
        if (full_window.x + full_window.w >= out_w)
            full_window.w = out_w - full_window.x;
        if (full_window.y + full_window.h >= out_h)
            full_window.h = out_h - full_window.y;
        tl = full_window.x;
        tt = full_window.y;
        tr = full_window.x + full_window.w;
        tb = full_window.y + full_window.h;
    } else if (!on_lcd && out_w > 40) {
        /* Without a window, the TV picture is inset by 20 pixels on each side, so a 720 wide
           output is filled from 20 to 700. */
        tl = 20;
        tt = 0;
        tr = out_w - 20;
        tb = out_h;
    } else {
        tl = 0;
        tt = 0;
        tr = out_w;
        tb = out_h;
    }

    /* The buffer is chosen from the push index, but its ring entry is written only when the
       picture is finished, so the display thread is not handed a picture still being drawn. */
    slot = ACCESS_ONCE(mux_disp_out.push) % MUX_DISP_BUFFERS;
    D = fb_scaler_pbuf[slot];
    G = g2d_work;
    rotate = on_lcd && mux_rotation != 0;
    /* The buffers are arranged so that the last engine step ends in D. With rotation the picture
       is gathered in G and turned into D; without it, it is gathered in D. A flip uses the other
       buffer as its source. */
    if (rotate) {
        if (mux_flip_mode) {
            if (mux_scale(full, sl, st, sr, sb, D, out_w, out_h, tl, tt, tr, tb) >= 0)
                mux_flip(out_w, out_h, D, G);
        } else {
            mux_scale(full, sl, st, sr, sb, G, out_w, out_h, tl, tt, tr, tb);
        }
        target = G;
    } else {
        if (mux_flip_mode) {
            if (mux_scale(full, sl, st, sr, sb, G, out_w, out_h, tl, tt, tr, tb) >= 0)
                mux_flip(out_w, out_h, G, D);
        } else {
            mux_scale(full, sl, st, sr, sb, D, out_w, out_h, tl, tt, tr, tb);
        }
        target = D;
    }
    atomic_inc(&mux_pop[0]);
    /* Added after the flip and before the turn, so the PIP picture is rotated with the rest but
       never mirrored. */
    if (pip)
        mux_compose_pip(pip, target, out_w, out_h);
    if (rotate)
        mux_rotate(out_w, out_h, G, D);

    /* If the display thread holds the lock, this picture is dropped: push does not move, and the
       next composition draws into the same buffer. */
    if (mutex_trylock(&display_lock)) {
        n = (unsigned int)(out_w * out_h);
        slot = mux_disp_out.push;
        mux_disp_out.entry[slot].y = D;
        /* n holds for a turned picture too, since 800x480 and 480x800 both have 384000 luma bytes. */
        mux_disp_out.entry[slot].u = D + n;
        mux_disp_out.entry[slot].v = D + n + n / 4;
        mux_disp_out.push = (slot + 1) % MUX_DISP_BUFFERS;
        /* Nothing here limits the count. The queueing pass stops composing when enough pictures
           wait, and the display pass empties the ring if more than five pile up. */
        mux_disp_out.valid++;
        mutex_unlock(&display_lock);
    }
out:
    mutex_unlock(&mux_compose_lock);
}

/* ------------------------------------------------------------------ copies into the mapped area */

static void mux_copy_motion_image(int ch, const mux_frame_unit_t *frame)
{
    /* While the flag is 1 the image is left alone, so whoever reads it must clear the flag to get
       a newer one. The flag is set after the scaler has finished, so it does not announce a
       partial image. */
    if (atomic_read(&motion_ready[ch]) == 1 || !mux_frame_ok(frame))
        return;
    if (mux_scale(frame, 0, 0, frame->width, frame->height == 1088 ? 1080 : frame->height, mux_buffer_table[ch],
                  QV_MUX_MOTION_WIDTH, QV_MUX_MOTION_HEIGHT, 0, 0, QV_MUX_MOTION_WIDTH, QV_MUX_MOTION_HEIGHT) < 0) {
        printk("MOTION: scaler_ioctl ERROR\n");
        return;
    }
    atomic_set(&motion_ready[ch], 1);
}

static void mux_copy_algorithum_image(const mux_frame_unit_t *frame)
{
    /* Makes a half-size picture of the LCD's dimensions, 400x240 for 800x480, in the first buffer
       whichever channel the frame is from. lane_ready guards it in the same way as motion_ready. */
    unsigned int w = lcd_width / 2, h = lcd_height / 2;

    if (atomic_read(&lane_ready) == 1 || !mux_frame_ok(frame))
        return;
    if (mux_scale(frame, 0, 0, frame->width, frame->height == 1088 ? 1080 : frame->height, mux_buffer_table[0], w,
                  h, 0, 0, w, h) < 0) {
        printk("ALGORITHUM: scaler_ioctl ERROR\n");
        return;
    }
    atomic_set(&lane_ready, 1);
}

/* Channels whose snapshot could not be made; their error is printed once
 * (the request stays, and is served when the geometry allows it). */
void mux_snapshot_geometry_changed(void)
{
    /* A new geometry can fail for a new reason, so every channel may print its error once more. */
    atomic_set(&snap_error_mask, 0);
}

static void jpeg_copy_failed(unsigned int ch, const char *fmt, int a, int b)
{
    /* The pending and request bits stay set after a failure, so the copy is tried again in each
       queueing pass; without this mask the same message would be printed every time. fmt must take
       exactly two integers. */
    if (atomic_read(&snap_error_mask) & (1 << ch))
        return;
    atomic_set_mask(1u << ch, &snap_error_mask);
    printk(fmt, a, b);
}

/* A snapshot copy of a frame at jpeg_snap_out's size into table[channel]. */
static void jpeg_copy_buffer(mux_frame_unit_t *frame)
{
    /* Serves both the units given to jpg_push_queue and requests for the current frame. It may
       sleep, so it must be called without queue_push_lock. */
    unsigned int ch = (unsigned int)frame->ch, sl, st, sr, sb, ow = jpeg_snap_out.w, oh = jpeg_snap_out.h;

    if (frame->ch < 0 || ch >= QV_MUX_CHANNELS) {
        printk(MUX_ERR "snapshot copy of channel %d refused\n", frame->ch);
        /* With a channel number out of range there is no single bit to drop, so all of them go;
           otherwise the bad record would come back in every pass. */
        atomic_set(&jpeg_pending_mask, 0);
        atomic_set(&jpeg_request_mask, 0);
        return;
    }
    /* a channel without a frame yet is served when one comes */
    if (!mux_frame_ok(frame))
        return;
    if (frame->height == 1088)
        frame->height = 1080;
    sl = jpeg_snap_in.x;
    st = jpeg_snap_in.y;
    sr = sl + jpeg_snap_in.w;
    sb = st + jpeg_snap_in.h;
    /* The source window is cut to the frame: 800 wide from 0 on a 640 wide frame ends at 640. An
       origin beyond the frame gives sl >= sr and is refused below. */
    if (sr > frame->width)
        sr = frame->width;
    if (sb > frame->height)
        sb = frame->height;
    if (ow > MUX_SNAP_MAX_W || oh > MUX_SNAP_MAX_H) {
        /* the buffer holds no more: not written */
        jpeg_copy_failed(ch, "JPEG_SNAP_OUT Size Error!!! - (%dx%d)\n", ow, oh);
        return;
    }
    if (sl >= sr || st >= sb || !ow || !oh || (ow & 1) || (oh & 1)) {
        jpeg_copy_failed(ch, MUX_ERR "snapshot output %dx%d of an empty or odd window: not written\n", ow, oh);
        return;
    }
    if (mux_scale(frame, sl, st, sr, sb, mux_buffer_table[ch], ow, oh, 0, 0, ow, oh) < 0) {
        jpeg_copy_failed(ch, MUX_ERR "snapshot copy %dx%d failed\n", ow, oh);
        return;
    }
    /* This sleep holds up the queueing thread, so no set is taken meanwhile; at 30 frames a second
       about three sets gather in the ring. */
    msleep(100);
    atomic_clear_mask(1u << ch, &snap_error_mask);
    /* Ready is raised before the pending and request bits fall, so a snapshot is at no point
       neither wanted nor ready. Both bits are dropped because one copy answers both kinds of
       request. */
    atomic_set_mask(1u << ch, &jpeg_ready_mask);
    atomic_clear_mask(1u << ch, &jpeg_pending_mask);
    atomic_clear_mask(1u << ch, &jpeg_request_mask);
}

/* ------------------------------------------------------------------ queueing thread */

/* Moves the read index past the set just taken (lock held). */
static void mux_pop_set(void)
{
    /* The count was tested without the lock, so a reset may have emptied the ring since. The index
       then stays put instead of running past push. */
    if (mux_queueing_valid <= 0) {
        printk("MUX Queueing Error!!!!!!!!!!!\n");
        return;
    }
    mux_queueing_pop = (mux_queueing_pop + 1) % MUX_RING_SLOTS;
    mux_queueing_valid--;
}

static void mux_skip_empty_set(void)
{
    unsigned long flags;

    /* Must be called with the lock released, because it sleeps before taking it again. */
    msleep(2);
    spin_lock_irqsave(&queue_push_lock, flags);
    mux_pop_set();
    spin_unlock_irqrestore(&queue_push_lock, flags);
}

/* Takes a non-empty slot of the read set into the channel's current frame. */
static int mux_take(int ch, int slot)
{
    /* An empty slot leaves mux_current as it was, so that channel goes on with its previous frame.
       A taken slot is zeroed, so an old record cannot be mistaken for a new one when the ring
       comes round. The caller holds queue_push_lock. */
    if (!mux_queue[ch][slot].buf[0])
        return 0;
    mux_current[ch] = mux_queue[ch][slot];
    memset(&mux_queue[ch][slot], 0, sizeof(mux_queue[ch][slot]));
    return 1;
}

static void mux_banner(int lines)
{
    int i;

    for (i = 0; i < lines; i++)
        printk("##############################################################\n");
}

static void mux_queueing_pass(void)
{
    /* One round of the queueing thread: GUI work, then snapshots, then at most one frame set.
       Channels and mode are read once, so a change made by a request takes effect in the next
       round. */
    int c, full = mux_disp.full_ch, pip = mux_disp.pip_ch, mode = mux_disp.mode, slot, valid;
    unsigned long flags;
    mux_frame_unit_t unit;

    if (atomic_read(&gui_rotate_request)) {
        mux_rotate_offset(gui_rect.x, gui_rect.y, gui_rect.w, gui_rect.h);
        atomic_set(&gui_rotate_request, 0);
    }
    if (atomic_read(&fb_refresh_once) == 1) {
        /* The target offset of wh * 4 bytes is the start of gui_page_b, so page a is turned into
           page b: on 800x480 that is 1536000 bytes further on. */
        FB_G2D_Rotate(lcd_width, lcd_height, gui_page_a, gui_page_a + lcd_width * lcd_height * 4);
        atomic_set(&fb_refresh_once, 0);
    } else if (atomic_read(&fb_refresh_continuous) == 1) {
        FB_G2D_Rotate(lcd_width, lcd_height, gui_page_a, gui_page_a + lcd_width * lcd_height * 4);
    }
    for (c = 0; c < QV_MUX_CHANNELS; c++) {
        if (!(atomic_read(&jpeg_pending_mask) & (1 << c)))
            continue;
        spin_lock_irqsave(&queue_push_lock, flags);
        /* Worked on as a private copy, because jpeg_copy_buffer sleeps and changes the height, and
           a new unit may be pushed meanwhile. */
        unit = jpeg_units[c];
        spin_unlock_irqrestore(&queue_push_lock, flags);
        jpeg_copy_buffer(&unit);
    }
    /* These use the last frame taken from the ring, so a request is served even when no new frames
       come. A channel just served above has had its request bit cleared and is not copied twice. */
    for (c = 0; c < QV_MUX_CHANNELS; c++)
        if (atomic_read(&jpeg_request_mask) & (1 << c))
            jpeg_copy_buffer(&mux_current[c]);

    /* A redraw composes the last frames again, so that a changed layout appears without new input.
       It is looked at only when the ring is empty, because otherwise the next set shows the new
       layout anyway. */
    if (ACCESS_ONCE(mux_queueing_valid) == 0) {
        if (atomic_read(&redraw_mask)) {
            if (mode == MUX_DISP_MODE_PIP && mux_current[full].buf[0] && mux_current[pip].buf[0])
                mux_display_image(&mux_current[full], &mux_current[pip]);
            else if (mux_current[full].buf[0])
                mux_display_image(&mux_current[full], NULL);
            atomic_set(&redraw_mask, 0);
        }
        msleep(2);
        return;
    }
    /* Leaves the sets in the ring while enough pictures wait for the screen: three for live input,
       four for the decoder. Composing with three waiting keeps five display buffers in use,
       counting the one on the screen and the one being drawn. */
    if (!atomic_read(&mux_output_enable) ||
        ACCESS_ONCE(mux_disp_out.valid) > (ACCESS_ONCE(mux_source) == MUX_SOURCE_DECODER ? 3 : 2)) {
        msleep(2);
        return;
    }

    /* These are the frames from an earlier round; the set about to be taken gives its motion
       images in the next one. */
    if (mux_current[QV_MUX_CH_REAR].buf[0])
        mux_copy_motion_image(QV_MUX_CH_REAR, &mux_current[QV_MUX_CH_REAR]);
    if (mux_current[QV_MUX_CH_FRONT].buf[0])
        mux_copy_motion_image(QV_MUX_CH_FRONT, &mux_current[QV_MUX_CH_FRONT]);

    if (mode == MUX_DISP_MODE_FULL) {
        spin_lock_irqsave(&queue_push_lock, flags);
        slot = mux_queueing_pop;
        /* A set can lack the FULL channel's frame when full_ch was changed after the set was
           committed. The lock is released first, because skipping the set sleeps. */
        if (!mux_queue[full][slot].buf[0]) {
            spin_unlock_irqrestore(&queue_push_lock, flags);
            mux_skip_empty_set();
            MUX_DEBUG("MUX Error Capture Null!!!!\n");
            return;
        }
        mux_take(full, slot);
        /* the other camera's frame is taken too, so that its motion image
         * keeps being made; it is not composed */
        if (pip != full)
            mux_take(pip, slot);
        mux_pop_set();
        spin_unlock_irqrestore(&queue_push_lock, flags);
        /* The lane image is made from the front camera, and only while that camera is the FULL
           channel. */
        if (full == QV_MUX_CH_FRONT && atomic_read(&mux_output_enable))
            mux_copy_algorithum_image(&mux_current[full]);
        mux_display_image(&mux_current[full], NULL);
    } else if (mode == MUX_DISP_MODE_PIP) {
        spin_lock_irqsave(&queue_push_lock, flags);
        slot = mux_queueing_pop;
        /* The set is skipped only if both frames are missing. If one is there, the other channel
           is shown with its last frame from mux_current. */
        if (!mux_queue[full][slot].buf[0] && !mux_queue[pip][slot].buf[0]) {
            spin_unlock_irqrestore(&queue_push_lock, flags);
            mux_skip_empty_set();
            printk("MUX Error Capture Null!!!!\n");
            return;
        }
        mux_take(full, slot);
        mux_take(pip, slot);
        mux_pop_set();
        spin_unlock_irqrestore(&queue_push_lock, flags);
        /* False only when the FULL channel has had no frame at all since the defaults were set;
           then there is nothing to draw the PIP window on. */
        if (mux_current[full].buf[0])
            mux_display_image(&mux_current[full], mux_current[pip].buf[0] ? &mux_current[pip] : NULL);
        else
            printk("X POP CH%d(%02X) : I%d, P%d, V%d\n", full, mux_recv_mask, mux_queueing_push, mux_queueing_pop,
                   mux_queueing_valid);
        if (full == QV_MUX_CH_FRONT && atomic_read(&mux_output_enable))
            mux_copy_algorithum_image(&mux_current[full]);
    } else {
        msleep(2);
        return;
    }

    spin_lock_irqsave(&queue_push_lock, flags);
    valid = mux_queueing_valid;
    /* Gives up the backlog when more than five sets still wait after one was taken, so the display
       returns to current frames. The old indexes are saved and printed after the unlock, to keep
       the time with interrupts off short. */
    if (valid > 5) {
        int push = mux_queueing_push, pop = mux_queueing_pop;

        mux_queueing_push = mux_queueing_pop = mux_queueing_valid = 0;
        spin_unlock_irqrestore(&queue_push_lock, flags);
        mux_banner(mode == MUX_DISP_MODE_FULL ? 3 : 1);
        printk("mux_queueing_push = %d\n", push);
        printk("mux_queueing_pop = %d\n", pop);
        printk("mux_queueing_valid = %d\n", valid);
        mux_banner(mode == MUX_DISP_MODE_FULL ? 3 : 1);
        return;
    }
    spin_unlock_irqrestore(&queue_push_lock, flags);
}

static int mux_disp_queueing(void *data)
{
    MUX_DEBUG("Display Image Process & Queueing Loop - START!!\n");
    while (!kthread_should_stop())
        mux_queueing_pass();
    return 0;
}

/* ------------------------------------------------------------------ display thread */

static int wait_vsync(void)
{
    return tv_on ? tca_vsync1_wait() : tca_vsync0_wait();
}

static int mux_ring_broken(int valid, int push, int pop)
{
    /* With pictures waiting, push and pop must differ, so a completely full ring counts as broken
       as well: push 4, pop 1 and valid 3 is sound, push equal to pop with valid 3 is not. The
       rings must therefore keep a slot free. */
    return valid < 0 || (valid != 0 && push == pop);
}

static void mux_display_pass(void)
{
    /* One round of the display thread, paced by the vertical sync: it decides whether this vsync
       gets a new picture and, if so, programs the oldest finished buffer. */
    int path, valid, shown, vs;
    unsigned long flags;
    struct mux_disp_entry e;

    if (!atomic_read(&mux_output_enable)) {
        atomic_set(&mux_vsync_count, 0);
        atomic_set(&mux_shown_count, 0);
        msleep(2);
        return;
    }
    atomic_inc(&mux_vsync);
    wait_vsync();
    vs = atomic_inc_return(&mux_vsync_count);
    /* The count runs through 1 to 61 and the 62nd vsync sets it to 0, so the checks on the live
       rings below run once in every 62 vsyncs. */
    if (vs > 61) {
        atomic_set(&mux_vsync_count, 0);
        atomic_set(&mux_shown_count, 0);
        vs = 0;
        if (ACCESS_ONCE(mux_source) == MUX_SOURCE_LIVE) {
            if (ACCESS_ONCE(mux_disp_out.valid) > 3 && mutex_trylock(&display_lock)) {
                /* Live input that has fallen behind loses its oldest finished picture unseen,
                   which brings the delay down by one picture per window. */
                mux_disp_out.pop = (mux_disp_out.pop + 1) % MUX_DISP_BUFFERS;
                mux_disp_out.valid--;
                mutex_unlock(&display_lock);
            }
            if (mux_ring_broken(ACCESS_ONCE(mux_disp_out.valid), ACCESS_ONCE(mux_disp_out.push),
                                ACCESS_ONCE(mux_disp_out.pop)) ||
                mux_ring_broken(ACCESS_ONCE(mux_queueing_valid), ACCESS_ONCE(mux_queueing_push),
                                ACCESS_ONCE(mux_queueing_pop))) {
                /* The output is switched off first, so pushes are refused and composing stops
                   while the rings are emptied. If the lock is busy the rings stay as they are and
                   are checked again at the end of the next window. */
                atomic_set(&mux_output_enable, 0);
                if (mutex_trylock(&display_lock)) {
                    mux_disp_out.push = mux_disp_out.pop = mux_disp_out.valid = 0;
                    spin_lock_irqsave(&queue_push_lock, flags);
                    mux_queueing_push = mux_queueing_pop = mux_queueing_valid = 0;
                    mux_recv_mask = 0;
                    memset(mux_queue, 0, sizeof(mux_queue));
                    spin_unlock_irqrestore(&queue_push_lock, flags);
                    mutex_unlock(&display_lock);
                }
                msleep(100);
                atomic_set(&mux_output_enable, 1);
            }
        }
    }

    /* pacing: frame rate pictures in each window of 62 vsyncs */
    shown = atomic_read(&mux_shown_count);
    /* At 30 pictures a second: vsync 1 gives 30 > 0 and shows, vsync 2 gives 60 <= 62 and skips,
       vsync 3 gives 90 > 62 and shows. By vsync 61 exactly 30 have been let through. */
    if (vs * ACCESS_ONCE(mux_frame_rate) <= shown * 62)
        return;
    /* Counted before the ring is looked at, so a turn that finds no picture is lost rather than
       made up later in a burst. */
    atomic_inc(&mux_shown_count);

    if (lcd_on) {
        path = lcd_path;
    } else if (tv_on) {
        path = tv_path;
    } else {
        wait_vsync();
        if (mutex_trylock(&display_lock)) {
            atomic_set(&mux_vsync_count, 0);
            atomic_set(&mux_shown_count, 0);
            /* With neither output on, finished pictures are thrown away, so stale ones do not
               appear when an output comes back. */
            mux_disp_out.push = mux_disp_out.pop = mux_disp_out.valid = 0;
            mutex_unlock(&display_lock);
        }
        return;
    }
    if (ACCESS_ONCE(mux_disp_out.valid) == 0) {
        set_nocapture();
        return;
    }
    if (mutex_trylock(&display_lock)) {
        e = mux_disp_out.entry[mux_disp_out.pop];
        /* The popped buffer stays on the screen until a later one replaces it, so the ring needs a
           buffer beyond those counted as waiting. */
        VIOC_RDMA_SetImageBase(MUX_PATH_RDMA(path), e.y, e.u, e.v);
        VIOC_RDMA_SetImageEnable(MUX_PATH_RDMA(path));
        VIOC_WMIX_SetUpdate(MUX_PATH_WMIX(path));
        mux_disp_out.pop = (mux_disp_out.pop + 1) % MUX_DISP_BUFFERS;
        /* valid was read before the lock was taken, and a reset in between can have made it zero;
           the test keeps it from going negative. */
        if (mux_disp_out.valid > 0)
            mux_disp_out.valid--;
        else
            printk("@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n");
        mutex_unlock(&display_lock);
    }
    valid = ACCESS_ONCE(mux_disp_out.valid);
    if (valid > 5) {
        printk("**************************************************************\n");
        printk("mux_disp_out.push = %d\n", mux_disp_out.push);
        printk("mux_disp_out.pop = %d\n", mux_disp_out.pop);
        printk("mux_disp_out.valid = %d\n", valid);
        printk("**************************************************************\n");
        if (mutex_trylock(&display_lock)) {
            mux_disp_out.push = mux_disp_out.pop = mux_disp_out.valid = 0;
            mutex_unlock(&display_lock);
        }
    }
}

static int mux_disp_processing(void *data)
{
    while (!kthread_should_stop())
        mux_display_pass();
    return 0;
}

/* ------------------------------------------------------------------ statistics timer */

static void kerneltimer_timeover(unsigned long data);

static void kerneltimer_reg_timer(void)
{
    /* The period is 100 jiffies, so its length follows HZ: one second at HZ 100. The timer fires
       once and is armed again by its handler. */
    mux_timer.expires = jiffies + 100;
    mux_timer.function = kerneltimer_timeover;
    mux_timer.data = 0;
    add_timer(&mux_timer);
}

static void kerneltimer_timeover(unsigned long data)
{
    /* Reading and zeroing in one atomic step keeps counts that the threads or hooks add at the
       same moment; they fall into the next period. */
    int c0 = atomic_xchg(&mux_cnt[0], 0), c1 = atomic_xchg(&mux_cnt[1], 0);
    int p0 = atomic_xchg(&mux_pop[0], 0), p1 = atomic_xchg(&mux_pop[1], 0);
    int v = atomic_xchg(&mux_vsync, 0);

    /* debug_msg silences the line only; the counters are still cleared in each period. */
    if (atomic_read(&debug_msg))
        printk("MUX : CH(%d) C[%2d][%2d], P[%2d][%2d], V[%2d]\n", mux_disp.full_ch, c0, c1, p0, p1, v);
    kerneltimer_reg_timer();
}

void kerneltimer_init(void)
{
    atomic_set(&mux_cnt[0], 0);
    atomic_set(&mux_cnt[1], 0);
    atomic_set(&mux_pop[0], 0);
    atomic_set(&mux_pop[1], 0);
    atomic_set(&mux_vsync, 0);
    init_timer(&mux_timer);
    kerneltimer_reg_timer();
}

void kerneltimer_exit(void)
{
    /* Waits for a running handler and copes with one that arms itself again. The timer must have
       been set up by kerneltimer_init, and this must not be called from an interrupt. */
    del_timer_sync(&mux_timer);
}

/* ------------------------------------------------------------------ set-up and teardown */

static void mux_cvbs_gui_setup(void)
{
    /* Puts gui_page_a on the TV as an RGB565 layer, with a colour key so that the video can show
       through it. */
    VIOC_WMIX *wmix = tv_path ? VIOC_WMIX(1) : VIOC_WMIX(0);
    VIOC_RDMA *gui = tv_path ? VIOC_RDMA(5) : VIOC_RDMA(1);

    if (lcd_path == 0) {
        VIOC_RDMA_SetImageDisable(VIOC_RDMA(2));
        VIOC_RDMA_SetImageEnable(VIOC_RDMA(5));
    }
    VIOC_WMIX_SetPosition(wmix, 1, 0, 1);
    VIOC_WMIX_SetChromaKey(wmix, 1, 1, 255, 0, 255, 248, 252, 248);
    VIOC_RDMA_SetImageFormat(gui, VIOC_IMG_FMT_RGB565);
    VIOC_RDMA_SetImageOffset(gui, VIOC_IMG_FMT_RGB565, tv.width);
    /* The GUI page is RGB already, so the layer's YUV to RGB conversion is turned off. */
    VIOC_RDMA_SetImageY2REnable(gui, 0);
    VIOC_RDMA_SetImageSize(gui, tv.width, tv.height);
    VIOC_RDMA_SetImageBase(gui, gui_page_a, gui_page_a, gui_page_a);
    VIOC_RDMA_SetImageEnable(gui);
    VIOC_WMIX_SetUpdate(wmix);
    VIOC_RDMA_SetImageDisable(VIOC_RDMA(0));
    VIOC_RDMA_SetImageDisable(VIOC_RDMA(1));
    VIOC_RDMA_SetImageDisable(VIOC_RDMA(2));
    VIOC_DISP_TurnOff(VIOC_DISP(0));
}

static void mux_set_hooks(tcc_frame_hook_t hook)
{
    /* The decoder and live inputs 1 and 2 get the hook, and the remaining hooks are cleared
       whatever is passed. ACCESS_ONCE makes each of these one plain store, so a driver does not
       see half a pointer. */
    ACCESS_ONCE(fcn_tcc_dec_push) = hook;
    ACCESS_ONCE(fcn_tcc_live_push1) = hook;
    ACCESS_ONCE(fcn_tcc_live_push2) = hook;
    ACCESS_ONCE(fcn_tcc_live_push0) = NULL;
    ACCESS_ONCE(fcn_tcc_live_push3) = NULL;
    ACCESS_ONCE(fcn_tcc_jpeg_push0) = NULL;
    ACCESS_ONCE(fcn_tcc_jpeg_push1) = NULL;
    ACCESS_ONCE(fcn_tcc_jpeg_push2) = NULL;
    ACCESS_ONCE(fcn_tcc_jpeg_push3) = NULL;
    /* Orders the hook changes before what the caller does next; mux_teardown goes on to clear
       mux_running. */
    smp_mb();
}

/* Undoes mux_init, hooks first; waits (bounded) for pushes in progress. */
static void mux_teardown(void)
{
    /* Also the failure path of mux_init, so every step tests whether its part was set up and
       resets its marker afterwards. That makes a second call harmless. */
    int i;

    mux_set_hooks(NULL);
    atomic_set(&mux_running, 0);
    /* A decoder waiting in mux_push_queue leaves as soon as it sees mux_running at 0. The wait
       ends after 500 sleeps even if a push is still counted. */
    for (i = 0; i < 500 && atomic_read(&mux_pushers); i++)
        msleep(1);
    /* Both threads are ended before the engines are released and the buffers unmapped, because
       their passes use them. kthread_stop returns once the current pass is over. */
    if (mux_queue_task)
        kthread_stop(mux_queue_task);
    mux_queue_task = NULL;
    if (mux_disp_task)
        kthread_stop(mux_disp_task);
    mux_disp_task = NULL;
    if (g2d_opened)
        tccxxx_grp_release(NULL, &g2d_filp);
    g2d_opened = 0;
    if (scaler_opened)
        tccxxx_scaler_release(NULL, &scaler_filp);
    scaler_opened = 0;
    if (fb_scale_vbase)
        iounmap(fb_scale_vbase);
    fb_scale_vbase = NULL;
    /* With the addresses cleared, mux_blank_display_buffers skips the buffers instead of writing
       to unmapped memory. */
    memset(fb_scaler_vbuf, 0, sizeof(fb_scaler_vbuf));
    if (fb_video_vbase)
        iounmap(fb_video_vbase);
    fb_video_vbase = NULL;
}

static int mux_region(const char *name, pmap_t *p, unsigned long need)
{
    /* A region that is missing or smaller than needed is refused, and its record is zeroed so that
       no later code finds a usable looking base in it. */
    if (!pmap_get_info(name, p) || p->size < need) {
        printk(MUX_ERR "can't get physical memory '%s' (%lu bytes)\n", name, need);
        memset(p, 0, sizeof(*p));
        return -ENOMEM;
    }
    return 0;
}

int mux_init(void)
{
    /* wh is the LCD's pixel count, so wh * 2 bytes hold one RGB565 page. */
    unsigned long wh = (unsigned long)lcd_width * lcd_height;
    int i, ret;

    /* Cleared before anything can fail, since the failure path runs mux_teardown, which decides by
       these what to stop and release. */
    mux_disp_task = mux_queue_task = NULL;
    scaler_opened = g2d_opened = 0;
    memset(&scaler_filp, 0, sizeof(scaler_filp));
    memset(&g2d_filp, 0, sizeof(g2d_filp));
    atomic_set(&mux_pushers, 0);

    ret = mux_region("fb_video", &pmap_video, wh * 6);
    if (!ret) {
        fb_video_vbase = ioremap_nocache(pmap_video.base, wh * 6);
        if (!fb_video_vbase)
            ret = -ENOMEM;
    }
    if (ret)
        goto fail;
    /* Three pages in wh * 6 bytes: on 800x480 they start at 0, 768000 and 1536000 from the base. */
    gui_page_a = pmap_video.base;
    gui_page_draw = pmap_video.base + wh * 2;
    gui_page_b = pmap_video.base + wh * 4;
    gui_page_shown = gui_page_a;

    ret = mux_region("fb_scale", &pmap_scale, MUX_DISP_BUFFERS * MUX_DISP_BUFFER_SIZE);
    if (!ret) {
        fb_scale_vbase = ioremap_nocache(pmap_scale.base, MUX_DISP_BUFFERS * MUX_DISP_BUFFER_SIZE);
        if (!fb_scale_vbase)
            ret = -ENOMEM;
    }
    if (ret)
        goto fail;
    memset(fb_scale_vbase, 0, MUX_DISP_BUFFERS * MUX_DISP_BUFFER_SIZE);
    printk(" ++++++ fb_scaler : pbuf = %08X\n", pmap_scale.base);
    printk(" ++++++ fb_scaler : size = %08X\n", pmap_scale.size);
    for (i = 0; i < MUX_DISP_BUFFERS; i++) {
        /* The engines and the display use the physical address, the processor the mapped one; both
           step by the same buffer size, so index i means the same memory in each table. */
        fb_scaler_pbuf[i] = pmap_scale.base + i * MUX_DISP_BUFFER_SIZE;
        fb_scaler_vbuf[i] = (u8 *)fb_scale_vbase + i * MUX_DISP_BUFFER_SIZE;
        MUX_DEBUG("fb_scaler_pbuf[%d] = %p\n", i, (void *)(unsigned long)fb_scaler_pbuf[i]);
        MUX_DEBUG("fb_scaler_vbuf[%d] = %p\n", i, fb_scaler_vbuf[i]);
    }

    ret = mux_region("fb_g2d0", &pmap_g2d, wh * 8);
    if (ret)
        goto fail;
    /* The work buffer is the upper half of the region: 1536000 bytes on 800x480, where a picture
       takes 576000. */
    g2d_work = pmap_g2d.base + wh * 4;
    g2d_work_size = wh * 4;

    ret = mux_region("fb_jpeg", &pmap_jpeg, QV_MUX_AREA_SIZE);
    if (ret)
        goto fail;
    mux_fill_buffer_table();

    /* The locks and mux_running must be ready before the hooks are set, because a driver may push
       at once. Sets that arrive before the threads run wait in the ring, where the oldest are
       dropped. */
    spin_lock_init(&queue_push_lock);
    mutex_init(&display_lock);
    atomic_set(&mux_running, 1);
    mux_set_hooks(mux_frame_hook);

    /* Both engines are opened before the threads start, since the first queueing pass already
       sends a 2D request. */
    ret = tccxxx_scaler_open(NULL, &scaler_filp);
    if (ret < 0) {
        printk(MUX_ERR "unable to open the scaler\n");
        goto fail;
    }
    scaler_opened = 1;
    ret = tccxxx_grp_open(NULL, &g2d_filp);
    if (ret < 0) {
        printk(MUX_ERR "unable to open the 2D engine\n");
        goto fail;
    }
    g2d_opened = 1;

    if (cvbs_gui)
        mux_cvbs_gui_setup();

    mux_disp_task = kthread_run(mux_disp_processing, NULL, "qv_mux_thread");
    if (IS_ERR(mux_disp_task)) {
        printk(MUX_ERR "unable to create thread!! - Mux processing\n");
        ret = PTR_ERR(mux_disp_task);
        /* kthread_run reports failure as an error pointer, not NULL, and mux_teardown would pass
           it to kthread_stop if it were left here. */
        mux_disp_task = NULL;
        goto fail;
    }
    mux_queue_task = kthread_run(mux_disp_queueing, NULL, "qv_mux_thread2");
    if (IS_ERR(mux_queue_task)) {
        printk(MUX_ERR "unable to create thread!! - Mux queueing\n");
        ret = PTR_ERR(mux_queue_task);
        mux_queue_task = NULL;
        goto fail;
    }
    return 0;

fail:
    mux_teardown();
    return ret < 0 ? ret : -ENOMEM;
}

void mux_exit(void)
{
    /* The statistics timer is not stopped by this; kerneltimer_exit does that. */
    mux_teardown();
}
