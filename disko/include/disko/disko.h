// disko.h - the front panel's GUI layer: initialisation and the process-wide
// services (window manager, theme manager, translator, process launcher).
//
//     disko::init(flags, argc, argv, "./etc/diskorc_arm.xml", "App", "Icon")
//
// reads the configuration file (the screen, the theme folder and themes,
// the languages, the font, the touch input device) and starts what the
// flags ask for: the window manager's thread (window time-outs), the event
// thread, the input thread and the outside-event socket.  The layer installs
// no signal handler.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "disko/event.h"
#include "disko/mmsdialogmanager.h"
#include "disko/mmsfb.h"
#include "disko/mmsthread.h"
#include "disko/mmstimer.h"
#include "disko/signal.h"
#include "disko/window.h"

namespace disko {

// Initialisation flags.
enum InitFlag : unsigned {
    INIT_WINDOWMANAGER = 0x1,
    INIT_PLUGINMANAGER = 0x2,   // not offered: init fails with it
    INIT_EVENTS = 0x4,
    INIT_GRAPHICS = 0x8,
    INIT_INPUTS = 0x10,
    INIT_THEMEMANAGER = 0x20,
    INIT_SILENT = 0x100,        // no banner
    INIT_NO_VT = 0x200,         // leave the virtual console alone
};

// Initialises the layer once; false (with a log line) when the flags ask for
// something not offered, the configuration file cannot be read, or the
// board's switch for it says so.  Arguments the layer does not know are
// left to the program.  appName and iconName name the application.
bool init(unsigned flags, int argc, char *argv[], const char *configFile, const char *appName = nullptr,
          const char *iconName = nullptr);
bool isInitialised();

class Theme {
public:
    const std::string &getName() const { return name_; }
    explicit Theme(const std::string &name) : name_(name) {}

private:
    std::string name_;
};

class ThemeManager {
public:
    // Makes the named theme (one of the configuration's) current; an unknown
    // name is logged and changes nothing (false).
    bool setTheme(const std::string &name);
    std::string getThemeName() const;
    Theme *getTheme() const;   // the current theme
};

class Translator {
public:
    // The target language (a number of the configuration's); an unknown one
    // is ignored (false).
    bool setTargetLang(int language);
    int getTargetLang() const;
};

class WindowManager {
public:
    ThemeManager *getThemeManager() const;
    // The window that receives touches (a shown, focusable window).
    bool setToplevelWindow(Window *window);
    Window *getToplevelWindow() const;
};

// Null before init (and without the window manager or theme manager flag).
WindowManager *windowManager();
Translator *translator();

// Starts commands without a shell, through the board (board_exec): the
// command line is split at blanks.
class ProcessLauncher {
public:
    ProcessLauncher();
    ~ProcessLauncher();   // waits for what it started
    ProcessLauncher(const ProcessLauncher &) = delete;
    ProcessLauncher &operator=(const ProcessLauncher &) = delete;
    // An identifier (> 0) of the started command, or -1 for an empty line.
    int start(const std::string &commandLine);
    // Waits until the command has ended: its wait status, -1 for an unknown id.
    int wait(int id);
    bool isRunning(int id);

    struct Impl;

private:
    Impl *impl_;
};

}  // namespace disko
