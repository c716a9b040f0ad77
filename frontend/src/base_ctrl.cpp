// base_ctrl.cpp - the controllers' shared part (base_ctrl.h).
#include "base_ctrl.h"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "audio_play_ctrl.h"
#include "board.h"
#include "disko/mmsfb.h"
#include "fe_log.h"
#include "popup_ctrl.h"

std::vector<BaseCtrl *> g_controllers;
std::list<std::vector<disko::Window *>> g_windowStack;
disko::MMSDialogManager g_mainDialogManager;
disko::MMSDialogManager g_popupDialogManager;
disko::MMSTimer *g_displayTimeoutTimer = nullptr;
PopupCtrl *g_popupCtrl = nullptr;
AudioPlayCtrl *g_audioPlayer = nullptr;
SerialCtrl *g_serialCtrl = nullptr;
disko::ThemeManager *g_themeManager = nullptr;

namespace {

const char *const kBacklightNode = "/sys/devices/platform/kevo-gpio/backlight";
const char *const kTouchNode = "/proc/ak4184";
const char *const kSedesModeNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/mode";
const char *const kGpioModeNode = "/sys/devices/platform/kevo-gpio/mode";
const char *const kSedesCheckNode = "/sys/devices/platform/tcc-i2c.2/i2c-2/2-0060/check";

struct Region {
    int code;
    const char *theme;
    int language;
    const char *folder;
};
const Region kRegions[] = {
    {1, "Korea", 1, "Korea/"}, {2, "default", 2, "default/"}, {3, "Japan", 3, "Japan/"},
    {12, "China", 12, "China/"}, {16, "default", 2, "Russia/"},
};
const Region kOtherRegion = {0, "default", 2, "default/"};

const Region &region_of(int code)
{
    for (const Region &r : kRegions)
        if (r.code == code)
            return r;
    return kOtherRegion;
}

}  // namespace

int runShell(const char *fmt, ...)
{
    char cmd[128];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    return board_system(cmd);
}

void refreshBoardFb()
{
    // The framebuffer's board request; what the driver does with it is its
    // own business and the result is not looked at.
    if (disko::MMSFB *fb = disko::getFramebuffer())
        if (disko::MMSFBDev *dev = fb->getFBDev())
            dev->issueBoardIoctl();
}

BaseCtrl::BaseCtrl() = default;

BaseCtrl::~BaseCtrl()
{
    for (ToggleButton *b : buttons_)
        delete b;
}

void BaseCtrl::pushWindows(disko::Window *w1, disko::Window *w2, disko::Window *w3, disko::Window *w4,
                           disko::Window *w5)
{
    std::vector<disko::Window *> set;
    for (disko::Window *w : {w1, w2, w3, w4, w5}) {
        if (!w)
            continue;
        set.push_back(w);
        w->show();
        w->waitUntilShown();
    }
    if (!g_windowStack.empty()) {
        for (disko::Window *w : g_windowStack.back())
            w->hide();
        for (disko::Window *w : g_windowStack.back())
            w->waitUntilHidden();
    }
    g_windowStack.push_back(set);
}

void BaseCtrl::popWindows(bool remove)
{
    if (g_windowStack.size() >= 2) {
        auto below = std::prev(g_windowStack.end(), 2);
        for (disko::Window *w : *below) {
            w->show();
            w->waitUntilShown();
        }
    }
    if (!g_windowStack.empty()) {
        for (disko::Window *w : g_windowStack.back()) {
            w->hide();
            w->waitUntilHidden();
        }
        if (remove)
            g_windowStack.pop_back();
    }
}

void BaseCtrl::onInputEvent(const disko::Event &event)
{
    const std::string &h = event.getHeading();
    if (h == "KEVOINPUTEVENT.MICOM") {
        for (BaseCtrl *c : g_controllers)
            if (c->kinds_[0] == EVENT_MICOM)
                c->runMicomEvent();
    } else if (h == "KEVOINPUTEVENT.TIMEOUT") {
        // Before the popup controller exists there is nothing to hide and
        // no screen to time out: the event is ignored.
        if (!g_popupCtrl)
            return;
        if (g_popupCtrl->isShown())
            g_popupCtrl->showWindow(false);
        for (BaseCtrl *c : g_controllers)
            if (c->kinds_[3] == EVENT_TIMEOUT)
                c->runTimeOutEvent(0);
        setTouch(true);
    } else if (h == "KEVOINPUTEVENT.RECORDER") {
        for (BaseCtrl *c : g_controllers)
            if (c->kinds_[2] == EVENT_RECORDER)
                c->runRecorderEvent(event.getData("status"), event.getData("value"));
    } else if (h == "KEVOINPUTEVENT.SHUTDOWN") {
        for (BaseCtrl *c : g_controllers)
            if (c->kinds_[4] == EVENT_SHUTDOWN)
                c->runShutDownEvent();
    }
}

void BaseCtrl::onDisplayTimeout()
{
    setTouch(false);
    board_usleep(300 * 1000);
    disko::Event e("KEVOINPUTEVENT.TIMEOUT");
    e.setData("TIMEOUT", "DISPLAY");
    e.raise();
}

void BaseCtrl::startDisplayTimeout()
{
    if (g_displayTimeoutTimer && !g_displayTimeoutTimer->isRunning())
        g_displayTimeoutTimer->start(1);
}

void BaseCtrl::broadcastTimeOut()
{
    setTouch(false);
    for (BaseCtrl *c : g_controllers)
        if (c->getName() != "SetLiveCtrl")
            c->runTimeOutEvent(1);
    setTouch(true);
}

void BaseCtrl::setVolume(int level)
{
    static const char *const kVolume[6] = {" 0", "15", "18", "21", "24", "26"};
    if (level < 0 || level > 5)
        return;
    runShell("/usr/bin/amixer cset numid=17 %s", kVolume[level]);
}

void BaseCtrl::setBacklight(int level)
{
    static const int kLevels[4] = {500, 1600, 2900, 5000};
    if (level >= 0 && level <= 3)
        runShell("/bin/echo %d > %s", kLevels[level], kBacklightNode);
    else
        runShell("/bin/echo 0 > %s", kBacklightNode);
}

void BaseCtrl::setTouch(bool on) { runShell(on ? "/bin/echo i > %s" : "/bin/echo d > %s", kTouchNode); }

void BaseCtrl::setSedesMode(int mode) { runShell("/bin/echo %d > %s", mode >= 0 && mode <= 3 ? mode + 1 : 0, kSedesModeNode); }

void BaseCtrl::setGpioMode(int mode) { runShell("/bin/echo %d > %s", mode >= 0 && mode <= 3 ? mode + 1 : 0, kGpioModeNode); }

void BaseCtrl::setModes(int value)
{
    runShell("/bin/echo %d > %s", value, kGpioModeNode);
    runShell("/bin/echo %d > %s", value, kSedesModeNode);
}

void BaseCtrl::setRegion(int region)
{
    const Region &r = region_of(region);
    if (g_themeManager)
        g_themeManager->setTheme(r.theme);
    else
        FE_LOG(name_.c_str(), "no theme manager");
    if (disko::translator())
        disko::translator()->setTargetLang(r.language);
}

std::string BaseCtrl::regionFolder(int region) { return region_of(region).folder; }

void BaseCtrl::playSound(const std::string &folder, const std::string &name)
{
    if (g_audioPlayer)
        g_audioPlayer->tryPlay((folder + name).c_str());
}

void BaseCtrl::playShareSound(const std::string &name) { playSound("share/", name); }

void BaseCtrl::playVoice(const std::string &name)
{
    int lang = disko::translator() ? disko::translator()->getTargetLang() : 2;
    playSound("share/themes/" + regionFolder(lang), name);
}

int BaseCtrl::runAndWait(const std::string &commandLine)
{
    disko::ProcessLauncher launcher;
    int id = launcher.start(commandLine);
    return id < 0 ? -1 : launcher.wait(id);
}

void BaseCtrl::resetClock()
{
    time_t now = board_time(nullptr);
    struct tm local;
    if (!localtime_r(&now, &local))
        return;
    if (local.tm_year + 1900 > 2013 || (local.tm_year + 1900 == 2013 && local.tm_mon >= 6))
        return;
    struct tm day = {};
    day.tm_year = 2013 - 1900;
    day.tm_mon = 6;
    day.tm_mday = 1;
    day.tm_isdst = -1;
    time_t t = mktime(&day);
    if (t == (time_t)-1)
        return;
    struct timeval tv = {t, 0};
    if (board_settime(&tv) != 0)
        return;
    runShell("/sbin/hwclock -uw");
    board_sleep(1);
    printf("Date & Time Reset to July 1, 2013, 00:00:00AM \n");
}

int readTextFile(const char *path, char *buffer, size_t size)
{
    if (!buffer || size == 0)
        return -1;
    int fd = board_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Error opening %s: %s\n", path, strerror(errno));
        return -1;
    }
    ssize_t n = board_read(fd, buffer, size - 1);
    int err = errno;
    board_close(fd);
    if (n < 0) {
        printf("Error writing to %s: %s\n", path, strerror(err));
        buffer[0] = '\0';
        return -1;
    }
    buffer[n] = '\0';
    return 0;
}

bool writeGpio(const char *path, unsigned first, unsigned second)
{
    int fd = board_open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "Failed to open gpio value for writing!\n");
        return false;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%X %X", first, second);
    bool ok = board_write(fd, text, (size_t)len) == len;
    board_close(fd);
    if (!ok)
        fprintf(stderr, "Failed to write value!\n");
    return ok;
}

bool enableSedes()
{
    long value = 0;
    for (int i = 0; i < 10; i++) {
        char text[8];
        if (readTextFile(kSedesCheckNode, text, sizeof text) != 0)
            continue;
        value = strtol(text, nullptr, 10);
        if (value != 0)
            break;
    }
    if (value == 0)
        return false;
    runShell("echo 1 > /sys/bus/i2c/drivers/sedes/2-0060/enable");
    return true;
}
