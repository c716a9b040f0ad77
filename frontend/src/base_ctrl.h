// base_ctrl.h - what every controller of the front panel shares: its name
// and the event kinds it wants, the dispatcher of the panel's own events
// ("KEVOINPUTEVENT.MICOM", ".TIMEOUT", ".RECORDER", ".SHUTDOWN"), the
// display time-out, and the board's simple controls (volume, backlight,
// touch panel, mode nodes, region, sounds, the framebuffer's refresh).
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "disko/disko.h"

class BaseCtrl;
class PopupCtrl;
class AudioPlayCtrl;
class SerialCtrl;

// Process-wide objects.
extern std::vector<BaseCtrl *> g_controllers;                 // in order of init
extern std::list<std::vector<disko::Window *>> g_windowStack; // shown window sets
extern disko::MMSDialogManager g_mainDialogManager;
extern disko::MMSDialogManager g_popupDialogManager;
extern disko::MMSTimer *g_displayTimeoutTimer;                // made by SysCtrl::init
extern PopupCtrl *g_popupCtrl;                                // made by SysCtrl
extern AudioPlayCtrl *g_audioPlayer;                          // made by SysCtrl
extern SerialCtrl *g_serialCtrl;                              // the checking link, when one runs (none here)
extern disko::ThemeManager *g_themeManager;

// Event kinds: entry N of a controller's kinds holds N when it wants them.
enum EventKind : int32_t { EVENT_MICOM = 1, EVENT_RECORDER = 3, EVENT_TIMEOUT = 4, EVENT_SHUTDOWN = 5 };

// A button whose label and picture cycle through fixed lists on every tap.
struct ToggleButton {
    disko::Widget *widget = nullptr;
    disko::LabelWidget *labelWidget = nullptr;   // the companion "<name>-value", or null
    disko::ImageWidget *imageWidget = nullptr;   // likewise
    int32_t index = 0;
    int32_t count = 0;
    std::vector<std::string> labels;
    std::vector<std::string> images;
};

// A label text and a picture file of one position ("" for none).
struct ToggleItem {
    const char *label;
    const char *image;
};

class BaseCtrl {
public:
    BaseCtrl();
    virtual ~BaseCtrl();
    BaseCtrl(const BaseCtrl &) = delete;
    BaseCtrl &operator=(const BaseCtrl &) = delete;

    virtual void reservedA() = 0;
    virtual void reservedB() = 0;
    virtual void runMicomEvent() = 0;
    virtual void reservedC() = 0;
    virtual void runRecorderEvent(const std::string &status, const std::string &value) = 0;
    virtual void runTimeOutEvent(int how) { timeOutAction(0), (void)how; }
    virtual void runShutDownEvent() {}
    virtual void pushWindows(disko::Window *w1, disko::Window *w2 = nullptr, disko::Window *w3 = nullptr,
                             disko::Window *w4 = nullptr, disko::Window *w5 = nullptr);
    virtual void popWindows(bool remove);
    virtual bool init() = 0;
    virtual bool loadDialog() = 0;
    virtual void timeOutAction(int how) = 0;
    virtual bool queryA() = 0;
    virtual bool queryB() = 0;
    virtual void buttons_init(int selected);
    virtual int buttons_getPress(int x, int y);
    virtual disko::Widget *buttons_getRelese(int x, int y);
    virtual void getButtonArea(disko::Widget *widget, disko::Rect *area);

    // Toggle buttons: registered from a window by name with up to six
    // positions; the two variants also need the companion "<name>-value"
    // (a missing one ends the program).
    bool setButtonsConn(disko::Window *window, const std::string &name, int count, const ToggleItem (&items)[6]);
    bool setButtonsConnWidthImg(disko::Window *window, const std::string &name, int count,
                                const ToggleItem (&items)[6]);
    bool setButtonsConnWidthLabel(disko::Window *window, const std::string &name, int count,
                                  const ToggleItem (&items)[6]);
    void setButtonsDisConn(const std::string &name);
    int getButtonsConnItemPos(const std::string &name) const;
    // A position outside 0 .. count-1 ends the program ("DIE").
    void setButtonsConnItemPos(const std::string &name, int position);
    // Touch handling for the toggle buttons: the button released on, or null.
    disko::Widget *handleTouch(const disko::InputEvent &event);
    const std::list<ToggleButton *> &toggleButtons() const { return buttons_; }
    disko::Widget *lastReleased() const { return lastReleased_; }

    const std::string &getName() const { return name_; }
    int32_t eventKind(int entry) const { return entry >= 1 && entry <= 5 ? kinds_[entry - 1] : 0; }

    // The dispatcher (connected to the sign-up for "KEVOINPUTEVENT").
    void onInputEvent(const disko::Event &event);
    // The display time-out timer's callback, and its start.
    void onDisplayTimeout();
    void startDisplayTimeout();
    void broadcastTimeOut();

    // Board functions.  Each runs one shell command; results not looked at.
    void setVolume(int level);
    void setBacklight(int level);
    void setTouch(bool on);
    void setSedesMode(int mode);
    void setGpioMode(int mode);
    void setModes(int value);
    void setRegion(int region);
    static std::string regionFolder(int region);
    void playSound(const std::string &folder, const std::string &name);
    void playShareSound(const std::string &name);
    void playVoice(const std::string &name);
    int runAndWait(const std::string &commandLine);
    // Before 1 July 2013 (local time) the clock is set to that day, 00:00:00,
    // and the battery-backed clock from it.
    void resetClock();

    // The settings record: the NAND's copy into memory (one not starting
    // with "KEVO" is replaced by the one in memory), and back.
    bool loadTinyStorage();
    bool saveTinyStorage();
    bool tinyStorageToSysConfig();
    // Asks on a popup, then formats the card (the loading popup meanwhile).
    // False when the answer is no or the format failed.
    bool runDiskFormat();

protected:
    int32_t kinds_[5] = {0, 0, 0, 0, 0};
    std::string name_;
    disko::Widget *lastReleased_ = nullptr;
    std::list<ToggleButton *> buttons_;

private:
    enum class Companion { none, image, label };
    bool registerButton(disko::Window *window, const std::string &name, int count, const ToggleItem (&items)[6],
                        Companion companion);
    static void showPosition(ToggleButton *button);
};

// The framebuffer driver's board request (9) after popup changes.
void refreshBoardFb();
// Switches the rear camera's serial link chip on when the chip reports
// itself present; false when it does not.
bool enableSedes();
// Reads at most size - 1 bytes of the file and ends them with a zero byte:
// 0, or -1 with a message.
int readTextFile(const char *path, char *buffer, size_t size);
// Writes "%X %X" with the two values into the file; false with a message.
bool writeGpio(const char *path, unsigned first, unsigned second);
// A shell command formatted into a 128-byte buffer, as the board runs it.
int runShell(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
