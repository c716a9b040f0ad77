// audio_play_ctrl.cpp - the sound-file player (audio_play_ctrl.h).
#include "audio_play_ctrl.h"

#include <ctime>

#include "board.h"
#include "fe_log.h"

namespace {
const char *const kPlayer = "/usr/bin/aplay -Dplug:tcc -t raw -r 22050 -f S16_LE  -q -M ";
}

AudioPlayCtrl::AudioPlayCtrl() : disko::MMSThread("MMSThread", 0, true)
{
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&signal_, &a);
    pthread_condattr_destroy(&a);
    pthread_mutex_init(&lock_, nullptr);
}

AudioPlayCtrl::~AudioPlayCtrl()
{
    pthread_cond_destroy(&signal_);
    pthread_mutex_destroy(&lock_);
}

std::string AudioPlayCtrl::commandFor(const std::string &file) { return std::string(kPlayer) + file + "\n"; }

void AudioPlayCtrl::threadMain()
{
    for (;;) {
        pthread_mutex_lock(&lock_);
        playerIdle_ = 1;
        // At most 5 seconds (the board's clock), or until a file is queued.
        timespec deadline;
        board_clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += 5;
        if (queue_.empty())
            board_cond_timedwait(&signal_, &lock_, &deadline);
        while (!queue_.empty()) {
            std::string file = queue_.front();
            queue_.pop_front();
            pthread_mutex_unlock(&lock_);
            if (!file.empty())
                board_system(commandFor(file).c_str());
            pthread_mutex_lock(&lock_);
        }
        pthread_mutex_unlock(&lock_);
    }
}

bool AudioPlayCtrl::tryPlay(const char *file)
{
    if (!file)
        return true;
    if (pthread_mutex_trylock(&lock_) != 0)
        return true;   // busy: the name is dropped
    queue_.push_back(file);
    playerIdle_ = 0;
    pthread_cond_signal(&signal_);
    pthread_mutex_unlock(&lock_);
    return true;
}

bool AudioPlayCtrl::queueFile(const char *file)
{
    if (!file)
        return true;
    pthread_mutex_lock(&lock_);
    queue_.push_back(file);
    pthread_cond_signal(&signal_);
    pthread_mutex_unlock(&lock_);
    return true;
}

bool AudioPlayCtrl::waitUnlocked()
{
    pthread_mutex_lock(&lock_);
    pthread_mutex_unlock(&lock_);
    return true;
}
