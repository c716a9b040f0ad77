/*
 * qv_mux_main.c - the display multiplexer's device interface: load and exit,
 * the character device "/dev/qv_mux" with its requests and mapped area,
 * "/proc/mux_message" and the "fbrefresh" misc device.
 */
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/proc_fs.h>
#include <linux/miscdevice.h>
#include <linux/mm.h>
#include <linux/delay.h>
#include <linux/uaccess.h>
#include <linux/string.h>

#include <soc/vioc.h>

#include "qv_mux_drv.h"

/* Turns display requests from user space into changes of the state shared with the frame ring and
   composition. A request enters through mux_ioctl, which holds mux_request_lock while mux_request
   runs; the proc, fbrefresh and mmap entry points do not take that lock. Requests that rearrange
   the layout switch the output off, wait, write their fields and then put the old switch value
   back, so that a picture is not composed from half-changed fields. Loading fills in the default
   state, registers the interfaces, and only then calls mux_init and starts the timer; exit goes
   through the same steps backwards. */
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("QV_MUX Driver");

int lcd_width = 800;
int lcd_height = 480;
int cvbs_gui = 0;
/* Permission 0 gives the parameters no sysfs file. They can be set only at load, which is why
   mux_drv_init needs to check the screen size just once. */
module_param(lcd_width, int, 0);
module_param(lcd_height, int, 0);
module_param(cvbs_gui, int, 0);

#define MUX_DEV_NAME "qv_mux"

/* Requests are handled one at a time. */
static DEFINE_MUTEX(mux_request_lock);

/* These three double as marks of what exists: non-NULL or non-zero only after the matching
   creation succeeded. mux_unregister relies on that to know what to take down. */
static struct class *mux_class;
static struct proc_dir_entry *mux_proc_entry;
static int fbrefresh_registered;

/* ------------------------------------------------------------------ helpers */

/* The layout requests pause the output around their work. */
static int mux_pause(const char *what, int always)
{
    /* The exchange reads the old switch value and clears it in one step. The caller must hand the
       returned value to mux_resume. */
    int saved = atomic_xchg(&mux_output_enable, 0);

    if (always)
        printk("%s", what);
    else
        MUX_DEBUG("%s", what);
    /* Work that began before the switch went to 0 gets 40 ms to run out before the caller changes
       the layout. */
    msleep(40);
    return saved;
}

/* Writes back the saved value, not 1, so an output that was already paused stays paused: with the
   switch at 0 before the request, mux_pause returns 0 and 0 is stored again. */
static void mux_resume(int saved)
{
    atomic_set(&mux_output_enable, saved);
}

/* Sizes are kept even because 4:2:0 chroma has half the luma's width and height: 333 becomes 334,
   and 334 stays. */
static u16 even_up(u16 v)
{
    return (v & 1) ? (u16)(v + 1) : v;
}

/* The same rounding without narrowing to 16 bits, for the picture-in-picture sizes of mux_disp_t. */
static u32 even_up32(u32 v)
{
    return (v & 1) ? v + 1 : v;
}

/* Clearing the whole structures also clears their enable switches, so crop and window go off
   together. */
static void mux_zoom_off(void)
{
    memset(&full_crop, 0, sizeof(full_crop));
    memset(&full_window, 0, sizeof(full_window));
}

/* Request 768 and 264: all sizes 0 switch the zoom off. */
static void mux_set_zoom(const HAL_RECT *r)
{
    /* r[0] is the source crop and r[1] the window on the display. Only the four sizes decide:
       positions alone do not keep the zoom on, while a single non-zero size enables both
       rectangles. Callers pause the output first, since the fields are written one by one. */
    if (!r[0].w && !r[0].h && !r[1].w && !r[1].h) {
        mux_zoom_off();
        return;
    }
    full_crop.x = r[0].x;
    full_crop.y = r[0].y;
    full_crop.w = r[0].w;
    full_crop.h = r[0].h;
    full_crop.enable = 1;
    full_window.x = r[1].x;
    full_window.y = r[1].y;
    /* Only the window's size is rounded up; the crop is stored exactly as given. */
    full_window.w = even_up(r[1].w);
    full_window.h = even_up(r[1].h);
    full_window.enable = 1;
}

/* A picture size a display buffer holds. */
static int mux_output_size_ok(unsigned int w, unsigned int h)
{
    /* Luma takes w * h bytes and the two chroma planes together half of that. 720 x 576 gives
       414720 + 207360 = 622080, which just fits; 720 x 578 gives 624240 and is refused. Zero and
       odd sizes are refused as well. */
    return w && h && !(w & 1) && !(h & 1) && w * h + w * h / 2 <= MUX_DISP_BUFFER_SIZE;
}

/* An LCD picture must also fit the 2D engine's work buffer (laid out by
 * the module parameters). */
static int mux_lcd_size_fits(unsigned int w, unsigned int h)
{
    /* The work buffer is counted as four bytes for each screen pixel, the picture as one and a
       half. An 800 x 480 screen gives 1536000 bytes, enough for 720 x 576 (622080); a 400 x 240
       screen gives 384000, which is not. The 64-bit casts keep the products from wrapping. */
    return (u64)w * h * 3 / 2 <= (u64)lcd_width * lcd_height * 4;
}

static void mux_lcd_on(void)
{
    VIOC_RDMA *rdma = MUX_PATH_RDMA(lcd_path);
    VIOC_WMIX *wmix = MUX_PATH_WMIX(lcd_path);

    /* Both outputs are marked off before the path is reprogrammed, and only the LCD is marked on
       again. mux_tv_on does the reverse, so switching one on takes the other off. */
    lcd_on = 0;
    tv_on = 0;
    /* Leaves time for a picture already on its way before the read-DMA settings change under it. */
    msleep(50);
    VIOC_WMIX_SetPosition(wmix, 2, 0, 0);
    /* At 90 and 270 degrees the picture in memory has width and height exchanged: an 800 x 480 LCD
       is read as 480 x 800 with a line offset of 480. Size and offset must be exchanged together,
       or lines would be fetched from the wrong places. */
    if (mux_rotation == 1 || mux_rotation == 3) {
        /* the composed picture lies on its side */
        VIOC_RDMA_SetImageSize(rdma, lcd.height, lcd.width);
        VIOC_RDMA_SetImageOffset(rdma, lcd_format, lcd.height);
    } else {
        printk(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>!!!!!!!!!!!!!!!!!!!!!!!!!!!!!\n");
        printk("lcd.width = %d\n", lcd.width);
        printk("lcd.heigth = %d\n", lcd.height);
        VIOC_RDMA_SetImageSize(rdma, lcd.width, lcd.height);
        VIOC_RDMA_SetImageOffset(rdma, lcd_format, lcd.width);
    }
    VIOC_RDMA_SetImageFormat(rdma, lcd_format);
    VIOC_RDMA_SetImageY2REnable(rdma, 1);
    /* Set only after the read-DMA has been given the size, offset and format of the new picture. */
    lcd_on = 1;
    mux_reset_rings();
    MUX_DEBUG("IOCTL_SET_MUX_LCD_ONOFF - LCD ON\n");
}

static void mux_lcd_off(void)
{
    /* The flag goes down 50 ms before the image is disabled, so that a picture in progress can
       finish on a channel that is still running. */
    lcd_on = 0;
    msleep(50);
    VIOC_RDMA_SetImageDisable(MUX_PATH_RDMA(lcd_path));
    VIOC_WMIX_SetUpdate(MUX_PATH_WMIX(lcd_path));
    MUX_DEBUG("IOCTL_SET_MUX_LCD_ONOFF - LCD OFF\n");
}

static void mux_tv_on(void)
{
    VIOC_RDMA *rdma = MUX_PATH_RDMA(tv_path);
    VIOC_WMIX *wmix = MUX_PATH_WMIX(tv_path);
    /* Starting from 0 means that if no size gets filled in, the check below fails and the previous
       TV size stays in use. */
    unsigned int w = 0, h = 0;

    tv_on = 0;
    lcd_on = 0;
    msleep(50);
    /* The LCD image is disabled before the TV channel is set up; done afterwards, it would undo
       that set-up if both paths used the same read-DMA. */
    VIOC_RDMA_SetImageDisable(MUX_PATH_RDMA(lcd_path));
    VIOC_WMIX_SetUpdate(MUX_PATH_WMIX(lcd_path));
    VIOC_DISP_GetSize(MUX_PATH_DISP(tv_path), &w, &h);
    /* The display's own size is adopted only if a composed picture of that size fits. A 1920 x
       1080 display would need 3110400 bytes, so tv keeps its earlier size and the output is still
       switched on with it. */
    if (mux_output_size_ok(w, h)) {
        tv.width = w;
        tv.height = h;
    } else {
        printk(MUX_ERR "TV display size %ux%u does not fit a display buffer; keeping %dx%d\n", w, h, tv.width,
               tv.height);
    }
    VIOC_RDMA_SetImageY2REnable(rdma, 1);
    VIOC_RDMA_SetImageY2RMode(rdma, 0);
    VIOC_RDMA_SetImageOffset(rdma, tv_format, tv.width);
    VIOC_RDMA_SetImageFormat(rdma, tv_format);
    VIOC_RDMA_SetImageScale(rdma, 0, 0);
    VIOC_WMIX_SetPosition(wmix, 2, 0, 1);
    VIOC_RDMA_SetImageSize(rdma, tv.width, tv.height);
    VIOC_RDMA_SetImageIntl(rdma, 0);
    VIOC_WMIX_SetPosition(wmix, 2, 0, 1);
    tv_on = 1;
    mux_reset_rings();
    MUX_DEBUG("IOCTL_SET_MUX_CVBS_ONOFF - CVBS ON\n");
}

/* ------------------------------------------------------------------ /dev/qv_mux */

static int mux_open(struct inode *inode, struct file *filp)
{
    MUX_DEBUG("[QV_MUX Driver :  OPEN OK]\n");
    return 0;
}

static int mux_release(struct inode *inode, struct file *filp)
{
    return 0;
}

static int mux_mmap(struct file *filp, struct vm_area_struct *vma)
{
    /* A mapping covers whole pages, so the limit below is the area's size rounded up to a page. */
    unsigned long size = vma->vm_end - vma->vm_start;

    /* The area, from its start; nothing beyond it. */
    if (vma->vm_pgoff != 0 || size == 0 || size > PAGE_ALIGN(QV_MUX_AREA_SIZE)) {
        printk(MUX_ERR "mmap of %lu bytes at page %lu refused (the area is %u bytes from 0)\n", size,
               vma->vm_pgoff, QV_MUX_AREA_SIZE);
        return -EINVAL;
    }
    /* Uncached, so that what a process writes through the mapping goes to memory instead of
       staying in the CPU cache. */
    vma->vm_page_prot = pgprot_noncached(vma->vm_page_prot);
    vma->vm_flags |= VM_IO | VM_RESERVED;
    /* remap_pfn_range takes a page frame number, hence the shift of the area's physical base. */
    if (remap_pfn_range(vma, vma->vm_start, mux_area_base() >> PAGE_SHIFT, size, vma->vm_page_prot)) {
        printk("[QV_MUX Driver : remap_pfn_range FAILED]\n");
        return -EAGAIN;
    }
    /* The JPEG request takes the addresses of its stills from this table. */
    mux_fill_buffer_table();
    MUX_DEBUG("[QV_MUX Driver :  MMAP OK]\n");
    return 0;
}

/* copy_from_user returns the number of bytes it could not copy, so anything but 0 becomes -EFAULT.
   mux_put_word treats copy_to_user the same way. */
static int mux_get_word(void __user *arg, int *v)
{
    return copy_from_user(v, arg, sizeof(*v)) ? -EFAULT : 0;
}

static int mux_put_word(void __user *arg, int v)
{
    return copy_to_user(arg, &v, sizeof(v)) ? -EFAULT : 0;
}

/* Runs with mux_request_lock held and may sleep. Each request that takes an argument copies it in
   before changing any state or pausing the output, so a bad pointer leaves everything as it was. */
static long mux_request(unsigned int cmd, void __user *arg)
{
    int v, saved, i;
    HAL_RECT rects[2];
    display_size_t size;
    mux_disp_t disp;
    /* Static to keep the array off the small kernel stack; sharing one copy between callers works
       only because of the lock. */
    static mux_frame_unit_t units[QV_MUX_CHANNELS]; /* under mux_request_lock */

    switch (cmd) {
    /* Going live sets the rate back to 30 but leaves the layout alone, whereas the decoder request
       below keeps the rate and forces its own channel to full screen. */
    case IOCTL_SET_MUX_LIVE:
        saved = mux_pause("MUX-DEBUG : IOCTL_SET_MUX_LIVE\n", 0);
        mux_source = MUX_SOURCE_LIVE;
        mux_frame_rate = 30;
        mux_reset_rings();
        mux_resume(saved);
        return 0;

    case IOCTL_SET_MUX_DEC:
        saved = mux_pause("IOCTL_SET_MUX_DEC\n", 1);
        mux_source = MUX_SOURCE_DECODER;
        mux_reset_rings();
        mux_disp.mode = MUX_DISP_MODE_FULL;
        mux_disp.full_ch = QV_MUX_CH_DECODER;
        mux_resume(saved);
        return 0;

    /* Forces full screen on the decoder channel without pausing the output, then composes the
       still at once. */
    case IOCTL_SET_MUX_JPEG:
        if (copy_from_user(units, arg, sizeof(units)))
            return -EFAULT;
        printk("IOCTL_SET_MUX_JPEG\n");
        mux_disp.mode = MUX_DISP_MODE_FULL;
        mux_disp.full_ch = QV_MUX_CH_DECODER;
        memcpy(jpeg_units, units, sizeof(units));
        for (i = 0; i < QV_MUX_CHANNELS; i++) {
            mux_frame_unit_t *u = &jpeg_units[i];
            /* Widened to 64 bits before multiplying, so a huge width and height cannot wrap round
               to a product that passes the size check. */
            u64 n = (u64)u->width * u->height;

            if (i != mux_disp.full_ch && i != mux_disp.pip_ch)
                continue;
            /* a still that does not fit its buffer is not shown */
            if (!n || n * 3 / 2 > QV_MUX_BUFFER_SIZE) {
                /* A zero first address means "no picture"; the test after the loop and the JPEG
                   zoom request both look for it. */
                u->buf[0] = u->buf[1] = u->buf[2] = 0;
                continue;
            }
            /* For a shown channel the addresses come from the module's table, with the planes
               packed one after another. With 720 x 576, n is 414720: the second plane starts at
               +414720 and the third at +518400, and the picture ends at +622080. */
            u->buf[0] = mux_buffer_table[i];
            u->buf[1] = u->buf[0] + (u32)n;
            u->buf[2] = u->buf[1] + (u32)n / 4;
        }
        if (jpeg_units[mux_disp.full_ch].buf[0])
            mux_display_image(&jpeg_units[mux_disp.full_ch], NULL);
        return 0;

    case IOCTL_GET_MUX_JPEG_READY: {
        int old;

        if (mux_get_word(arg, &v))
            return -EFAULT;
        /* The caller passes the mask it is waiting for and gets the current one back. Waiting for
           3 while the mask is 1 returns 1 and clears nothing; once it is 3, the call returns 3 and
           resets it. */
        old = atomic_read(&jpeg_ready_mask);
        if (mux_put_word(arg, old))
            return -EFAULT;
        /* The mask is cleared only after the copy-out worked, so a failed call does not lose it.
           The compare-and-exchange leaves the mask alone if another bit was set since it was read. */
        if (old == v)
            atomic_cmpxchg(&jpeg_ready_mask, old, 0);
        return 0;
    }

    case IOCTL_SET_MUX_FPS:
        if (mux_get_word(arg, &v))
            return -EFAULT;
        /* An out-of-range rate is logged and the old one kept, but the caller still sees success. */
        if (v < 1 || v > 60) {
            printk(MUX_ERR "IOCTL_SET_MUX_FPS = %dfps is outside 1..60: ignored\n", v);
            return 0;
        }
        mux_frame_rate = v;
        printk("IOCTL_SET_MUX_FPS = %dfps\n", v);
        return 0;

    case IOCTL_SET_MUX_JPEG_COPY:
        if (mux_get_word(arg, &v))
            return -EFAULT;
        /* 1 marks a snapshot as requested. The next request reads the same mask and returns 1 once
           it holds anything else, 0 while the snapshot is outstanding. */
        atomic_set(&jpeg_request_mask, 1);
        mux_snapshot_geometry_changed();
        return 0;

    case IOCTL_GET_MUX_JPEG_COPY:
        return mux_put_word(arg, atomic_read(&jpeg_request_mask) != 1);

    case IOCTL_SET_MUX_JPEG_SNAP_RECT:
        if (copy_from_user(rects, arg, sizeof(rects)))
            return -EFAULT;
        jpeg_snap_in.x = rects[0].x;
        jpeg_snap_in.y = rects[0].y;
        jpeg_snap_in.w = rects[0].w;
        jpeg_snap_in.h = rects[0].h;
        /* Only the size of the second rectangle is used; the output always starts at 0,0. */
        jpeg_snap_out.x = 0;
        jpeg_snap_out.y = 0;
        jpeg_snap_out.w = rects[1].w;
        jpeg_snap_out.h = rects[1].h;
        mux_snapshot_geometry_changed();
        return 0;

    case IOCTL_SET_MUX_JPEG_ZOOM:
        if (copy_from_user(rects, arg, sizeof(rects)))
            return -EFAULT;
        saved = mux_pause("MUX-DEBUG : IOCTL_SET_MUX_JPEG_ZOOM\n", 0);
        mux_set_zoom(rects);
        mux_resume(saved);
        /* composed once the output runs again: a paused output shows nothing */
        if (jpeg_units[mux_disp.full_ch].buf[0])
            mux_display_image(&jpeg_units[mux_disp.full_ch], NULL);
        else
            printk("JPEG_IMAGE_BUFFER is NULL!!!!!\n");
        return 0;

    case IOCTL_SET_MUX_DISP:
        if (copy_from_user(&disp, arg, sizeof(disp)))
            return -EFAULT;
        /* full_ch later indexes jpeg_units and serves as a shift count for redraw_mask, so bad
           channels are refused before the output is paused. */
        if (disp.full_ch >= QV_MUX_CHANNELS || disp.pip_ch >= QV_MUX_CHANNELS) {
            printk(MUX_ERR "IOCTL_SET_MUX_DISP: channel %d, %d refused (channels are 0..3)\n", disp.full_ch,
                   disp.pip_ch);
            return -EINVAL;
        }
        saved = mux_pause("MUX-DEBUG : IOCTL_SET_MUX_DISP\n", 0);
        disp.pip_width = even_up32(disp.pip_width);
        disp.pip_height = even_up32(disp.pip_height);
        mux_disp = disp;
        MUX_DEBUG("mux_disp.mode = %s\n", mux_disp.mode ? "PIP" : "FULL");
        MUX_DEBUG("mux_disp.ch = %d, %d\n", mux_disp.full_ch, mux_disp.pip_ch);
        MUX_DEBUG("mux_disp.pip = %d,%d -> %d x %d\n", mux_disp.pip_x, mux_disp.pip_y, mux_disp.pip_width,
                  mux_disp.pip_height);
        /* Each layout request sets the rotation back to 90 degrees, so a different
           IOCTL_SET_MUX_ROTATE value has to be sent after it. */
        mux_rotation = 1;
        /* Flip 1 is used only when the rear channel fills the screen; with picture-in-picture the
           selector is 0 even if the rear is the full channel. */
        mux_flip_mode = (mux_disp.mode == MUX_DISP_MODE_FULL && mux_disp.full_ch == QV_MUX_CH_REAR) ? 1 : 0;
        mux_resume(saved);
        return 0;

    case IOCTL_SET_MUX_DISP_FULL:
        if (copy_from_user(&size, arg, sizeof(size)))
            return -EFAULT;
        saved = mux_pause("MUX-DEBUG : IOCTL_SET_MUX_DISP_FULL\n", 0);
        /* Moves and enables the window only; a source crop set by an earlier zoom request stays in
           force. */
        full_window.x = size.x;
        full_window.y = size.y;
        full_window.w = even_up(size.width);
        full_window.h = even_up(size.height);
        full_window.enable = 1;
        MUX_DEBUG("Display FULL = %d,%d -> %d x %d\n", full_window.x, full_window.y, full_window.w, full_window.h);
        mux_resume(saved);
        return 0;

    case IOCTL_SET_MUX_DISP_PIP:
        if (copy_from_user(&size, arg, sizeof(size)))
            return -EFAULT;
        saved = mux_pause("MUX-DEBUG : IOCTL_SET_MUX_DISP_FULL\n", 0);
        /* Changes only the inset's place and size; mode and channels stay as IOCTL_SET_MUX_DISP
           left them. */
        mux_disp.pip_x = size.x;
        mux_disp.pip_y = size.y;
        mux_disp.pip_width = even_up(size.width);
        mux_disp.pip_height = even_up(size.height);
        MUX_DEBUG("Display PIP  = %d,%d -> %d x %d\n", mux_disp.pip_x, mux_disp.pip_y, mux_disp.pip_width,
                  mux_disp.pip_height);
        mux_resume(saved);
        return 0;

    case IOCTL_SET_MUX_RESERVED:
        return 0;

    case IOCTL_SET_MUX_ZOOM:
        if (copy_from_user(rects, arg, sizeof(rects)))
            return -EFAULT;
        saved = mux_pause("MUX-DEBUG : IOCTL_SET_MUX_ZOOM\n", 0);
        mux_set_zoom(rects);
        /* Bit n stands for channel n, so full channel 2 sets 0x4. The bit is set before the output
           resumes, so the redraw is already requested when composition starts again. */
        atomic_set_mask(1u << mux_disp.full_ch, &redraw_mask);
        mux_resume(saved);
        return 0;

    case IOCTL_SET_MUX_OUTPUT_PAUSE:
        if (mux_get_word(arg, &v))
            return -EFAULT;
        /* The sense is inverted here: non-zero pauses, 0 runs. IOCTL_SET_MUX_DISP_ONOFF writes the
           same switch the other way round. */
        atomic_set(&mux_output_enable, v ? 0 : 1);
        return 0;

    case IOCTL_SET_MUX_ZOOMOUT:
        saved = mux_pause("MUX-DEBUG : IOCTL_SET_MUX_ZOOMOUT\n", 0);
        mux_zoom_off();
        atomic_set_mask(1u << mux_disp.full_ch, &redraw_mask);
        mux_resume(saved);
        return 0;

    case IOCTL_SET_MUX_LCD_ONOFF:
        if (mux_get_word(arg, &v))
            return -EFAULT;
        if (v)
            mux_lcd_on();
        else
            mux_lcd_off();
        return 0;

    case IOCTL_SET_MUX_CVBS_ONOFF:
        if (mux_get_word(arg, &v))
            return -EFAULT;
        if (v)
            mux_tv_on();
        else
            tv_on = 0;
        return 0;

    case IOCTL_SET_MUX_DISP_ONOFF:
        if (mux_get_word(arg, &v))
            return -EFAULT;
        /* The order matters when switching off: first stop the output, then wait 50 ms, then blank
           the buffers. Blanked earlier, they could be drawn over by a composition still in
           progress. */
        atomic_set(&mux_output_enable, v);
        msleep(50);
        if (v) {
            printk("IOCTL_SET_MUX_DISP_ONOFF - DISP ON\n");
        } else {
            printk("IOCTL_SET_MUX_DISP_ONOFF - DISP OFF\n");
            mux_blank_display_buffers();
            printk("-> VIDEO BUFFER CLEAR.\n");
            mux_reset_rings();
        }
        return 0;

    case IOCTL_SET_MUX_ROTATE:
        if (mux_get_word(arg, &v))
            return -EFAULT;
        /* mux_lcd_on chooses the read-DMA size from this value when it runs; this request does not
           reprogram the channel itself. */
        mux_rotation = v;
        printk("IOCTL_SET_MUX_ROTATE = %d\n", v);
        switch (v) {
        case 0: printk("ROTATE 0\n"); break;
        case 1: printk("ROTATE 90\n"); break;
        case 2: printk("ROTATE 180\n"); break;
        case 3: printk("ROTATE 270\n"); break;
        }
        return 0;

    case IOCTL_SET_MUX_CVBS_RES:
        if (copy_from_user(&size, arg, sizeof(size)))
            return -EFAULT;
        if (!mux_output_size_ok(size.width, size.height)) {
            printk(MUX_ERR "IOCTL_SET_MUX_CVBS_RES = %dx%d does not fit a display buffer: refused\n", size.width,
                   size.height);
            return -EINVAL;
        }
        tv.width = size.width;
        tv.height = size.height;
        printk("IOCTL_SET_MUX_CVBS_RES = %dx%d\n", tv.width, tv.height);
        /* The 576-line picture belongs to 25 pictures a second, every other height gets 30. This
           replaces a rate set earlier with IOCTL_SET_MUX_FPS. */
        mux_frame_rate = tv.height == 576 ? 25 : 30;
        return 0;

    case IOCTL_SET_MUX_LCD_RES:
        if (copy_from_user(&size, arg, sizeof(size)))
            return -EFAULT;
        /* Two limits apply: the display buffer, which is fixed, and the 2D engine's work buffer,
           which depends on the module parameters. */
        if (!mux_output_size_ok(size.width, size.height) || !mux_lcd_size_fits(size.width, size.height)) {
            printk(MUX_ERR "IOCTL_SET_MUX_LCD_RES = %dx%d does not fit the display buffers: refused\n",
                   size.width, size.height);
            return -EINVAL;
        }
        /* Only stored here; the read-DMA is given the new size when mux_lcd_on next runs. */
        lcd.width = size.width;
        lcd.height = size.height;
        printk("####################IOCTL_SET_MUX_LCD_RES lcd.width = %d\n", lcd.width);
        printk("####################IOCTL_SET_MUX_LCD_RES lcd.height = %d\n", lcd.height);
        return 0;

    case IOCTL_SET_MUX_GUI_ROTATE:
        if (copy_from_user(&size, arg, sizeof(size)))
            return -EFAULT;
        /* The rectangle may touch the edge but not cross it: on an 800-wide screen, x 400 with
           width 400 is accepted and width 402 refused. */
        if (!size.width || !size.height || size.x + size.width > lcd_width || size.y + size.height > lcd_height) {
            printk(MUX_ERR "IOCTL_SET_MUX_GUI_ROTATE: %d,%d %dx%d is not on the %dx%d screen: refused\n", size.x,
                   size.y, size.width, size.height, lcd_width, lcd_height);
            return -EINVAL;
        }
        gui_rect.x = size.x;
        gui_rect.y = size.y;
        gui_rect.w = size.width;
        gui_rect.h = size.height;
        /* Raised only after gui_rect is complete, because the flag announces that the rectangle is
           ready to be used. */
        atomic_set(&gui_rotate_request, 1);
        /* Waits for the flag to be cleared elsewhere, 60 rounds of at least 5 ms each. Other
           requests are held up meanwhile, since the lock stays taken. On a timeout the flag stays
           set and the caller still gets 0. */
        for (i = 0; i < 60 && atomic_read(&gui_rotate_request); i++)
            msleep(5);
        if (atomic_read(&gui_rotate_request))
            printk("IOCTL_SET_MUX_GUI_ROTATE Time out!!!!! 300ms over!!!\n");
        return 0;

    case IOCTL_SET_MUX_DEBUG_MSG:
        if (mux_get_word(arg, &v))
            return -EFAULT;
        atomic_set(&debug_msg, v);
        printk("IOCTL_SET_MUX_DEBUG_MSG = %s\n", v ? "ON" : "OFF");
        return 0;

    /* The lane and motion flags work alike: user space clears one, then polls it with the matching
       GET request until it reads non-zero. */
    case IOCTL_CLR_MUX_ALGO_IMAGE:
        atomic_set(&lane_ready, 0);
        return 0;
    case IOCTL_GET_MUX_ALGO_IMAGE:
        return mux_put_word(arg, atomic_read(&lane_ready));
    case IOCTL_CLR_MUX_MOTION_FRONT:
        atomic_set(&motion_ready[QV_MUX_CH_FRONT], 0);
        return 0;
    case IOCTL_GET_MUX_MOTION_FRONT:
        return mux_put_word(arg, atomic_read(&motion_ready[QV_MUX_CH_FRONT]));
    case IOCTL_CLR_MUX_MOTION_REAR:
        atomic_set(&motion_ready[QV_MUX_CH_REAR], 0);
        return 0;
    case IOCTL_GET_MUX_MOTION_REAR:
        return mux_put_word(arg, atomic_read(&motion_ready[QV_MUX_CH_REAR]));

    default:
        /* 1026 and 2304..2306 too: their senders see success */
        printk(MUX_ERR "Unsupported ioctl[%d]!!!\n", cmd);
        return 0;
    }
}

static long mux_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    long ret;

    /* A mutex and not a spinlock, because requests sleep and copy to and from user memory. */
    mutex_lock(&mux_request_lock);
    ret = mux_request(cmd, (void __user *)arg);
    mutex_unlock(&mux_request_lock);
    return ret;
}

static const struct file_operations mux_fops = {
    .owner = THIS_MODULE,
    .open = mux_open,
    .release = mux_release,
    .unlocked_ioctl = mux_ioctl,
    .mmap = mux_mmap,
};

/* ------------------------------------------------------------------ /proc/mux_message */

static int mux_proc_read(char *page, char **start, off_t off, int count, int *eof, void *data)
{
    /* The whole text is written on each call, whatever offset and count say; setting eof tells the
       proc code that nothing follows. */
    int len = sprintf(page, "usage : echo e(enable)/d(disable) > /proc/mux_message\n");

    *eof = 1;
    return len;
}

static int mux_proc_write(struct file *file, const char __user *buffer, unsigned long count, void *data)
{
    char c;

    /* Only the first byte is looked at, so the newline that echo adds does no harm. On success the
       full count is returned, which keeps the writer from sending the rest again. */
    if (count < 1 || get_user(c, buffer))
        return -EFAULT;
    if (c == 'e') {
        atomic_set(&debug_msg, 1);
        printk("MUX : Setting Debug Mode to %s\n", "Enable");
        return count;
    }
    if (c == 'd') {
        atomic_set(&debug_msg, 0);
        return count;
    }
    return -EFAULT;
}

/* ------------------------------------------------------------------ fbrefresh */

static int fbrefresh_open(struct inode *inode, struct file *filp)
{
    printk("Open FB-Refresh Function\n");
    return 0;
}

static int fbrefresh_release(struct inode *inode, struct file *filp)
{
    return 0;
}

static ssize_t fbrefresh_write(struct file *filp, const char __user *buf, size_t count, loff_t *pos)
{
    /* Any write asks for one refresh; the data is not read, and the full count is returned so the
       writer considers it consumed. */
    atomic_set(&fb_refresh_once, 1);
    return count;
}

static long fbrefresh_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    /* Other commands change nothing and also return 0. */
    if (cmd == FBREFRESH_CONTINUOUS_OFF)
        atomic_set(&fb_refresh_continuous, 0);
    else if (cmd == FBREFRESH_CONTINUOUS_ON)
        atomic_set(&fb_refresh_continuous, 1);
    return 0;
}

static const struct file_operations fbrefresh_fops = {
    .owner = THIS_MODULE,
    .open = fbrefresh_open,
    .release = fbrefresh_release,
    .write = fbrefresh_write,
    .unlocked_ioctl = fbrefresh_ioctl,
};

static struct miscdevice fbrefresh_dev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "fbrefresh",
    .fops = &fbrefresh_fops,
};

/* ------------------------------------------------------------------ load and exit */

static void mux_unregister(void)
{
    /* Serves both a failed mux_init and module exit. Each mark is checked before its part is
       removed and reset afterwards, so parts that could not be created at load are skipped. */
    if (fbrefresh_registered)
        misc_deregister(&fbrefresh_dev);
    fbrefresh_registered = 0;
    if (mux_proc_entry)
        remove_proc_entry("mux_message", NULL);
    mux_proc_entry = NULL;
    if (mux_class) {
        /* The device node has to go before the class it belongs to. */
        device_destroy(mux_class, MKDEV(QV_MUX_MAJOR, QV_MUX_MINOR));
        class_destroy(mux_class);
    }
    mux_class = NULL;
    /* Needs no mark, since both callers run only after register_chrdev has succeeded. */
    unregister_chrdev(QV_MUX_MAJOR, MUX_DEV_NAME);
}

static int __init mux_drv_init(void)
{
    struct device *dev;
    int ret;

    printk(MUX_VERSION_BANNER);
    /* The GUI pages, the lane image and the default snapshot size follow
     * these; they must give pictures the regions and buffers hold. */
    if (lcd_width <= 0 || lcd_height <= 0 || (lcd_width & 1) || (lcd_height & 1) || lcd_width > 1920 ||
        lcd_height > 1080) {
        printk(MUX_ERR "lcd_width=%d lcd_height=%d: not a screen size this driver can use\n", lcd_width,
               lcd_height);
        return -EINVAL;
    }
    /* Comes before registration, because a process can open the device and send requests as soon
       as it is registered. */
    mux_state_defaults();

    ret = register_chrdev(QV_MUX_MAJOR, MUX_DEV_NAME, &mux_fops);
    if (ret < 0) {
        printk(MUX_ERR "unable to get major %d for QV_MUX device \n", QV_MUX_MAJOR);
        return ret;
    }
    mux_class = class_create(THIS_MODULE, MUX_DEV_NAME);
    /* class_create reports failure as an error pointer, not NULL. The variable is reset to NULL on
       this path so that it never holds an error pointer as if it were a class. */
    if (IS_ERR(mux_class)) {
        ret = PTR_ERR(mux_class);
        printk(MUX_ERR "unable to create the class %s\n", MUX_DEV_NAME);
        mux_class = NULL;
        unregister_chrdev(QV_MUX_MAJOR, MUX_DEV_NAME);
        return ret;
    }
    dev = device_create(mux_class, NULL, MKDEV(QV_MUX_MAJOR, QV_MUX_MINOR), NULL, MUX_DEV_NAME);
    if (IS_ERR(dev)) {
        ret = PTR_ERR(dev);
        printk(MUX_ERR "unable to create the device node %s\n", MUX_DEV_NAME);
        /* Undone by hand in reverse order: class first, then the major number. */
        class_destroy(mux_class);
        mux_class = NULL;
        unregister_chrdev(QV_MUX_MAJOR, MUX_DEV_NAME);
        return ret;
    }

    mux_proc_entry = create_proc_entry("mux_message", 0644, NULL);
    /* A missing proc entry or fbrefresh device is only logged; the multiplexer loads without them. */
    if (!mux_proc_entry) {
        printk("MUX : create /proc/mux_message failed!\n");
    } else {
        mux_proc_entry->read_proc = mux_proc_read;
        mux_proc_entry->write_proc = mux_proc_write;
    }

    /* One refresh is already pending at load, while continuous refresh starts off. */
    atomic_set(&fb_refresh_once, 1);
    atomic_set(&fb_refresh_continuous, 0);
    if (misc_register(&fbrefresh_dev) < 0)
        printk("<3>fbrefresh: can't misc_register on %s\n", __func__);
    else
        fbrefresh_registered = 1;

    /* Cleared before mux_init, so that a flag set once the module is working is not wiped here. */
    atomic_set(&motion_ready[QV_MUX_CH_REAR], 0);
    atomic_set(&motion_ready[QV_MUX_CH_FRONT], 0);
    atomic_set(&lane_ready, 0);
    ret = mux_init();
    if (ret < 0) {
        mux_unregister();
        return ret;
    }
    /* Started last, after mux_init has succeeded, so the failure path above has no timer to stop. */
    kerneltimer_init();
    return 0;
}

static void __exit mux_drv_exit(void)
{
    /* The timer stops first, before mux_exit and the unregistering take away what was set up ahead
       of it. */
    kerneltimer_exit();
    mux_exit();
    mux_unregister();
}

module_init(mux_drv_init);
module_exit(mux_drv_exit);
