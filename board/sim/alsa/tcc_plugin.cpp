// libasound_module_pcm_tcc.so - the ALSA plugin module of the simulated
// board's sound card: PCM type "tcc" (an I/O plugin with memory-mapped and
// read/write access) and control type "tcc".  It holds only the glue to the
// ALSA plugin interfaces; the card is the program's (tcc_card.h).
//
// Configuration:
//   pcm.tcc { type tcc }
//   ctl.default { type tcc [hide [ "NAME" ... ]] }   hide: controls left out
// The board's configuration also makes this module the "hw" type, so that
// no program on the simulated board reaches a sound card of the host.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <alsa/pcm_external.h>
#include <dlfcn.h>
#include <poll.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tcc_card.h"

using board::sim::tcc::Card;
using board::sim::tcc::Control;
using board::sim::tcc::Pcm;

namespace {

// Connects ALSA's plugin interfaces to the card object living in the program that loaded the
// module, found by looking up an exported symbol at run time. Each open PCM has a TccPcm and each
// open control handle a TccCtl; ALSA hands it back to the callbacks through private_data, and the
// close callback frees it. On the PCM side the card counts frames without wrapping, while ALSA
// works with wrapped pointers, so the callbacks convert between the two and carry the card's
// underrun and suspend status into the ALSA state. The control side maps element keys to card
// indexes.
Card *find_card()
{
    using Fn = Card *(*)();
    auto fn = reinterpret_cast<Fn>(dlsym(RTLD_DEFAULT, "board_sim_tcc_card"));
    return fn ? fn() : nullptr;
}

// ------------------------------------------------------------------ PCM

struct TccPcm {
    // State of one open PCM. io is part of this object and ALSA keeps using it, so the object must
    // stay at its address until tcc_close deletes it; the card's stream in dev goes with it.
    snd_pcm_ioplug_t io{};
    std::unique_ptr<Pcm> dev;
    // The value at which ALSA's frame pointers wrap to 0. It is 0 until tcc_hw_params sets it, and
    // tcc_pointer divides by it.
    snd_pcm_uframes_t boundary = 0;
    snd_pcm_uframes_t avail_min = 1;
    snd_pcm_uframes_t last_appl = 0;   // capture: the application pointer, unwrapped
    // Total frames the application has passed since the last prepare, kept in 64 bits so that it
    // can be compared directly with the card's frame count.
    uint64_t app_total = 0;
    snd_pcm_state_t before_suspend = SND_PCM_STATE_RUNNING;
};

TccPcm *pcm_of(snd_pcm_ioplug_t *io) { return static_cast<TccPcm *>(io->private_data); }

// Turns ALSA's wrapping pointer into a running total by adding the distance moved since the last
// call. With a boundary of 1000, a move from 990 to 10 counts as 1000 - 990 + 10 = 20 frames. A
// repeated call without movement adds nothing; between two calls the pointer must move by less
// than one boundary.
uint64_t app_position(TccPcm *p)
{
    snd_pcm_uframes_t a = p->io.appl_ptr;
    snd_pcm_uframes_t delta = a >= p->last_appl ? a - p->last_appl : p->boundary - p->last_appl + a;
    p->last_appl = a;
    p->app_total += delta;
    return p->app_total;
}

bool capture(const TccPcm *p) { return p->io.stream == SND_PCM_STREAM_CAPTURE; }

// Carries the card's status over to the ALSA state.
void apply_status(TccPcm *p, Pcm::Status st)
{
    // An underrun or overrun is reported only from the running and prepared states, so a draining
    // or already stopped stream keeps its state.
    snd_pcm_state_t s = p->io.state;
    if (st == Pcm::Status::xrun && (s == SND_PCM_STATE_RUNNING || s == SND_PCM_STATE_PREPARED))
        snd_pcm_ioplug_set_state(&p->io, SND_PCM_STATE_XRUN);
    if (st == Pcm::Status::suspended && s != SND_PCM_STATE_SUSPENDED) {
        // The state is saved for tcc_resume. The check above keeps a second report from
        // overwriting it with the suspended state itself.
        p->before_suspend = s;
        snd_pcm_ioplug_set_state(&p->io, SND_PCM_STATE_SUSPENDED);
    }
}

// For capture the card is told how far the application has read before it is asked for its status,
// since reading moves only ALSA's pointer. For playback it learns of new frames through write.
Pcm::Status update_state(TccPcm *p)
{
    if (capture(p))
        p->dev->set_app_frames(app_position(p));
    Pcm::Status st = p->dev->status();
    apply_status(p, st);
    return st;
}

int tcc_start(snd_pcm_ioplug_t *io) { return pcm_of(io)->dev->start(); }

int tcc_stop(snd_pcm_ioplug_t *io)
{
    pcm_of(io)->dev->stop();
    return 0;
}

// Reports the card's position wrapped at the boundary and not at the buffer size, as the
// BOUNDARY_WA flag set at open promises. An underrun is returned as -EPIPE.
snd_pcm_sframes_t tcc_pointer(snd_pcm_ioplug_t *io)
{
    TccPcm *p = pcm_of(io);
    if (update_state(p) == Pcm::Status::xrun)
        return -EPIPE;
    return (snd_pcm_sframes_t)(p->dev->hw_frames() % p->boundary);
}

// Moves size frames between ALSA's buffer and the card, one 16-bit sample for each frame, using
// the first channel area only. For playback the result is whatever the card's write returns.
snd_pcm_sframes_t tcc_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas,
                               snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    TccPcm *p = pcm_of(io);
    const snd_pcm_channel_area_t &a = areas[0];
    // ALSA gives first and step in bits: a step of 16 means that samples lie 2 bytes apart.
    char *base = static_cast<char *>(a.addr) + a.first / 8;
    unsigned step = a.step / 8;
    std::vector<int16_t> frames(size);
    if (!capture(p)) {
        for (snd_pcm_uframes_t i = 0; i < size; i++)
            memcpy(&frames[i], base + (offset + i) * step, 2);
        return p->dev->write(frames.data(), size);
    }
    // The running total is also the absolute number of the first frame wanted, so the card is told
    // the position and then asked for the frames from there.
    uint64_t from = app_position(p);
    p->dev->set_app_frames(from);
    int r = p->dev->read(from, frames.data(), size);
    if (r < 0)
        return r;
    for (snd_pcm_uframes_t i = 0; i < size; i++)
        memcpy(base + (offset + i) * step, &frames[i], 2);
    return (snd_pcm_sframes_t)size;
}

// Deletes the whole state, including the io structure passed in, so nothing may touch io
// afterwards.
int tcc_close(snd_pcm_ioplug_t *io)
{
    delete pcm_of(io);
    return 0;
}

int tcc_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *)
{
    TccPcm *p = pcm_of(io);
    p->dev->configure(io->buffer_size, io->period_size);
    // The library's boundary for this buffer (sw_params tells it again).
    snd_pcm_uframes_t b = io->buffer_size;
    // Doubles the buffer size while the result stays clear of LONG_MAX. With a 64-bit long, a
    // buffer of 4096 frames ends at 2^62. Being a multiple of the buffer size, the boundary keeps
    // wrapped positions in step with places in the ring. A size of 0 would never end the loop; the
    // limits in set_constraints rule it out.
    while (b * 2 <= LONG_MAX - io->buffer_size)
        b *= 2;
    p->boundary = b;
    // One period is the wake-up level until tcc_sw_params supplies the application's own.
    p->avail_min = io->period_size;
    return 0;
}

int tcc_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params)
{
    TccPcm *p = pcm_of(io);
    snd_pcm_uframes_t avail_min = 1, stop = 0, boundary = 0;
    snd_pcm_sw_params_get_avail_min(params, &avail_min);
    snd_pcm_sw_params_get_stop_threshold(params, &stop);
    // The library's own boundary replaces the computed one when it is available and not 0, so that
    // both sides wrap at the same value.
    if (snd_pcm_sw_params_get_boundary(params, &boundary) == 0 && boundary)
        p->boundary = boundary;
    // A level of 0 would make poll report the stream as ready with nothing available, so it is
    // raised to 1.
    p->avail_min = avail_min ? avail_min : 1;
    p->dev->set_thresholds(p->avail_min, stop);
    return 0;
}

int tcc_prepare(snd_pcm_ioplug_t *io)
{
    TccPcm *p = pcm_of(io);
    // Taking the present pointer as the new starting point makes the total begin at 0 again,
    // without counting frames from before the prepare.
    p->last_appl = io->appl_ptr;
    p->app_total = 0;
    return p->dev->prepare();
}

// ALSA leaves the waiting to the plugin's drain.
int tcc_drain(snd_pcm_ioplug_t *io)
{
    // A non-blocking caller gets -EAGAIN while queued frames remain and has to ask again; a
    // blocking one waits inside the card's drain.
    if (io->nonblock && pcm_of(io)->dev->app_frames() != pcm_of(io)->dev->hw_frames())
        return -EAGAIN;
    return pcm_of(io)->dev->drain();
}

int tcc_resume(snd_pcm_ioplug_t *io)
{
    TccPcm *p = pcm_of(io);
    int r = p->dev->resume();
    // The state saved at suspension comes back only when the card has really resumed; on failure
    // the stream stays suspended and the caller sees the card's result.
    if (r == 0 && io->state == SND_PCM_STATE_SUSPENDED)
        snd_pcm_ioplug_set_state(io, p->before_suspend);
    return r;
}

// The card's descriptor is always polled for input, whatever the direction, so this translates a
// wake-up into readable for capture or writable for playback.
int tcc_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *, unsigned int, unsigned short *revents)
{
    TccPcm *p = pcm_of(io);
    // Clearing comes before the state is read. The other way round, a change between the two steps
    // could be cleared away unseen.
    p->dev->clear_poll();
    unsigned short ready = capture(p) ? POLLIN : POLLOUT;
    if (update_state(p) != Pcm::Status::ok) {
        *revents = ready | POLLERR;
        return 0;
    }
    uint64_t hw = p->dev->hw_frames(), app = p->dev->app_frames();
    // Capture counts frames recorded but not yet read, playback the free space. With a buffer of
    // 1024, 3000 frames written and 2500 played, 500 are queued and 524 are free.
    uint64_t avail = capture(p) ? hw - app : io->buffer_size - (app - hw);
    // While draining, the end of playback must also wake the waiter, even if its wake-up level is
    // never met.
    bool drained = !capture(p) && io->state == SND_PCM_STATE_DRAINING && app == hw;
    *revents = (avail >= p->avail_min || drained) ? ready : 0;
    return 0;
}

// The structure starts zeroed, so a callback not assigned here stays null and the library treats
// it as not provided.
const snd_pcm_ioplug_callback_t pcm_callbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = tcc_start;
    cb.stop = tcc_stop;
    cb.pointer = tcc_pointer;
    cb.transfer = tcc_transfer;
    cb.close = tcc_close;
    cb.hw_params = tcc_hw_params;
    cb.sw_params = tcc_sw_params;
    cb.prepare = tcc_prepare;
    cb.drain = tcc_drain;
    cb.resume = tcc_resume;
    cb.poll_revents = tcc_poll_revents;
    return cb;
}();

// Tells ALSA what the card accepts, so that a "plug" above it knows what to convert to: signed
// 16-bit little-endian at one rate and channel count. Periods run from 128 to 65536 bytes, and the
// smallest buffer of 256 bytes is just two of the smallest periods.
int set_constraints(snd_pcm_ioplug_t *io)
{
    static const unsigned int access[] = {SND_PCM_ACCESS_MMAP_INTERLEAVED, SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned int formats[] = {SND_PCM_FORMAT_S16_LE};
    int err;
    if ((err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, access)) < 0 ||
        (err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 1, formats)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, board::sim::tcc::kChannels,
                                               board::sim::tcc::kChannels)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, board::sim::tcc::kRate,
                                               board::sim::tcc::kRate)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 128, 65536)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 256, 1048576)) < 0 ||
        (err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 1024)) < 0)
        return err;
    return 0;
}

// ------------------------------------------------------------------ controls

struct TccCtl {
    // State of one open control handle, freed by ctl_close. Like the PCM state it contains the
    // structure ALSA works on; the card is only pointed to and not owned.
    snd_ctl_ext_t ext{};
    Card *card = nullptr;
    // A key given to ALSA is a position in this list and not a card index. If the second of three
    // controls is hidden the list is 0, 2, and key 1 means card control 2.
    std::vector<size_t> shown;   // card control index per element
};

TccCtl *ctl_of(snd_ctl_ext_t *ext) { return static_cast<TccCtl *>(ext->private_data); }

// Every callback that needs a control's description goes through this translation; a key past the
// list gives null, which the callers turn into -EINVAL.
const Control *control(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key)
{
    TccCtl *c = ctl_of(ext);
    return key < c->shown.size() ? &c->card->controls()[c->shown[key]] : nullptr;
}

void ctl_close(snd_ctl_ext_t *ext) { delete ctl_of(ext); }

int ctl_elem_count(snd_ctl_ext_t *ext) { return (int)ctl_of(ext)->shown.size(); }

int ctl_elem_list(snd_ctl_ext_t *ext, unsigned int offset, snd_ctl_elem_id_t *id)
{
    const Control *c = control(ext, offset);
    if (!c)
        return -EINVAL;
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    snd_ctl_elem_id_set_name(id, c->name.c_str());
    return 0;
}

// Returns the position in shown, which ALSA uses as the key from then on. Hidden controls are not
// found, and neither is any index but 0, since names alone identify the controls.
snd_ctl_ext_key_t ctl_find_elem(snd_ctl_ext_t *ext, const snd_ctl_elem_id_t *id)
{
    TccCtl *c = ctl_of(ext);
    const char *name = snd_ctl_elem_id_get_name(id);
    if (snd_ctl_elem_id_get_index(id) != 0)
        return SND_CTL_EXT_KEY_NOT_FOUND;
    for (size_t k = 0; k < c->shown.size(); k++)
        if (c->card->controls()[c->shown[k]].name == name)
            return k;
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

int ctl_get_attribute(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, int *type, unsigned int *acc,
                      unsigned int *count)
{
    const Control *c = control(ext, key);
    if (!c)
        return -EINVAL;
    // Must cover every control type, because *type is set nowhere else in this function.
    switch (c->type) {
    case Control::Type::integer: *type = SND_CTL_ELEM_TYPE_INTEGER; break;
    case Control::Type::boolean: *type = SND_CTL_ELEM_TYPE_BOOLEAN; break;
    case Control::Type::enumerated: *type = SND_CTL_ELEM_TYPE_ENUMERATED; break;
    }
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = c->count;
    return 0;
}

int ctl_get_integer_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *imin, long *imax, long *istep)
{
    const Control *c = control(ext, key);
    if (!c)
        return -EINVAL;
    *imin = c->min;
    *imax = c->max;
    *istep = 0;
    return 0;
}

int ctl_get_enumerated_info(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, unsigned int *items)
{
    const Control *c = control(ext, key);
    if (!c)
        return -EINVAL;
    *items = (unsigned)c->items.size();
    return 0;
}

int ctl_get_enumerated_name(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, unsigned int item, char *name,
                            size_t max)
{
    const Control *c = control(ext, key);
    if (!c || item >= c->items.size() || max == 0)
        return -EINVAL;
    // snprintf shortens a long item name to fit and still ends it with a null, which needs at
    // least one byte of room; hence the check for max above.
    snprintf(name, max, "%s", c->items[item].c_str());
    return 0;
}

// Shared by the integer and enumerated readers. It translates the key and passes the card's result
// on, so negative codes reach ALSA unchanged.
int read_values(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, std::vector<long> *v)
{
    TccCtl *c = ctl_of(ext);
    if (key >= c->shown.size())
        return -EINVAL;
    return c->card->read_control(c->shown[key], v);
}

int write_values(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, const std::vector<long> &v)
{
    TccCtl *c = ctl_of(ext);
    if (key >= c->shown.size())
        return -EINVAL;
    return c->card->write_control(c->shown[key], v);
}

int ctl_read_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
    std::vector<long> v;
    int r = read_values(ext, key, &v);
    if (r < 0)
        return r;
    // Copies as many values as the card returned; ALSA's array has to have room for the count
    // reported by ctl_get_attribute.
    for (size_t i = 0; i < v.size(); i++)
        value[i] = v[i];
    return 0;
}

int ctl_write_integer(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, long *value)
{
    const Control *c = control(ext, key);
    if (!c)
        return -EINVAL;
    // The caller passes a bare pointer, so the number of values comes from the control's own
    // count. Booleans take this path too.
    return write_values(ext, key, std::vector<long>(value, value + c->count));
}

int ctl_read_enumerated(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, unsigned int *items)
{
    std::vector<long> v;
    int r = read_values(ext, key, &v);
    if (r < 0)
        return r;
    for (size_t i = 0; i < v.size(); i++)
        items[i] = (unsigned)v[i];
    return 0;
}

int ctl_write_enumerated(snd_ctl_ext_t *ext, snd_ctl_ext_key_t key, unsigned int *items)
{
    const Control *c = control(ext, key);
    if (!c)
        return -EINVAL;
    // Item numbers are unsigned in ALSA and long in the card, so they are widened one by one here
    // and narrowed again when read.
    std::vector<long> v(items, items + c->count);
    return write_values(ext, key, v);
}

void ctl_subscribe_events(snd_ctl_ext_t *, int) {}

// Always reports that no event is waiting, which fits the descriptor of -1 set at open: programs
// are not told of changes and have to read the values again.
int ctl_read_event(snd_ctl_ext_t *, snd_ctl_elem_id_t *, unsigned int *) { return -EAGAIN; }

const snd_ctl_ext_callback_t ctl_callbacks = [] {
    snd_ctl_ext_callback_t cb{};
    cb.close = ctl_close;
    cb.elem_count = ctl_elem_count;
    cb.elem_list = ctl_elem_list;
    cb.find_elem = ctl_find_elem;
    cb.get_attribute = ctl_get_attribute;
    cb.get_integer_info = ctl_get_integer_info;
    cb.get_enumerated_info = ctl_get_enumerated_info;
    cb.get_enumerated_name = ctl_get_enumerated_name;
    cb.read_integer = ctl_read_integer;
    cb.read_enumerated = ctl_read_enumerated;
    cb.write_integer = ctl_write_integer;
    cb.write_enumerated = ctl_write_enumerated;
    cb.subscribe_events = ctl_subscribe_events;
    cb.read_event = ctl_read_event;
    return cb;
}();

// Fields every definition may carry; card, device and subdevice come with
// the "hw" definitions the configuration also hands to this card.
bool plain_key(const char *id)
{
    for (const char *k : {"comment", "type", "hint", "card", "device", "subdevice"})
        if (!strcmp(id, k))
            return true;
    return false;
}

// Checks a definition's fields: the plain ones pass, and so do those that
// `known(id, node)` takes (reading them as it likes); any other is refused.
template <typename Known>
int check_fields(snd_config_t *conf, Known known)
{
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf) {
        snd_config_t *n = snd_config_iterator_entry(i);
        const char *id;
        // The order of the tests matters: a plain field never reaches known, so the caller's
        // function sees only fields that are special to its type.
        if (snd_config_get_id(n, &id) < 0 || plain_key(id) || known(id, n))
            continue;
        SNDERR("Unknown field %s", id);
        return -EINVAL;
    }
    return 0;
}

// The program's card, or null (said) outside the simulated board's programs.
Card *program_card()
{
    Card *card = find_card();
    if (!card)
        SNDERR("the card tcc exists only in the programs of the simulated board");
    return card;
}

}  // namespace

// The entry points ALSA looks up (everything else stays inside the module).
#pragma GCC visibility push(default)
extern "C" {

SND_PCM_PLUGIN_DEFINE_FUNC(tcc)
{
    (void)root;
    // The PCM type takes no fields of its own, so anything beyond the plain ones stops the open
    // with -EINVAL.
    int err = check_fields(conf, [](const char *, snd_config_t *) { return false; });
    if (err < 0)
        return err;
    Card *card = program_card();
    if (!card)
        return -ENODEV;
    // err is 0 at this point, so when the card refuses without giving a reason, -ENODEV is
    // returned in its place.
    auto dev = card->open_pcm(stream == SND_PCM_STREAM_CAPTURE, &err);
    if (!dev)
        return err ? err : -ENODEV;
    auto *p = new TccPcm;
    p->dev = std::move(dev);
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "Simulated board sound card tcc";
    // The first flag goes with tcc_pointer, which returns positions up to the boundary instead of
    // the buffer size; the second asks for monotonic timestamps.
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
    p->io.mmap_rw = 0;   // read/write access goes to transfer; mmap access too, at each commit
    p->io.poll_fd = p->dev->poll_fd();
    p->io.poll_events = POLLIN;
    p->io.callback = &pcm_callbacks;
    p->io.private_data = p;
    err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        // ALSA has not taken the object over when the create call fails, so it is deleted
        // directly. After a successful create it must go through snd_pcm_ioplug_delete instead, or
        // it would be freed twice.
        delete p;
        return err;
    }
    // Set only after the create call, because apply_status changes the state of a PCM that has to
    // exist by then. The listener holds a bare p, which outlives the stream that calls it because
    // p owns that stream.
    p->dev->set_status_listener([p](Pcm::Status st) { apply_status(p, st); });
    err = set_constraints(&p->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&p->io);   // closes: tcc_close frees p
        return err;
    }
    *pcmp = p->io.pcm;
    return 0;
}
// Exports the version symbol that ALSA's loader checks before it uses the open function.
SND_PCM_PLUGIN_SYMBOL(tcc)

SND_CTL_PLUGIN_DEFINE_FUNC(tcc)
{
    (void)root;
    std::vector<std::string> hide;
    int err = check_fields(conf, [&hide](const char *id, snd_config_t *n) {
        // Returning false hands the field back to check_fields, which refuses it; so "hide" is the
        // one addition to the plain fields.
        if (strcmp(id, "hide"))
            return false;
        snd_config_iterator_t j, jn;
        snd_config_for_each(j, jn, n) {
            const char *s;
            // Entries that are not strings are skipped without an error.
            if (snd_config_get_string(snd_config_iterator_entry(j), &s) >= 0)
                hide.push_back(s);
        }
        return true;
    });
    if (err < 0)
        return err;
    Card *card = program_card();
    if (!card)
        return -ENODEV;
    auto *c = new TccCtl;
    c->card = card;
    // The list is settled once at open, and the keys stay valid for the life of the handle. Names
    // must match exactly; a hidden name that no control has does no harm.
    for (size_t k = 0; k < card->controls().size(); k++) {
        bool hidden = false;
        for (auto &h : hide)
            hidden = hidden || h == card->controls()[k].name;
        if (!hidden)
            c->shown.push_back(k);
    }
    c->ext.version = SND_CTL_EXT_VERSION;
    c->ext.card_idx = 0;
    snprintf(c->ext.id, sizeof c->ext.id, "tcc");
    snprintf(c->ext.driver, sizeof c->ext.driver, "tcc");
    snprintf(c->ext.name, sizeof c->ext.name, "tcc");
    snprintf(c->ext.longname, sizeof c->ext.longname, "Simulated board sound card tcc");
    snprintf(c->ext.mixername, sizeof c->ext.mixername, "tcc codec");
    // There is no descriptor to wait on, as this control type sends no events.
    c->ext.poll_fd = -1;
    c->ext.callback = &ctl_callbacks;
    c->ext.private_data = c;
    err = snd_ctl_ext_create(&c->ext, name, mode);
    if (err < 0) {
        // A failed create leaves the object with this function; after success ctl_close is the one
        // to free it.
        delete c;
        return err;
    }
    *handlep = c->ext.handle;
    return 0;
}
SND_CTL_PLUGIN_SYMBOL(tcc)

}  // extern "C"
#pragma GCC visibility pop
