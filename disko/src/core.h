// core.h - the layer's process-wide state (private to the layer).
#pragma once

#include <pthread.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "disko/disko.h"
#include "disko/sync.h"

namespace disko::detail {

// What the configuration file says.
struct Config {
    int width = 800, height = 480;     // the GUI's screen, in its own coordinates
    int rotation = 90;                 // how the GUI lies on the panel: 0 or 90 (clockwise)
    std::string framebuffer = "/dev/fb0";
    std::string theme_folder = "share/themes";
    std::vector<std::string> themes = {"default"};
    std::string default_theme = "default";
    std::vector<int> languages = {2};
    int default_language = 2;
    std::string font_folder = "/usr/share/fonts/truetype/dejavu";
    std::string font_file = "DejaVuSans.ttf";
    int font_size = 24;
    std::string input_device = "/dev/input/event0";
};

// Reads a configuration file (libxml2, no network); false with *why.
bool read_config(const std::string &file, Config *cfg, std::string *why);
// Reads a whole file through the seam (at most max bytes).
bool read_file(const std::string &path, std::string *out, std::string *why, size_t max = 4u << 20);

}  // namespace disko::detail

namespace disko {

struct WidgetData {
    uint64_t id = 0;
    Rect geom;                          // relative to the window
    bool pressed = false, selected = false, focus = false, active = false;
    std::string image, pressed_image, selected_image;
    std::string text;
    uint32_t color = 0xffffffff;        // text colour, ARGB
    uint32_t fill = 0;                  // background colour, ARGB (0: none)
    int font_size = 0;                  // 0: the configuration's
    int align = 1;                      // 0 left, 1 centre, 2 right
};

struct WindowData {
    bool shown = false;
    unsigned timeout = 0;               // seconds
    int64_t deadline = 0;               // board ms when it hides itself; 0 none
    Rect geom;                          // relative to the parent
    std::map<std::string, std::string> attrs;   // geometry attributes as set
    bool modal = false, always_on_top = false, focusable = true;
    std::string background;
    uint32_t color = 0;                 // background colour, ARGB (0: none)
    std::vector<Widget *> widgets;
    std::vector<Window *> children;
    uint64_t shown_seq = 0;             // stacking: later shown lies above
};

// Accessors the layer's files share (Window's members are private).
struct WindowOps {
    static WindowData &d(Window *w) { return *w->d_; }
    static const WindowData &d(const Window *w) { return *w->d_; }
    static Window *make(const std::string &name, Window *parent, MMSDialogManager *m)
    {
        return new Window(name, parent, m);
    }
    static void set_parent(Window *w, Window *p) { w->parent_ = p; }
    static WidgetData &d(Widget *w) { return *w->d_; }
    static const WidgetData &d(const Widget *w) { return *w->d_; }
    static MMSDialogManager *manager(Window *w) { return w->manager_; }
    static void forget_manager(Window *w) { w->manager_ = nullptr; }
};

}  // namespace disko

namespace disko::detail {

struct Core {
    Mutex lock;                         // the layer lock (never held while a signal fires)
    bool initialised = false;
    unsigned flags = 0;
    Config cfg;
    std::string app_name;
    std::vector<Window *> windows;      // every live window
    uint64_t show_seq = 0;
    Window *toplevel = nullptr;
    std::string theme = "default";
    int language = 2;
    std::map<uint64_t, Widget *> widgets;   // by id
    uint64_t next_widget_id = 1;
    uint64_t pressed_widget = 0;        // the button the last press went to
    // The window manager's thread (time-outs).
    Cond wm_cv;
    bool wm_quit = false, wm_started = false;
    pthread_t wm_thread{};
};

Core &core();

// A screen-space rectangle of a window (its parents' origins added); the layer lock is held.
Rect screen_rect_locked(const Window *w);
// Whether the window is seen (it and all its parents are shown); lock held.
bool seen_locked(const Window *w);
// Something on the screen changed (lock held): the screen layer redraws it.
void invalidate_locked(const Rect &r);
void redraw_locked();
// Hides a shown window (no signal); false when it was hidden.  Lock held.
bool window_hide_locked(Window *w);
// A picture file can be used (lock not needed).
bool picture_ok(const std::string &file, std::string *why);

// One line of the board trace: node "disko".
void trace(const std::string &request, const std::string &argument, const std::string &result = "0");
// The board's switches for tests and drives: "init" or "load" (file).
bool switched_to_fail(const std::string &what, const std::string &file);
// A log line on standard error.
void log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The screen (opened by init with the graphics flag).
bool screen_open(std::string *why);
void screen_close();

// Threads of the layer's services, started by init.
bool events_start();
void events_stop();
bool input_start();
void input_stop();
// The touch screen's device node (the configuration's input device), read
// by its own thread into the input queue; absent devices are not an error.
bool input_device_start();
void input_device_stop();
// Queues a touch for the input thread.
void input_push(const InputEvent &ev);
bool inject_start();
void inject_stop();
// Starts a thread with a name; false on failure.
bool start_thread(pthread_t *t, const char *name, void *(*fn)(void *), void *arg);

}  // namespace disko::detail
