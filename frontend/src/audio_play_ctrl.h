// audio_play_ctrl.h - plays queued sound files one after another on its own
// thread with the ALSA command-line player.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <list>
#include <string>

#include "disko/disko.h"

class AudioPlayCtrl : public disko::MMSThread {
public:
    AudioPlayCtrl();
    ~AudioPlayCtrl() override;

    void threadMain() override;
    // Queues the file only when the queue lock is free at once (else the
    // name is dropped); always true.
    bool tryPlay(const char *file);
    // Waits for the queue lock and queues the file; true.
    bool queueFile(const char *file);
    bool isIdle() const { return playerIdle_ != 0; }
    void setIdle(bool idle) { playerIdle_ = idle ? 1 : 0; }
    bool waitUnlocked();

    // The player's command for a file, as run.
    static std::string commandFor(const std::string &file);

private:
    std::string name_ = "AudioPlayCtrl";
    std::atomic<uint8_t> playerIdle_{1};
    pthread_cond_t signal_;
    pthread_mutex_t lock_;
    std::list<std::string> queue_;
};
