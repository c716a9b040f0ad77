// sys_ctrl.h - the system controller: the front panel's start-up, the M3
// micro-controller link (on its own thread), the debug settings file, the
// firmware upgrade from the card, the reboot and the shutdown event.
#pragma once

#include <pthread.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "base_ctrl.h"
#include "m3_frame.h"

// Debug flags from "/mnt/SD0/Configs/debug.xml".
struct SysStatRecord {
    int32_t temperature = 0;
    int32_t displayTimeoutDisable = 0;
    int32_t nodelete = 0;
    int32_t highTempNoCheck = 0;
    int32_t tempCheckTimeSet = 250;
    int32_t versionDebug = 0;
};
extern SysStatRecord SysStat;

// Reads a debug settings file into *stat (nothing changes when the file is
// missing or cannot be parsed).  Network access and entities are off.
void loadDebugConfigFile(const char *path, SysStatRecord *stat);

class SysCtrl : public BaseCtrl, public disko::MMSThread {
public:
    SysCtrl();
    // Only the link's state, nothing started (for the link's own checks).
    struct LinkOnly {};
    explicit SysCtrl(LinkOnly);
    ~SysCtrl() override;

    void reservedA() override {}
    void reservedB() override {}
    void runMicomEvent() override {}
    void reservedC() override {}
    void runRecorderEvent(const std::string &, const std::string &) override {}
    void runTimeOutEvent(int) override {}
    void runShutDownEvent() override;
    bool init() override;
    bool loadDialog() override;
    void timeOutAction(int) override {}
    bool queryA() override { return true; }
    bool queryB() override { return true; }

    // The link thread.
    void threadMain() override;

    int serial_open(const char *path, struct termios *saved, speed_t speed);
    void serial_close(int descriptor, struct termios *saved);
    void serial_reopen();
    void serial_flush();
    void serial_tx(uint8_t command, uint8_t value);
    void raiseMicomEvent();

    bool systemUpgrade();
    [[noreturn]] void systemReboot();
    void loadDebugConfig();
    [[noreturn]] void requestReboot();
    bool nandDriverLoadedCheck(const char *module);
    void nandDriversUnload();
    void nandDriversLoad();

    disko::Window *mainWindow() const { return mainWindow_; }
    bool linkBlocked() const { return txBlocked != 0; }
    // Sends on an open port (with SysCtrl(LinkOnly)).
    void useDescriptor(int descriptor) { fd = descriptor; }

private:
    void initLinkLock();
    void *overlaySegment = nullptr;
    std::atomic<int> fd{0};
    struct termios savedTermios {};
    std::atomic<uint8_t> txBlocked{0};
    pthread_mutex_t linkLock;
    uint8_t rxFrame[fe::m3::kReportSize] = {};
    uint8_t txFrame[fe::m3::kCommandSize] = {};

    disko::Window *mainWindow_ = nullptr;
    disko::MMSEventSignup *signup_ = nullptr;
};

// Free operations of the start-up (main.cpp).
void *get_shm(int key);
void prepareSdCard();
void installSignalHandlers();
void restoreSignalHandlers();
void printBacktrace(const char *title);
void sig_handler(int sig);
[[noreturn]] void rebootNow();
