// The hardware layer over the VPU decoder and its manager.
#include "hal_decoder.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "board.h"

namespace {

const char *const kSrc = "hal_decoder.c";
const char *const kDecPath = "/dev/vpu_dec";
const char *const kMgrPath = "/dev/vpu_mgr";

HAL_TRS_DECODER s_dec = {-1, -1, {nullptr, nullptr}, {0, 0}, {-1, -1}};
// The open decoder descriptor, -1 while the decoder is closed.  Written by
// the play manager's start, read by the video reader's pushes.
std::atomic<int> s_open_fd{-1};
// The last write position the driver gave (a failed query reuses it).
int s_last_write_idx = 0;

void reset_record()
{
    s_dec.pb_fd = -1;
    s_dec.pbs_buf[0] = s_dec.pbs_buf[1] = nullptr;
    s_dec.bs_length[0] = s_dec.bs_length[1] = 0;
    s_dec.dec_fd[0] = s_dec.dec_fd[1] = -1;
    s_last_write_idx = 0;
}

// Opens the decoder, sets the clock and the channel parameters and maps the
// bitstream buffer; on any failure what was done is undone.
int open_decoder()
{
    int fd = board_open(kDecPath, O_RDWR);
    if (fd < 0) {
        printf("[%s:%d] Open [%s] failed\n", kSrc, __LINE__, kDecPath);
        printf("[%s:%s:%d] error ============>\n", kSrc, __func__, __LINE__);
        return -1;
    }
    if (s_dec.vpu_mgr_fd < 0) {
        int m = board_open(kMgrPath, O_RDWR);
        if (m < 0)
            printf("#################################### %s open error\n", kMgrPath);
        else
            s_dec.vpu_mgr_fd = m;
    }
    if (s_dec.vpu_mgr_fd >= 0) {
        CONTENTS_INFO info;
        memset(&info, 0, sizeof info);
        info.type = VPU_DEC;
        info.width = 1920;
        info.height = 1080;
        info.bitrate = 0;
        info.framerate = 30;
        info.isSWCodec = 0;
        board_ioctl(s_dec.vpu_mgr_fd, VPU_SET_CLK, &info);
        printf(">>>>> [%s:%d] set clock file\n", kSrc, __LINE__);
    }
    cbx_dec_channel_param p;
    memset(&p, 0, sizeof p);
    p.dec_type = 0;   // H.264
    p.channel = 0;
    p.dec_param.output_type = DEC_OUTPUT_COLOR_YUV422;
    p.scl_param.src_fmt = SCALE_YUV422;
    p.scl_param.dst_fmt = SCALE_YUV422;
    if (board_ioctl(fd, DEC_SET_CHANNEL_PARAM, &p) < 0) {
        printf("[%s:%d] Decoder DEC_SET_CHANNEL_PARAM failed\n", kSrc, __LINE__);
        board_close(fd);
        printf("[%s:%s:%d] error ============>\n", kSrc, __func__, __LINE__);
        return -1;
    }
    void *buf = board_mmap(nullptr, VPU_DEC_BITSTREAM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (buf == MAP_FAILED || !buf) {
        printf("[%s:%d] Decoder mmap failed\n", kSrc, __LINE__);
        board_close(fd);
        printf("[%s:%s:%d] error ============>\n", kSrc, __func__, __LINE__);
        return -1;
    }
    s_dec.pb_fd = fd;
    s_dec.dec_fd[0] = fd;
    s_dec.pbs_buf[0] = buf;
    s_dec.bs_length[0] = (int)VPU_DEC_BITSTREAM_SIZE;
    s_last_write_idx = 0;
    s_open_fd.store(fd);
    return fd;
}

}  // namespace

int hal_decoder_set_start(void)
{
    int fd = s_open_fd.load();
    if (fd < 0) {
        fd = open_decoder();
        if (fd < 0) {
            printf("[%s:%d] open [%s] failed\n", kSrc, __LINE__, kDecPath);
            return 0;
        }
        printf("[%s:%d] Open [%s] OK!!!\n", kSrc, __LINE__, kDecPath);
    }
    cbx_dec_control c;
    memset(&c, 0, sizeof c);
    c.src.dim.width = 640;
    c.src.dim.height = 360;
    c.src.win.x = 0;
    c.src.win.y = 0;
    c.src.win.width = 640;
    c.src.win.height = 360;
    c.src.bs_rate = 30;
    c.dst.win.x = 0;
    c.dst.win.y = 0;
    c.dst.win.width = 720;
    c.dst.win.height = 480;
    c.dst.is_display = 1;
    c.dst.display_rate = 30;
    int ret = board_ioctl(fd, VDEC_START, &c);
    printf("[%s:%d] %d ch : dec_fd = %d, ret : %d, cbx_playback_start. VDEC_START OK!!!\n", kSrc, __LINE__, 0, fd,
           ret);
    if (ret < 0) {
        printf("[%s:%d] start decoder error!\n", kSrc, __LINE__);
        return -1;
    }
    printf("[%s:%d] %d ch : dec_fd = %d, cbx_playback_start. VDEC_START OK!!!\n", kSrc, __LINE__, 0, fd);
    printf("[%s:%d] start decoder OK!!!\n", kSrc, __LINE__);
    return 0;
}

int hal_decoder_init(void) { return hal_decoder_set_start(); }

int hal_decoder_write_data(const void *pdata, int size, int vop_type)
{
    (void)vop_type;
    if (!pdata) {
        printf(">>>>> [%s:%d] pData is NULL\n", kSrc, __LINE__);
        return -1;
    }
    int fd = s_open_fd.load();
    if (fd < 0 || !s_dec.pbs_buf[0]) {
        printf(">>>>> [%s:%d] decoder not open\n", kSrc, __LINE__);
        return -1;
    }
    dec_quary_t q;
    q.write_idx = s_last_write_idx;
    if (board_ioctl(fd, V_DECODER_BUFFER_QUARY, &q) < 0) {
        printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_BUFFER_QUARY) = 0x%x\n", kSrc, __LINE__,
               V_DECODER_BUFFER_QUARY);
        q.write_idx = s_last_write_idx;   // the last known position
    }
    // The copy stays inside the mapped buffer whatever position came back.
    if (size <= 0 || q.write_idx < 0 || q.write_idx > s_dec.bs_length[0] ||
        size > s_dec.bs_length[0] - q.write_idx) {
        printf(">>>>> [%s:%d] frame of %d bytes does not fit at %d\n", kSrc, __LINE__, size, (int)q.write_idx);
        return -1;
    }
    s_last_write_idx = q.write_idx;
    memcpy(static_cast<unsigned char *>(s_dec.pbs_buf[0]) + q.write_idx, pdata, (size_t)size);
    int n = size;
    if (board_ioctl(fd, V_DECODER_STREAM_PUSH, &n) < 0)
        printf(">>>>> [%s:%d] vpu ioctl err : cmd(V_DECODER_STREAM_PUSH) = 0x%x\n", kSrc, __LINE__,
               V_DECODER_STREAM_PUSH);
    return 1;
}

int hal_decoder_set_stop(void)
{
    int fd = s_open_fd.load();
    if (fd < 0) {
        printf("[%s:%d] >>>>> stop decoder failed\n", kSrc, __LINE__);
        return -1;
    }
    cbx_dec_control c;
    memset(&c, 0, sizeof c);
    if (board_ioctl(fd, VDEC_STOP, &c) < 0) {
        printf("[%s:%d] >>>>> stop decoder failed\n", kSrc, __LINE__);
        return -1;
    }
    printf("[%s:%d] >>>>> stop decoder\n", kSrc, __LINE__);
    return 0;
}

int hal_decoder_clear_buffer(void)
{
    int fd = s_open_fd.load();
    if (fd >= 0)
        board_ioctl(fd, VDEC_CLEAR, nullptr);
    return 1;
}

int hal_decoder_onoff_debug_message(int mode)
{
    int fd = s_open_fd.load();
    if (fd < 0)
        return 0;
    int m = mode;
    board_ioctl(fd, VDEC_DEBUG, &m);
    printf("[%s:%d][..... encoder debug message : %s .....\n", kSrc, __LINE__, mode == 1 ? "ON" : "OFF");
    return 1;
}

int hal_decoder_deinit(void)
{
    int fd = s_open_fd.load();
    if (fd < 0)
        return 1;
    printf("[%s:%d] >>>>> deinit decoder\n", kSrc, __LINE__);
    printf(">>>>> before decoder destroy <<<<<\n");
    s_open_fd.store(-1);
    if (s_dec.pbs_buf[0])
        board_munmap(s_dec.pbs_buf[0], (size_t)s_dec.bs_length[0]);
    board_close(fd);
    printf(">>>>> after decoder destroy <<<<<\n");
    reset_record();
    return 1;
}

const HAL_TRS_DECODER *hal_decoder_state(void) { return &s_dec; }

int hal_decoder_fd(void) { return s_open_fd.load(); }

void hal_decoder_close_devices(void)
{
    hal_decoder_deinit();
    if (s_dec.vpu_mgr_fd >= 0) {
        board_close(s_dec.vpu_mgr_fd);
        s_dec.vpu_mgr_fd = -1;
    }
}
