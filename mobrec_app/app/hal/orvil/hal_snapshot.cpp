// hal_snapshot - hardware JPEG snapshots with the platform's JPU kit.
//
// The JPU's registers are mapped from "/dev/mem" and its clock switched on
// through "/dev/clockctrl" once (hal_snapshot_ready); the kit's encoder
// handle is set up on the first encoding and reused while the picture
// parameters stay the same.  Kit errors release the JPU (clock off,
// registers unmapped, "/dev/mem" closed).  "/dev/mem" is opened only where
// the board provides the node: on the simulated board that is its simulated
// physical memory, never the host's.
#include "hal_snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "board.h"
#include "hal_display.h"
#include "v4l2.h"

// The kit is the platform's library: where a build has none, the JPU path
// is refused instead of failing to link.
extern "C" int TCC_JPU_ENC(int Op, codec_handle_t *pHandle, void *pParam1, void *pParam2) __attribute__((weak));

namespace {

// Turns YUV pictures in physical memory into JPEGs with the JPU and passes the bytes to a caller's
// writer or to a file in the snapshot folder. hal_snapshot_ready must succeed before
// _hal_snapshot_jpeg_encoder is called, and must run again after a kit error. Both work on s_jpu,
// which holds the descriptors, the register mapping and the kit's handle; nothing here locks it,
// so calls must not overlap. hal_snapshot_deinit undoes the set-up and also closes the display
// multiplexer. The region lookup and the dump file helpers stand apart from this path.
const char *src_name() { return "hal_capture.c"; }

// The default values describe a released JPU, so assigning a fresh JpuState is a full reset, but
// only once the old resources have been let go.
struct JpuState {
    void *reg_base = nullptr;       // the mapped registers
    size_t reg_size = HAL_JPU_REG_SIZE;
    int mem_fd = -1;                // "/dev/mem"
    int clk_fd = -1;                // "/dev/clockctrl"
    int ready = -1;                 // 1: prepared
    int enc_init = 0;               // the kit's handle is set up
    codec_handle_t handle = 0;
    // Meaningful only while enc_init is 1.
    jpu_enc_init_t init_params;     // what the handle was set up with
    int enc_dump_count = 0;
    int dec_dump_count = 0;
};

JpuState s_jpu;

void *kit_memcpy(void *dst, const void *src, size_t n) { return memcpy(dst, src, n); }
void *kit_memset(void *dst, int c, size_t n) { return memset(dst, c, n); }
// Returns 1 at once without waiting for anything; the kit receives it as its interrupt callback.
int kit_interrupt(void) { return 1; }

void close_fd(int *fd)
{
    if (*fd > 0)
        board_close(*fd);
    *fd = -1;
}

void unmap_registers()
{
    if (s_jpu.reg_base)
        board_munmap(s_jpu.reg_base, s_jpu.reg_size);
    s_jpu.reg_base = nullptr;
}

// The kit's handle refers to the register mapping: close it with the JPU.
void close_kit()
{
    // The kit function is a weak symbol, so its address is null in a build without the library and
    // must be tested before the call.
    if (s_jpu.enc_init && TCC_JPU_ENC)
        TCC_JPU_ENC(JPU_ENC_CLOSE, &s_jpu.handle, nullptr, nullptr);
    s_jpu.enc_init = 0;
    s_jpu.handle = 0;
}

// Clock off, registers unmapped, "/dev/mem" closed: prepared no more.
void release_jpu()
{
    // The order matters: the kit's handle is closed while the registers are still mapped and the
    // clock is still on. Each step checks its own state, so this also cleans up a half-finished
    // hal_snapshot_ready and may be called repeatedly.
    close_kit();
    if (s_jpu.clk_fd > 0)
        hal_snapshot_clock_off();
    unmap_registers();
    close_fd(&s_jpu.mem_fd);
    s_jpu.ready = -1;
}

// Compares every set-up field that can differ between calls; the callbacks are left out because
// they are constant. A new output buffer counts as a change, and so does a frame rate that alters
// the buffer size. Either one costs a new set-up and its one-second pause.
bool same_picture(const jpu_enc_init_t &a, const jpu_enc_init_t &b)
{
    return a.m_RegBaseVirtualAddr == b.m_RegBaseVirtualAddr && a.m_iSourceFormat == b.m_iSourceFormat &&
           a.m_iPicWidth == b.m_iPicWidth && a.m_iPicHeight == b.m_iPicHeight &&
           a.m_iRestartInterval == b.m_iRestartInterval && a.m_iRotMode == b.m_iRotMode &&
           a.m_iEncQuality == b.m_iEncQuality && a.m_bCbCrInterleaveMode == b.m_bCbCrInterleaveMode &&
           a.m_BitstreamBufAddr[0] == b.m_BitstreamBufAddr[0] && a.m_BitstreamBufAddr[1] == b.m_BitstreamBufAddr[1] &&
           a.m_iBitstreamBufSize == b.m_iBitstreamBufSize;
}

}  // namespace

void hal_snapshot_reset_state(void)
{
    // Must come before the assignment, which would otherwise overwrite the open descriptors and
    // the mapping and leave them unreleased.
    release_jpu();
    s_jpu = JpuState();
}

// ------------------------------------------------------------------ the JPU

int hal_snapshot_ready(void)
{
    // A repeated call succeeds without opening or mapping anything a second time.
    if (s_jpu.ready == 1) {
        printf("[%s:%d] Already Open memory for snapshot\n", src_name(), __LINE__);
        return 0;
    }
    s_jpu.mem_fd = board_open("/dev/mem", O_RDWR | O_NONBLOCK);
    if (s_jpu.mem_fd < 0) {
        s_jpu.mem_fd = -1;
        return -1;
    }
    void *p = board_mmap(nullptr, HAL_JPU_REG_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, s_jpu.mem_fd,
                         (off_t)HAL_JPU_REG_PHYS);
    if (p == MAP_FAILED) {
        printf("[%s:%d] Fail. mmap for snapsot : %s\n", src_name(), __LINE__, strerror(errno));
        close_fd(&s_jpu.mem_fd);
        return -1;
    }
    s_jpu.reg_base = p;
    s_jpu.reg_size = HAL_JPU_REG_SIZE;

    // The JPU clock.  Without it nothing can be encoded: undo the mapping.
    s_jpu.clk_fd = board_open(JPU_CLOCK_DEVICE, O_WRONLY);
    printf("[%s:%d] fd = %d\n", src_name(), __LINE__, s_jpu.clk_fd);
    if (s_jpu.clk_fd < 0) {
        printf("%s open error!!\n", JPU_CLOCK_DEVICE);
        s_jpu.clk_fd = -1;
        release_jpu();
        return -1;
    }
    int ret_val = board_ioctl(s_jpu.clk_fd, CLKCTRL_JPU_ENABLE, nullptr);
    printf("[%s:%d] ret_val = %d\n", src_name(), __LINE__, ret_val);
    // The clock descriptor is open by now, so release_jpu also sends the disable request before it
    // closes the device and removes the mapping.
    if (ret_val < 0) {
        release_jpu();
        return -1;
    }

    printf(">>>>>>>>>>>>>>>>>>>>>> Success. MMAP Open");
    printf("\tjpu_dev = %x\n", (unsigned)s_jpu.mem_fd);
    printf("\treg_base_size = %x\n", (unsigned)s_jpu.reg_size);
    printf("\treg_base_addr = %x\n", (unsigned)(uintptr_t)s_jpu.reg_base);
    printf("<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<\n");
    // Set last, so a failure in an earlier step leaves the JPU unprepared and the next call starts
    // from the beginning.
    s_jpu.ready = 1;
    return 0;
}

// Returns -1 on every path, so the result does not tell success from failure. Clearing clk_fd
// makes a second call do nothing.
int hal_snapshot_clock_off(void)
{
    if (s_jpu.clk_fd > 0) {
        int ret_val = board_ioctl(s_jpu.clk_fd, CLKCTRL_JPU_DISABLE, nullptr);
        printf("[%s:%d] ret_val=%d\n", src_name(), __LINE__, ret_val);
        if (board_close(s_jpu.clk_fd) < 0)
            printf("[%s:%d] jpu_clk_fd close failed!!\n", src_name(), __LINE__);
    }
    s_jpu.clk_fd = -1;
    return -1;
}

int hal_snapshot_deinit(void)
{
    if (s_jpu.clk_fd > 0) {
        printf("[%s:%d] snapshot deinit : addr:0x%08X, size:%d\n", "hal_snapshot_deinit", __LINE__,
               (unsigned)(uintptr_t)s_jpu.reg_base, (int)s_jpu.reg_size);
    }
    release_jpu();

    if (g_mux_fd > 0) {
        // The motion and lane threads read the published area: withdraw it
        // before it goes away.
        unsigned char *area = __atomic_exchange_n(&psnapshot_buf, nullptr, __ATOMIC_ACQ_REL);
        printf(">>>>> [%s:%d] close qv_mux fd(%d), munmap size:%d \n", src_name(), __LINE__, g_mux_fd,
               QV_MUX_MAP_SIZE);
        if (area)
            board_munmap(area, QV_MUX_MAP_SIZE);
        board_close(g_mux_fd);
        // Device 0 may hold the same descriptor. Its copy is cleared too, so that it does not go
        // on using a number the system may give to another file.
        if (g_dev[0].qv_mux_fd == g_mux_fd)
            g_dev[0].qv_mux_fd = -1;
        g_mux_fd = -1;
    }
    return 0;
}

// ------------------------------------------------------------------ reserved regions

int __pmap_get_info(const char *name, pmap_t *mem)
{
    if (!name || !mem)
        return 0;
    // The whole text is gathered before it is parsed, because a read may end in the middle of a
    // line.
    std::string text;
    int fd = board_open("/proc/pmap", O_RDONLY);
    if (fd >= 0) {
        char buf[2048];
        for (;;) {
            ssize_t n = board_read(fd, buf, sizeof buf);
            // The size is tested before each append, so the text stops growing at no more than
            // 1048576 + 2048 bytes.
            if (n <= 0 || text.size() > (1u << 20))
                break;
            text.append(buf, (size_t)n);
        }
        board_close(fd);
        // Lines "0x%x 0x%x %s": base, size, region name.
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            // The last line may lack a newline; it then runs to the end of the text.
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            pos = end + 1;
            unsigned base = 0, size = 0;
            char region[64];
            // The name must match in full, and the first matching line wins. For example, "0x1000
            // 0x200 fb_jpeg" gives base 4096 and size 512. The limit of 63 leaves room for the
            // terminator in region.
            if (sscanf(line.c_str(), "0x%x 0x%x %63s", &base, &size, region) == 3 && strcmp(region, name) == 0) {
                mem->base = base;
                mem->size = size;
                return 1;
            }
        }
    }
    // This region gets fixed values when it is not listed, yet the function still returns 0. A
    // caller can thus tell the fallback from a real entry; for other names *mem is left untouched.
    if (strcmp(name, "fb_jpeg") == 0) {
        mem->base = HAL_FB_JPEG_FORCED_BASE;
        mem->size = HAL_FB_JPEG_FORCED_SIZE;
        printf("can't get physical memory '%s', so force allocating address and size.", name);
    }
    return 0;
}

// ------------------------------------------------------------------ encoding

int _hal_snapshot_jpeg_encoder(int channel, conf_enc_t *conf, codec_addr_t input_phys, void *input_virt,
                               codec_addr_t output_phys, void *output_virt, hal_jpeg_write_fn write)
{
    (void)input_virt;
    // 1. The registers must be mapped (hal_snapshot_ready).
    if (!s_jpu.reg_base || !TCC_JPU_ENC) {
        printf("[enc_test] reg_base_addr malloc() failed \r");
        hal_snapshot_clock_off();
        return -1;
    }
    // The frame rate is a divisor below, and the plane offsets are computed from the YUV size, so
    // all three must be positive.
    if (!conf || conf->m_iFramesPerSecond <= 0 || conf->m_iYUVWidth <= 0 || conf->m_iYUVHeight <= 0)
        return -1;

    // 2. The set-up record; the bitstream buffer holds a second of the
    //    encoder's 30720000 bytes shared out over the frame rate.
    jpu_enc_init_t init;
    memset(&init, 0, sizeof init);
    init.m_RegBaseVirtualAddr = (codec_addr_t)s_jpu.reg_base;
    init.m_iSourceFormat = conf->m_iYuvFormat;
    // The picture size comes from m_iWidth and m_iHeight, while the plane offsets further down use
    // m_iYUVWidth and m_iYUVHeight.
    init.m_iPicWidth = conf->m_iWidth;
    init.m_iPicHeight = conf->m_iHeight;
    init.m_iRestartInterval = conf->m_iRestartInterval;
    init.m_iRotMode = conf->m_iRotMode;
    init.m_iEncQuality = conf->m_iEncQuality;
    init.m_bCbCrInterleaveMode = conf->m_bChromaInterleaved;
    init.m_Memcpy = kit_memcpy;
    init.m_Memset = kit_memset;
    init.m_Interrupt = kit_interrupt;
    // Entry 0 is the physical address and entry 1 the virtual address of the same output buffer.
    init.m_BitstreamBufAddr[0] = output_phys;
    init.m_BitstreamBufAddr[1] = (codec_addr_t)output_virt;
    // Rounded up to a multiple of 4096. At 30 frames per second the size is exactly 1024000; at 24
    // it is 1280000, rounded up to 1282048. The caller's output buffer must be at least this
    // large.
    init.m_iBitstreamBufSize = ((30720000 / conf->m_iFramesPerSecond) + 4095) & ~4095;

    // 3. The input planes, n pixels of the given size.
    codec_addr_t n = (codec_addr_t)conf->m_iYUVWidth * (codec_addr_t)conf->m_iYUVHeight;
    jpu_enc_input_t in;
    memset(&in, 0, sizeof in);
    // The planes lie back to back. For 640x480, n is 307200: with YUV420 Cb starts at 307200 and
    // Cr at 384000, with YUV422 Cr starts at 460800, and with YUV444 at 614400.
    switch (conf->m_iYuvFormat) {
    case JPU_SRC_YUV420:
        in.m_PicYAddr = input_phys, in.m_PicCbAddr = input_phys + n, in.m_PicCrAddr = input_phys + n + n / 4;
        break;
    case JPU_SRC_YUV422:
        in.m_PicYAddr = input_phys, in.m_PicCbAddr = input_phys + n, in.m_PicCrAddr = input_phys + n + n / 2;
        break;
    case JPU_SRC_YUV422V:
        // Here the chroma planes come before Y: for 640x480, Cr is at 0, Cb at 153600 and Y at
        // 307200.
        in.m_PicCrAddr = input_phys, in.m_PicCbAddr = input_phys + n / 2, in.m_PicYAddr = input_phys + n;
        break;
    case JPU_SRC_YUV444:
        in.m_PicYAddr = input_phys, in.m_PicCbAddr = input_phys + n, in.m_PicCrAddr = input_phys + 2 * n;
        break;
    default:
        // Other formats get the start address for all three planes, with no offset assumed.
        in.m_PicYAddr = input_phys, in.m_PicCbAddr = input_phys, in.m_PicCrAddr = input_phys;
        break;
    }
    // Each frame names the output buffer again; the same_picture check below ensures that the
    // handle was set up with this same buffer.
    in.m_BitstreamBufferAddr[0] = init.m_BitstreamBufAddr[0];
    in.m_BitstreamBufferAddr[1] = init.m_BitstreamBufAddr[1];
    in.m_iBitstreamBufferSize = init.m_iBitstreamBufSize;

    // 4. The kit's handle, set up once; again only for another picture.
    if (s_jpu.enc_init && !same_picture(s_jpu.init_params, init))
        close_kit();
    if (!s_jpu.enc_init) {
        jpu_enc_initial_info_t info;
        memset(&info, 0, sizeof info);
        int ret = TCC_JPU_ENC(JPU_ENC_INIT, &s_jpu.handle, &init, &info);
        printf("[%s:%d]JPU_ENC_INIT = %d\n", src_name(), __LINE__, ret);
        if (ret != JPU_RET_OK) {
            // enc_init is still 0 here, so release_jpu does not try to close a handle that was
            // never set up. The caller gets the kit's own error code, not -1.
            release_jpu();
            printf("%s QV_JPU_ENC failed.. Error code is 0x%x \r\n", "_hal_snapshot_jpeg_encoder", ret);
            return ret;
        }
        s_jpu.enc_init = 1;
        s_jpu.init_params = init;
        printf(">>>>>>>>>>>>JPEG INIT End Wait 1 Sec");
        // Paid once per set-up, not per frame, since later frames with the same parameters skip
        // this block.
        hal_display_sleep_ms(1000);
    }

    // 5. One frame.
    jpu_enc_output_t out;
    memset(&out, 0, sizeof out);
    int ret = TCC_JPU_ENC(JPU_ENC_ENCODE, &s_jpu.handle, &in, &out);
    if (ret != JPU_RET_OK) {
        release_jpu();   // closes the kit's handle first
        printf("%s JPU_ENC_ENCODE failed Error code is 0x%x \r\n", "_hal_snapshot_jpeg_encoder", ret);
        return ret;
    }
    conf->m_iJpegSize = out.m_iBitstreamOutSize;
    // The file is named after the time the snapshot started, not the time its encoding finished.
    time_t when = hal_snapshot_get_time();
    // Entry 1 is used as the virtual address, which the processor can read.
    const void *data = reinterpret_cast<const void *>(out.m_BitstreamOut[1]);
    int w = write ? write(channel, &when, data, out.m_iBitstreamOutSize)
                  : _hal_jpeg_file_write(channel, &when, data, out.m_iBitstreamOutSize);
    // A failed write leaves the JPU prepared and the handle in place, unlike a kit error, so the
    // next frame can be encoded without a new set-up.
    return w < 0 ? -1 : 0;
}

// ------------------------------------------------------------------ files

const char *hal_snapshot_file_path(char *buf, size_t size, int channel, time_t when)
{
    struct tm t;
    memset(&t, 0, sizeof t);
    // The name uses UTC, not local time. For channel 1 and time 0 the file is
    // ch1_0000_19700101_000000_000_0_S.jpg.
    gmtime_r(&when, &t);
    snprintf(buf, size, "%s/%s/ch%d_0000_%04d%02d%02d_%02d%02d%02d_000_0_S.jpg", HAL_SNAPSHOT_CARD,
             HAL_SNAPSHOT_FOLDER, channel, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

int _hal_jpeg_file_write(int channel, const time_t *when, const void *data, int size)
{
    if (!when) {
        printf("[%s:%d] time info is NULL\n", src_name(), __LINE__);
        return -1;
    }
    // A size of 0 is accepted even with null data and produces an empty file.
    if (size < 0 || (!data && size > 0))
        return -1;
    char path[160];
    hal_snapshot_file_path(path, sizeof path, channel, *when);
    printf("[%s:%d] file_path : %s\n", src_name(), __LINE__, path);

    char host_dir[4096];
    // The result of mkdir is ignored because the folder usually exists already; if it cannot be
    // created, the fopen below fails and reports it.
    if (board_path_r(HAL_SNAPSHOT_CARD "/" HAL_SNAPSHOT_FOLDER, host_dir, sizeof host_dir))
        mkdir(host_dir, 0755);   // the folder, when the card has none yet
    FILE *fp = fopen(board_path(path), "wb");
    if (!fp) {
        printf("jpeg open error\n");
        return -1;
    }
    size_t n = size > 0 ? fwrite(data, 1, (size_t)size, fp) : 0;
    // fwrite may only fill the stdio buffer, so the flush and the close are checked as well;
    // otherwise a full card could pass for success.
    bool ok = n == (size_t)size && fflush(fp) == 0;
    if (fclose(fp) != 0)
        ok = false;
    if (!ok) {
        printf("[%s:%d] Fail. write jpeg size:%d, ret size:%d\n", src_name(), __LINE__, size, (int)n);
        return -1;
    }
    printf("[%s:%d] Success. write jpeg size:%d, header size:%d\n", src_name(), __LINE__, size, size);
    return 0;
}

// Type 1 opens a JPEG dump and type 2 a YUV dump, each with its own counter. The counters start at
// 0 in every run, so dumps of an earlier run are overwritten. The caller closes the file.
FILE *_hal_snapshot_file_open(int type)
{
    char name[64];
    int *count;
    const char *count_name;
    if (type == 1) {
        snprintf(name, sizeof name, "./dump_%d.jpg", s_jpu.enc_dump_count);
        count = &s_jpu.enc_dump_count;
        count_name = "qv_jpu_enc_dump_count";
    } else if (type == 2) {
        snprintf(name, sizeof name, "./dump_%d.yuv", s_jpu.dec_dump_count);
        count = &s_jpu.dec_dump_count;
        count_name = "qv_jpu_dec_dump_count";
    } else {
        return nullptr;
    }
    printf("[%s:%d] dump file name=%s\n", src_name(), __LINE__, name);
    FILE *fp = fopen(board_path(name), "wb");
    // The counter has not moved yet, so the next attempt uses the same number again.
    if (!fp) {
        printf("[%s:%d] Can't make dumping file =%s\n", src_name(), __LINE__, name);
        return nullptr;
    }
    printf("[%s:%d] %s=%d\n", src_name(), __LINE__, count_name, *count);
    (*count)++;
    return fp;
}

int _hal_snapshot_file_write(FILE *fp, const void *data, int size, int count)
{
    if (!fp || !data || size < 0 || count < 0)
        return -1;
    printf("[%s:%d] size_t=%d,size=%d\n", src_name(), __LINE__, size, count);
    // The result counts items, not bytes: with size 4 and count 10, a complete write returns 10.
    int ret = (int)fwrite(data, (size_t)size, (size_t)count, fp);
    printf("[%s:%d] ret = %d\n", src_name(), __LINE__, ret);
    return ret;
}

// Returns 1 for a file that was handed to fclose and 0 for null; the result of fclose itself is
// not reported.
int _hal_snapshot_file_close(FILE *fp)
{
    if (!fp)
        return 0;
    fclose(fp);
    return 1;
}
