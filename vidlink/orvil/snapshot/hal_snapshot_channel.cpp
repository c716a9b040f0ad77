// hal_snapshot_channel.cpp - a channel's snapshot, software or JPU.
#include "hal_snapshot_channel.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "hal_display.h"
#include "hal_jpeg.h"
#include "v4l2.h"

namespace {

std::atomic<int> g_sw_jpeg{1};
std::atomic<int> g_last_fhd_w{0};
std::atomic<int> g_last_fhd_h{0};
// The JPU's output: a second of the encoder's rate shared out at 30 fps.
unsigned char g_jpu_out[HAL_JPEG_OUT_SIZE];

bool fits_slot(int width, int height)
{
    if (width <= 0 || height <= 0)
        return false;
    unsigned long long bytes = (unsigned long long)width * (unsigned long long)height * 3ull / 2ull;
    return bytes <= HAL_SNAPSHOT_SLOT_SIZE;
}

const unsigned char *slot_frame(int channel)
{
    unsigned char *area = __atomic_load_n(&psnapshot_buf, __ATOMIC_ACQUIRE);
    return area ? area + hal_snapshot_slot_offset(channel) : nullptr;
}

void hardware_snapshot(int channel, int count, int width, int height, hal_jpeg_write_fn done)
{
    pmap_t region;
    memset(&region, 0, sizeof region);
    __pmap_get_info("fb_jpeg", &region);
    conf_enc_t conf;
    memset(&conf, 0, sizeof conf);
    conf.m_iTotalFrames = 1;
    conf.m_iWidth = width;
    conf.m_iHeight = height;
    conf.m_iFramesPerSecond = 30;
    conf.m_iRestartInterval = 0;
    conf.m_iRotMode = 0;
    conf.m_iYuvFormat = 0;
    conf.m_bStoreOutFile = 1;
    conf.m_iEncQuality = 10;
    conf.m_bChromaInterleaved = 0;
    conf.m_iYUVWidth = width;
    conf.m_iYUVHeight = height;
    codec_addr_t input = (codec_addr_t)region.base + (codec_addr_t)hal_snapshot_slot_offset(channel);
    codec_addr_t output = (codec_addr_t)region.base + (codec_addr_t)QV_MUX_AREA_SIZE;
    for (int i = 0; i < count; i++)
        _hal_snapshot_jpeg_encoder(channel, &conf, input, (void *)slot_frame(channel), output, g_jpu_out, done);
}

int capture(int channel, int count, int width, int height, hal_jpeg_write_fn done, bool software, bool tell_size)
{
    if (channel < 0 || !fits_slot(width, height)) {
        printf("[%s:%d] FALSE. snapshot %dx%d of channel %d does not fit its slot\n", "hal_snapshot", __LINE__, width,
               height, channel);
        return 0;
    }
    if (width == 1920 && height == 1080) {
        g_last_fhd_w = width;
        g_last_fhd_h = height;
    }
    if (software) {
        hal_jpeg_snapshot_file(slot_frame(channel), channel, width, height, hal_snapshot_get_time());
        if (tell_size)
            printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> sw jepg>>> channel : %d, w:%d, h:%d "
                   "<<<<<<<<<<<<<<<<<<<<<\n",
                   channel, width, height);
        else
            printf(">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>> sw jepg>>> channel : %d "
                   "<<<<<<<<<<<<<<<<<<<<<\n",
                   channel);
        return 1;
    }
    if (channel == 1 && g_last_fhd_w == 1920 && g_last_fhd_h == 1080) {
        hal_jpeg_snapshot_file(slot_frame(channel), channel, width, height, hal_snapshot_get_time());
        return 1;
    }
    hardware_snapshot(channel, count, width, height, done);
    return 1;
}

}  // namespace

size_t hal_snapshot_slot_offset(int channel) { return (channel & 1) ? HAL_SNAPSHOT_SLOT_SIZE : 0; }

int hal_snapshot_capture_channel(int channel, int count, int width, int height, hal_jpeg_write_fn done)
{
    bool sw = g_sw_jpeg == 1 && width >= 1280 && height >= 720;
    return capture(channel, count, width, height, done, sw, false);
}

int hal_snapshot_capture_channel_sw(int channel, int count, int width, int height, hal_jpeg_write_fn done, int sw)
{
    return capture(channel, count, width, height, done, sw == 1, true);
}

void hal_snapshot_set_sw_jpeg(int value) { g_sw_jpeg = value; }
int hal_snapshot_get_sw_jpeg(void) { return g_sw_jpeg; }

void hal_snapshot_channel_reset_state(void)
{
    g_sw_jpeg = 1;
    g_last_fhd_w = 0;
    g_last_fhd_h = 0;
}
