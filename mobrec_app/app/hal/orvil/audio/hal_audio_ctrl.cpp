// The card control "tccvol" of the card "default", reached through the
// library's control interface.  Every call opens and closes its own handle.
#include "hal_audio_ctrl.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char *kCard = "default";
constexpr const char *kControl = "tccvol";
// A control value holds at most 128 integers, so this caps the indexes written below.
constexpr unsigned kMaxValues = 128;

}  // namespace

// Walks the card's element list and stops at the first name that matches. Nothing is cached, so
// each volume change looks the id up again.
int volume_control_get_numid(void)
{
    snd_hctl_t *hctl = nullptr;
    int err = snd_hctl_open(&hctl, kCard, 0);
    if (err < 0) {
        printf("Control %s open error: %s\n", kCard, snd_strerror(err));
        return err;
    }
    if ((err = snd_hctl_load(hctl)) < 0) {
        printf("Control %s local error: %s\n", kCard, snd_strerror(err));
        snd_hctl_close(hctl);
        return err;
    }
    // The info block lives on the stack until the function returns, so the exits only have to
    // close the handle.
    snd_ctl_elem_info_t *info;
    snd_ctl_elem_info_alloca(&info);
    for (snd_hctl_elem_t *elem = snd_hctl_first_elem(hctl); elem; elem = snd_hctl_elem_next(elem)) {
        if ((err = snd_hctl_elem_info(elem, info)) < 0) {
            printf("Control %s snd_hctl_elem_info error: %s\n", kCard, snd_strerror(err));
            snd_hctl_close(hctl);
            return err;
        }
        if (strcmp(snd_ctl_elem_info_get_name(info), kControl) == 0) {
            // The id is copied out before the close.
            int numid = (int)snd_ctl_elem_info_get_numid(info);
            printf("tccvol control numid = %d\n", numid);
            snd_hctl_close(hctl);
            return numid;
        }
    }
    printf("tccvol control parameter numid search error!!");
    snd_hctl_close(hctl);
    return -1;
}

int hal_audio_mix_control_volume(int value)
{
    int numid = volume_control_get_numid();
    if (numid < 0)
        return numid;
    snd_ctl_t *ctl = nullptr;
    int err = snd_ctl_open(&ctl, kCard, 0);
    if (err < 0)
        return err;
    snd_ctl_elem_info_t *info;
    snd_ctl_elem_value_t *val;
    snd_ctl_elem_info_alloca(&info);
    snd_ctl_elem_value_alloca(&val);
    // The id selects the element; the query then fills in its type and value count, which the
    // checks below rely on.
    snd_ctl_elem_info_set_numid(info, (unsigned)numid);
    if ((err = snd_ctl_elem_info(ctl, info)) < 0) {
        snd_ctl_close(ctl);
        return err;
    }
    // Out-of-range requests are pulled in, not refused: 130 becomes 100 and -5 becomes 0. The
    // result is written as it is, without scaling to the element's own range.
    value = std::clamp(value, 0, 100);
    printf("volume gain : %d\n", value);
    // Only an integer element takes the value; anything else is left alone.
    if (snd_ctl_elem_info_get_type(info) != SND_CTL_ELEM_TYPE_INTEGER) {
        snd_ctl_close(ctl);
        return -EINVAL;
    }
    // A two-channel element has count 2, so both channels get the same value.
    unsigned count = std::min(snd_ctl_elem_info_get_count(info), kMaxValues);
    snd_ctl_elem_value_set_numid(val, (unsigned)numid);
    for (unsigned i = 0; i < count; i++)
        snd_ctl_elem_value_set_integer(val, i, value);
    err = snd_ctl_elem_write(ctl, val);
    snd_ctl_close(ctl);
    // A successful write may return a positive number when the value changed; callers see 0 for
    // that too.
    return err < 0 ? err : 0;
}
