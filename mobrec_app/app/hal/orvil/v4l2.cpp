// v4l2 - opening the capture devices and the capture streaming steps.
//
// Device 0 also opens the framebuffer, the overlay, the TV encoder and the
// display multiplexer, whose area is mapped once and published for the
// motion and lane detectors and the snapshot path.  The capture buffers are
// not mapped here: frames go from the capture driver to the multiplexer and
// the encoder driver inside the kernel.
#include "v4l2.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "board.h"

// Takes the descriptor of the first successful device 0 open and keeps it. close_device does not
// reset it.
int g_mux_fd = -1;
// Points to QV_MUX_MAP_SIZE bytes shared with the multiplexer driver. close_device leaves the
// mapping in place, so readers may keep the pointer across a close. Only v4l2_reset_state unmaps
// it.
unsigned char *psnapshot_buf = nullptr;

namespace {

bool s_mux_mapped = false;   // the multiplexer has been opened and mapped once

// Gives log lines one fixed file name, whatever __FILE__ would expand to.
const char *src_name()
{
    return "v4l2.c";
}

}  // namespace

// Clearing s_mux_mapped makes the next open_device on device 0 map the area again. The unmap has
// to come before psnapshot_buf is cleared, as that is the only record of the address.
void v4l2_reset_state(void)
{
    if (psnapshot_buf)
        board_munmap(psnapshot_buf, QV_MUX_MAP_SIZE);
    g_mux_fd = -1;
    psnapshot_buf = nullptr;
    s_mux_mapped = false;
}

// Must run before open_device, which reads camdev to decide whether the display devices are opened
// too.
void init_camera_data(CameraDevice *dev, int width, int height, int id)
{
    memset(dev, 0, sizeof *dev);
    // After the memset the descriptors would be 0, which is a valid descriptor number, so each one
    // is set to -1 to mean not open.
    dev->fd = -1;
    dev->fb_fd0 = -1;
    dev->overlay_fd = -1;
    dev->viqe_fd = -1;
    dev->composite_fd = -1;
    dev->qv_mux_fd = -1;
    dev->preview_width = width;
    dev->preview_height = height;
    dev->camdev = id;
}

void open_device(CameraDevice *dev, const char *path)
{
    dev->fd = board_open(path, O_RDWR);
    if (dev->fd < 0) {
        printf("[%s:%d] ERROR ::  CAMERA Driver Open : fd[%d]\n", "open_device", __LINE__, dev->fd);
        exit(1);
    }
    // Only device 0 goes on to the display devices; for the others the remaining descriptors stay
    // at -1.
    if (dev->camdev != 0)
        return;

    dev->fb_fd0 = board_open("/dev/fb0", O_RDWR);
    if (dev->fb_fd0 < 0) {
        printf("[%s:%d] ERROR ::  LCD Driver Open : fd[%d]\n", "open_device", __LINE__, dev->fb_fd0);
        exit(1);
    }
    dev->overlay_fd = board_open("/dev/overlay", O_RDWR);
    if (dev->overlay_fd < 0) {
        printf("[%s:%d] ERROR ::  Overlay Driver Open : fd[%d]\n", "open_device", __LINE__, dev->overlay_fd);
        exit(1);
    }
    dev->composite_fd = board_open("/dev/composite", O_RDWR);
    if (dev->composite_fd < 0) {
        // errno is saved first because the printf before strerror may change it.
        int e = errno;
        printf("ERROR ::  COMPOSITE Driver Open : fd[%d]\n", dev->composite_fd);
        printf("ERROR : %s\n", strerror(e));
        exit(1);
    }
    const char *mux_path = "/dev/qv_mux";
    dev->qv_mux_fd = board_open(mux_path, O_RDWR);
    if (dev->qv_mux_fd < 0) {
        int e = errno;
        printf("ERROR ::  QV_MUX Driver Open : device path=%s, fd[%d]\n", mux_path, dev->qv_mux_fd);
        printf("ERROR : %s\n", strerror(e));
        exit(1);
    }
    // Device 0 can be opened again after close_device. The area is then not mapped a second time,
    // and g_mux_fd and psnapshot_buf keep their first values.
    if (!s_mux_mapped) {
        g_mux_fd = dev->qv_mux_fd;
        void *p = board_mmap(nullptr, QV_MUX_MAP_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, g_mux_fd, 0);
        // mmap reports failure as MAP_FAILED, which is not null. The pointer is published only
        // after this test, so readers see either null or a usable mapping.
        if (p == MAP_FAILED) {
            printf("[%s:%d] snapshot mmap failed\n", src_name(), __LINE__);
            exit(1);
        }
        psnapshot_buf = static_cast<unsigned char *>(p);
        s_mux_mapped = true;
        printf("[%s:%d] snapshot mmap ok, size:%d\n", src_name(), __LINE__, QV_MUX_MAP_SIZE);
    }
}

// Runs format, buffers, queueing and stream-on in that order. A failed buffer request ends the
// program, while the other failures just return. Nothing is handed back, so a caller can tell
// success only by cam_mode having become MODE_PREVIEW.
void camif_start_stream(CameraDevice *dev, int width, int height)
{
    // 1. The capture format.
    memset(&dev->vid_fmt, 0, sizeof dev->vid_fmt);
    dev->vid_fmt.type = QV_V4L2_BUF_TYPE_VIDEO_CAPTURE;
    dev->vid_fmt.fmt.pix.width = (uint32_t)width;
    dev->vid_fmt.fmt.pix.height = (uint32_t)height;
    dev->vid_fmt.fmt.pix.pixelformat = QV_V4L2_PIX_FMT_YVU420;
    dev->vid_fmt.fmt.pix.field = QV_V4L2_FIELD_INTERLACED;
    // Three bytes for every two pixels: a full Y plane plus two quarter-size chroma planes. For
    // example 1280 x 720 gives 921600 * 3 / 2 = 1382400 bytes.
    dev->vid_fmt.fmt.pix.sizeimage = (uint32_t)width * (uint32_t)height * 3 / 2;
    if (board_ioctl(dev->fd, VIDIOC_S_FMT, &dev->vid_fmt) < 0) {
        printf(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", "_camif_init_format",
               __LINE__);
        return;
    }
    // VIDIOC_S_FMT may adjust the record to what the driver supports, so the size logged here is
    // the one granted, which can differ from width and height.
    printf(">>>>> [%s:%d] VIDIOC_S_FMT: get self[%d]->vid_fmt.fmt.pix info, %d x %d\n", "_camif_init_format",
           __LINE__, dev->camdev, (int)dev->vid_fmt.fmt.pix.width, (int)dev->vid_fmt.fmt.pix.height);

    // 2. The buffers.
    memset(&dev->vid_buf, 0, sizeof dev->vid_buf);
    // cam_mode still holds the mode from before this start; it changes only at the end of the
    // function.
    dev->vid_buf.count = dev->cam_mode == MODE_CAPTURE ? 1 : HAL_CAPTURE_BUFFERS;
    dev->vid_buf.type = QV_V4L2_BUF_TYPE_VIDEO_CAPTURE;
    dev->vid_buf.memory = QV_V4L2_MEMORY_MMAP;
    if (board_ioctl(dev->fd, VIDIOC_REQBUFS, &dev->vid_buf) < 0) {
        printf(" ERROR :: cam ioctl() in function VIDIOC_REQBUFS failed!");
        exit(1);
    }
    // The driver writes back the number of buffers it really allocated, which may be lower than
    // requested. The loops below use that number.
    if (dev->vid_buf.count < 1) {
        printf("ERROR :: Insufficient buffer memory on camera\n");
        exit(1);
    }
    printf(">>>>> [%s:%d] ID(%d) Buffer Count : %d \n", "_camif_init_buffer", __LINE__, dev->camdev,
           (int)dev->vid_buf.count);
    printf(">>>>> app[%s:%d]end \n", "_camif_init_buffer", __LINE__);

    // 3. Query and queue every buffer.
    for (uint32_t i = 0; i < dev->vid_buf.count; i++) {
        // The answer is dropped, since nothing is mapped from it. All queries finish before the
        // first buffer is queued, so a failure here leaves the queue empty.
        v4l2_buffer32_t buf;
        memset(&buf, 0, sizeof buf);
        buf.index = i;
        buf.type = QV_V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = QV_V4L2_MEMORY_MMAP;
        if (board_ioctl(dev->fd, VIDIOC_QUERYBUF, &buf) < 0) {
            printf(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_QUERYBUF failed!\n", src_name(), __LINE__);
            return;
        }
    }
    // The driver can fill only queued buffers, so all of them are handed over before the stream
    // starts.
    for (uint32_t i = 0; i < dev->vid_buf.count; i++) {
        v4l2_buffer32_t buf;
        memset(&buf, 0, sizeof buf);
        buf.index = i;
        buf.type = QV_V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = QV_V4L2_MEMORY_MMAP;
        if (board_ioctl(dev->fd, VIDIOC_QBUF, &buf) < 0) {
            printf(">>>>> [%s:%d] VIDIOC_QBUF\n", src_name(), __LINE__);
            return;
        }
    }

    // 4. Stream on.
    int type = QV_V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (board_ioctl(dev->fd, VIDIOC_STREAMON, &type) < 0) {
        printf(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMON\n", src_name(), __LINE__);
        return;
    }
    // Reached only when every step worked. camif_stop_stream acts on this mode alone, so a start
    // that returned early is not followed by a VIDIOC_STREAMOFF.
    dev->cam_mode = MODE_PREVIEW;
}

// A second call does nothing, because the first one leaves MODE_PREVIEW. Stream-off also takes all
// buffers off the driver's queues, which is why a restart has to queue them again.
void camif_stop_stream(CameraDevice *dev)
{
    if (dev->cam_mode != MODE_PREVIEW)
        return;
    int type = QV_V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (board_ioctl(dev->fd, VIDIOC_STREAMOFF, &type) < 0) {
        printf(">>>>> [%s:%d] ERROR :: Can't VIDIOC_STREAMOFF\n", src_name(), __LINE__);
        exit(1);
    }
    dev->cam_mode = MODE_PREVIEW_STOP;
}

// Both sizes are ignored: the capture size is set by the arguments of camif_start_stream. A
// running stream is only logged.
void camif_set_resolution(CameraDevice *dev, int width, int height)
{
    (void)width;
    (void)height;
    if (dev->cam_mode == MODE_PREVIEW)
        printf(">>>>> [%s:%d] already start capture[%d]\n", src_name(), __LINE__, dev->camdev);
}

// Asks the driver for the format in force rather than reading vid_fmt. On -1, *width and *height
// are left unwritten.
int camif_get_resolution(int fd, int *width, int *height)
{
    v4l2_format32_t fmt;
    memset(&fmt, 0, sizeof fmt);
    fmt.type = QV_V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (board_ioctl(fd, VIDIOC_G_FMT, &fmt) < 0) {
        printf(">>>>> [%s:%d] ERROR :: cam ioctl() in function VIDIOC_S_FMT failed!\n", src_name(), __LINE__);
        return -1;
    }
    *width = (int)fmt.fmt.pix.width;
    *height = (int)fmt.fmt.pix.height;
    return 0;
}

namespace {

// Queries each of the device's buffers, stopping at the first failure.
void query_buffers(CameraDevice *dev)
{
    // Skips a device that was never opened or is already closed, whose fd is -1.
    if (dev->fd <= 0)
        return;
    // The count is still 0 if no start has requested buffers, so the loop then does nothing. The
    // second bound caps whatever number the driver wrote back.
    for (uint32_t i = 0; i < dev->vid_buf.count && i < HAL_CAPTURE_BUFFERS; i++) {
        v4l2_buffer32_t buf;
        memset(&buf, 0, sizeof buf);
        buf.index = i;
        buf.type = QV_V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = QV_V4L2_MEMORY_MMAP;
        if (board_ioctl(dev->fd, VIDIOC_QUERYBUF, &buf) < 0)
            break;
    }
}

// Resets the caller's field as well, so a later close cannot hit a descriptor number that has
// since been reused.
void close_fd(int *fd)
{
    board_close(*fd);
    *fd = -1;
}

}  // namespace

// Closes and unmaps nothing: it queries the buffers and logs, and the device stays open.
void close_only_memoryOfdevice(CameraDevice *dev)
{
    query_buffers(dev);
    printf("@@@@@@@@@@@@@@@@@@ [%s:%d] @@@@@@@@@@@@@@@@@@@@@\n", src_name(), __LINE__);
}

void close_device(CameraDevice *dev)
{
    // Has to come before the close, as the query needs the open descriptor.
    query_buffers(dev);
    if (dev->fd > 0) {
        printf(">>>>> [%s:%d] ID:%d close capture fd(%d)\n", "close_device", __LINE__, dev->camdev, dev->fd);
        close_fd(&dev->fd);
    }
    dev->fd = -1;
    if (dev->camdev != 0)
        return;
    if (dev->fb_fd0 > 0) {
        printf(">>>>> app[%s:%d] ID:%d close LDC fd(%d)\n", "close_device", __LINE__, dev->camdev, dev->fb_fd0);
        close_fd(&dev->fb_fd0);
    }
    if (dev->overlay_fd > 0) {
        printf(">>>>> app[%s:%d] ID:%d close overlay fd(%d)\n", "close_device", __LINE__, dev->camdev,
               dev->overlay_fd);
        close_fd(&dev->overlay_fd);
    }
    // open_device does not fill viqe_fd, so it is still -1 here unless it was set elsewhere.
    if (dev->viqe_fd > 0) {
        printf(">>>>> app[%s:%d] ID:%d close VIQE fd(%d)\n", "close_device", __LINE__, dev->camdev, dev->viqe_fd);
        close_fd(&dev->viqe_fd);
    }
    if (dev->composite_fd > 0) {
        printf(">>>>> app[%s:%d] ID:%d close composite fd(%d)\n", "close_device", __LINE__, dev->camdev,
               dev->composite_fd);
        close_fd(&dev->composite_fd);
    }
}
