/*
 * Turns raw I420 pictures into H.264 bytes through one OpenH264 encoder. A successful open must
 * come first: until then encode and set_rate return false. The size, the clamped rate and a
 * running timestamp are kept between calls, so encode needs only the picture and set_rate can tell
 * whether the live encoder can be adjusted or must be rebuilt. Every failure inside open leaves
 * the object closed, and it can be opened again.
 */
#include "h264_enc.h"

#include <wels/codec_api.h>

#include <algorithm>
#include <cstring>

namespace board::sim::vpu {

H264Encoder::~H264Encoder() { close(); }

// Uninitialize has to run before the encoder is destroyed. Clearing the pointer makes repeated
// calls harmless, which open and the destructor rely on.
void H264Encoder::close()
{
    if (enc_) {
        enc_->Uninitialize();
        WelsDestroySVCEncoder(enc_);
        enc_ = nullptr;
    }
}

// min_qp is clamped first because it is then the lower bound for max_qp; std::clamp needs its
// bounds in order. For example min 60 and max 20 become 51 and 51.
static void clamp_rate(H264Rate *r)
{
    r->fps = std::clamp(r->fps, 1, 60);
    r->kbps = std::clamp(r->kbps, 16, 100000);
    r->min_qp = std::clamp(r->min_qp, 0, 51);
    r->max_qp = std::clamp(r->max_qp, r->min_qp, 51);
}

// Odd sizes are refused because the 4:2:0 chroma planes have half the width and half the height.
// An encoder that is already open is closed even if the new size is then refused.
bool H264Encoder::open(int width, int height, const H264Rate &rate)
{
    close();
    if (width < 16 || height < 16 || (width & 1) || (height & 1))
        return false;
    if (WelsCreateSVCEncoder(&enc_) != 0 || !enc_) {
        enc_ = nullptr;
        return false;
    }
    int log = WELS_LOG_QUIET;
    enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &log);
    rate_ = rate;
    clamp_rate(&rate_);
    SEncParamExt p;
    enc_->GetDefaultParams(&p);
    p.iUsageType = CAMERA_VIDEO_REAL_TIME;
    p.iPicWidth = width;
    p.iPicHeight = height;
    p.iTargetBitrate = rate_.kbps * 1000;
    p.iMaxBitrate = UNSPECIFIED_BIT_RATE;
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = (float)rate_.fps;
    p.iTemporalLayerNum = 1;
    p.iSpatialLayerNum = 1;
    p.iComplexityMode = LOW_COMPLEXITY;
    p.uiIntraPeriod = 0;              // key frames when asked for
    p.iNumRefFrame = 1;
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    p.bPrefixNalAddingCtrl = false;
    p.bSimulcastAVC = false;
    p.bEnableSSEI = false;
    p.iPaddingFlag = 0;
    p.iEntropyCodingModeFlag = 0;
    p.bEnableFrameSkip = false;
    p.iMaxQp = rate_.max_qp;
    p.iMinQp = rate_.min_qp;
    p.bEnableLongTermReference = false;
    p.iLtrMarkPeriod = 30;
    p.iMultipleThreadIdc = 1;
    p.bUseLoadBalancing = false;
    p.iLoopFilterDisableIdc = 1;   // deblocking off: cheaper, still conforming
    p.bEnableDenoise = false;
    p.bEnableBackgroundDetection = false;
    p.bEnableAdaptiveQuant = false;
    p.bEnableFrameCroppingFlag = true;
    p.bEnableSceneChangeDetect = false;   // no key frame of its own
    p.bIsLosslessLink = false;
    p.bFixRCOverShoot = true;
    SSpatialLayerConfig &l = p.sSpatialLayers[0];
    l.iVideoWidth = width;
    l.iVideoHeight = height;
    l.fFrameRate = (float)rate_.fps;
    l.iSpatialBitrate = p.iTargetBitrate;
    l.iMaxSpatialBitrate = UNSPECIFIED_BIT_RATE;
    l.uiProfileIdc = PRO_BASELINE;
    l.uiLevelIdc = LEVEL_UNKNOWN;
    // The starting quantiser is 26 unless the bounds exclude it: with min_qp 30 it becomes 30.
    l.iDLayerQp = std::clamp(26, rate_.min_qp, rate_.max_qp);
    l.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    l.sSliceArgument.uiSliceNum = 1;
    if (enc_->InitializeExt(&p) != 0) {
        close();
        return false;
    }
    int fmt = videoFormatI420;
    enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &fmt);
    w_ = width;
    h_ = height;
    ts_ms_ = 0;
    return true;
}

// Frame rate and bit rate go to the running encoder. New quantiser bounds rebuild it, which
// restarts the stream and the timestamps, and a failed rebuild leaves it closed. The clamped copy
// is what gets compared, so asking for max_qp 60 when 51 is stored is no change.
bool H264Encoder::set_rate(const H264Rate &rate)
{
    if (!enc_)
        return false;
    H264Rate r = rate;
    clamp_rate(&r);
    if (r.min_qp != rate_.min_qp || r.max_qp != rate_.max_qp) {
        // Quantiser bounds are only taken at initialisation.
        return open(w_, h_, r);
    }
    rate_ = r;
    float fps = (float)r.fps;
    enc_->SetOption(ENCODER_OPTION_FRAME_RATE, &fps);
    SBitrateInfo b;
    b.iLayer = SPATIAL_LAYER_ALL;
    b.iBitrate = r.kbps * 1000;
    enc_->SetOption(ENCODER_OPTION_BITRATE, &b);
    return true;
}

bool H264Encoder::encode(const uint8_t *yuv, bool key, std::vector<uint8_t> *out, bool *is_key)
{
    out->clear();
    *is_key = false;
    if (!enc_ || !yuv)
        return false;
    if (key)
        enc_->ForceIntraFrame(true);
    SSourcePicture pic;
    memset(&pic, 0, sizeof pic);
    pic.iPicWidth = w_;
    pic.iPicHeight = h_;
    pic.iColorFormat = videoFormatI420;
    pic.iStride[0] = w_;
    pic.iStride[1] = pic.iStride[2] = w_ / 2;
    pic.pData[0] = const_cast<uint8_t *>(yuv);
    // The planes lie back to back without padding. At 1280x720, U starts at byte 921,600 and V at
    // 1,152,000.
    pic.pData[1] = pic.pData[0] + (size_t)w_ * h_;
    pic.pData[2] = pic.pData[1] + (size_t)(w_ / 2) * (h_ / 2);
    pic.uiTimeStamp = ts_ms_;
    ts_ms_ += 1000 / std::max(1, rate_.fps);
    SFrameBSInfo info;
    memset(&info, 0, sizeof info);
    if (enc_->EncodeFrame(&pic, &info) != cmResultSuccess)
        return false;
    if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid)
        return false;
    for (int i = 0; i < info.iLayerNum; i++) {
        const SLayerBSInfo &l = info.sLayerInfo[i];
        int n = 0;
        // The NAL units of a layer are contiguous in pBsBuf, so the sum of their lengths is the
        // number of bytes to append.
        for (int k = 0; k < l.iNalCount; k++)
            n += l.pNalLengthInByte[k];
        out->insert(out->end(), l.pBsBuf, l.pBsBuf + n);
    }
    *is_key = info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    return !out->empty();
}

}  // namespace board::sim::vpu
