// lanefind_audio - the alert-sound player and its three built-in clips
// (see lanefind.h).  Each clip is a whole WAV image (44-byte header, PCM
// mono 16-bit at 22,050 Hz) handed to the speaker output as it is.
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "lanefind.h"
#include "msg_queue.h"
#include "qva_time.h"

namespace {

const char *const kModule = "lanefind/audio";
constexpr int kRate = 22050;
constexpr int kHeader = 44;

constexpr int kBeepLen = 69708;
constexpr int kVoiceLen = 56560;
constexpr int kBeepVoiceLen = 95096;

unsigned char s_beep[kBeepLen];
unsigned char s_voice[kVoiceLen];
unsigned char s_beep_voice[kBeepVoiceLen];

void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (unsigned char)(v >> (8 * i));
}

void put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

void wav_header(unsigned char *w, int total)
{
    const uint32_t data = (uint32_t)(total - kHeader);
    memcpy(w, "RIFF", 4);
    put32(w + 4, (uint32_t)total - 8);
    memcpy(w + 8, "WAVEfmt ", 8);
    put32(w + 16, 16);
    put16(w + 20, 1);           // PCM
    put16(w + 22, 1);           // mono
    put32(w + 24, kRate);
    put32(w + 28, kRate * 2);   // bytes per second
    put16(w + 32, 2);           // block
    put16(w + 34, 16);          // bits
    memcpy(w + 36, "data", 4);
    put32(w + 40, data);
}

void put_sample(unsigned char *w, int i, double v)
{
    const int s = (int)lrint(v * 12000.0);
    put16(w + kHeader + 2 * i, (uint16_t)(int16_t)s);
}

// Soft edges so that no clip clicks.
double envelope(int i, int n)
{
    const int ramp = kRate / 100;
    if (i < ramp)
        return (double)i / ramp;
    if (n - i < ramp)
        return (double)(n - i) / ramp;
    return 1.0;
}

// Three 1 kHz beeps of 0.3 s, 0.2 s apart.
void make_beep(unsigned char *w, int total, int offset_samples, int n)
{
    const int burst = kRate * 3 / 10, pause = kRate / 5;
    for (int i = 0; i < n; i++) {
        const int in = i % (burst + pause);
        double v = 0;
        if (in < burst)
            v = sin(2 * M_PI * 1000.0 * i / kRate) * envelope(in, burst);
        put_sample(w, offset_samples + i, v);
    }
    (void)total;
}

// A falling two-tone call, standing in for a spoken warning.
void make_voice(unsigned char *w, int total, int offset_samples, int n)
{
    const int half = n / 2;
    for (int i = 0; i < n; i++) {
        const double f = i < half ? 660.0 : 440.0;
        const int in = i < half ? i : i - half;
        const int len = i < half ? half : n - half;
        const double v = (0.7 * sin(2 * M_PI * f * i / kRate) + 0.3 * sin(2 * M_PI * 2 * f * i / kRate)) *
                         envelope(in, len);
        put_sample(w, offset_samples + i, v);
    }
    (void)total;
}

struct Clips {
    Clips()
    {
        const int nb = (kBeepLen - kHeader) / 2, nv = (kVoiceLen - kHeader) / 2;
        const int nbv = (kBeepVoiceLen - kHeader) / 2;
        wav_header(s_beep, kBeepLen);
        make_beep(s_beep, kBeepLen, 0, nb);
        wav_header(s_voice, kVoiceLen);
        make_voice(s_voice, kVoiceLen, 0, nv);
        wav_header(s_beep_voice, kBeepVoiceLen);
        const int first = nbv - nv;
        make_beep(s_beep_voice, kBeepVoiceLen, 0, first);
        make_voice(s_beep_voice, kBeepVoiceLen, first, nv);
    }
} s_clips;

long thread_id() { return (long)syscall(SYS_gettid); }

}  // namespace

const unsigned char *const beep_pcm = s_beep;
const unsigned char *const voice_pcm = s_voice;
const unsigned char *const beep_voice_pcm = s_beep_voice;
const int beep_pcm_len = kBeepLen;
const int voice_pcm_len = kVoiceLen;
const int beep_voice_pcm_len = kBeepVoiceLen;

int play_audio_handle(const QV_MESSAGE *msg)
{
    switch (msg->msg_id) {
    case MSG_AUDIO_SPEAKEROUT_PLAY_LDWS:
        switch (msg->iValue) {
        case 0: lanefind_play_clip(beep_pcm, beep_pcm_len); break;
        case 1: lanefind_play_clip(voice_pcm, voice_pcm_len); break;
        case 2: lanefind_play_clip(beep_voice_pcm, beep_voice_pcm_len); break;
        default: break;
        }
        return 1;
    case MSG_AUDIO_SPEAKEROUT_CLOSE:
        return 0;
    default:
        return 1;
    }
}

void *t_play_audio_manager(void *)
{
    printf("[%s:%s] >>>>>>>>>>> thread id : %ld <<<<<<<<<<<<<<\n", kModule, __func__, thread_id());
    for (;;) {
        QV_MESSAGE msg{};
        if (SystemMsgQueueRcv(&msg, MSG_TYPE_AUDIO_SPEAKER, 0) <= 0) {
            msleep(100);   // the bus is being reopened
            continue;
        }
        if (!play_audio_handle(&msg))
            break;
    }
    return nullptr;
}

int init_play_audio_manager(void)
{
    pthread_t t;
    const int err = pthread_create(&t, nullptr, t_play_audio_manager, nullptr);
    if (err != 0) {
        printf("%s:%d:: ERROR. t_play_audio_manager Loop : TH_CREATE\n", kModule, __LINE__);
        return err;
    }
    pthread_detach(t);
    return 1;
}

int send_play_audio_close_msg(void)
{
    QV_MESSAGE m{};
    m.msg_type = MSG_TYPE_AUDIO_SPEAKER;
    m.msg_id = MSG_AUDIO_SPEAKEROUT_CLOSE;
    if (SystemMsgQueueSend(&m) < 0)
        printf("%s:%d::msgsnd error : \n", kModule, __LINE__);
    return 1;
}
