#include "h264_dec.h"

#include <wels/codec_api.h>

#include <climits>
#include <cstring>

namespace board::sim::vpu {

H264Decoder::~H264Decoder()
{
    if (dec_) {
        dec_->Uninitialize();
        WelsDestroyDecoder(dec_);
    }
}

bool H264Decoder::reset()
{
    if (dec_) {
        dec_->Uninitialize();
        WelsDestroyDecoder(dec_);
        dec_ = nullptr;
    }
    if (WelsCreateDecoder(&dec_) != 0 || !dec_) {
        dec_ = nullptr;
        return false;
    }
    int log = WELS_LOG_QUIET;
    dec_->SetOption(DECODER_OPTION_TRACE_LEVEL, &log);
    SDecodingParam p;
    memset(&p, 0, sizeof p);
    p.uiTargetDqLayer = UCHAR_MAX;
    p.eEcActiveIdc = ERROR_CON_DISABLE;
    p.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
    if (dec_->Initialize(&p) != 0) {
        WelsDestroyDecoder(dec_);
        dec_ = nullptr;
        return false;
    }
    return true;
}

H264Decoder::Result H264Decoder::decode(const uint8_t *data, size_t size, H264Picture *out)
{
    if (!dec_ && !reset())
        return Result::Error;
    if (!data || size == 0 || size > INT_MAX)
        return Result::Error;
    unsigned char *planes[3] = {nullptr, nullptr, nullptr};
    SBufferInfo info;
    memset(&info, 0, sizeof info);
    DECODING_STATE st = dec_->DecodeFrameNoDelay(data, (int)size, planes, &info);
    if (st != dsErrorFree)
        return Result::Error;
    if (info.iBufferStatus != 1 || !planes[0] || !planes[1] || !planes[2])
        return Result::NoPicture;
    const SSysMEMBuffer &b = info.UsrData.sSystemBuffer;
    if (b.iWidth <= 0 || b.iHeight <= 0 || b.iStride[0] < b.iWidth || b.iStride[1] < (b.iWidth + 1) / 2)
        return Result::Error;
    out->width = b.iWidth;
    out->height = b.iHeight;
    for (int i = 0; i < 3; i++)
        out->plane[i] = planes[i];
    out->stride[0] = b.iStride[0];
    out->stride[1] = b.iStride[1];
    return Result::Picture;
}

}  // namespace board::sim::vpu
