// core.cpp - initialisation, the configuration file, the window manager's
// thread, the theme manager and the translator.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include "board.h"
#include "core.h"
#include "disko/testing.h"
#include "xml.h"

#ifdef DISKO_SIM
#include "scenario.h"
#include "sim.h"
#endif

namespace disko {

namespace detail {

Core &core()
{
    // Never destroyed: the layer's threads may outlive static destruction.
    static Core *c = new Core;
    return *c;
}

void log(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fprintf(stderr, "DISKO: %s\n", buf);
}

void trace(const std::string &request, const std::string &argument, const std::string &result)
{
#ifdef DISKO_SIM
    board::sim::trace("disko", request, argument, result);
#else
    (void)request;
    (void)argument;
    (void)result;
#endif
}

bool switched_to_fail(const std::string &what, const std::string &file)
{
#ifdef DISKO_SIM
    // Scenario lines:  TIME disko-fail init   /   TIME disko-fail load [file=F]
    double now = board::sim::now_s();
    for (auto &e : board::sim::scenario().named("disko-fail")) {
        if (e.time > now || e.words.empty() || e.words[0] != what)
            continue;
        std::string f = e.arg("file");
        if (f.empty() || f == file)
            return true;
    }
#else
    (void)what;
    (void)file;
#endif
    return false;
}

bool start_thread(pthread_t *t, const char *name, void *(*fn)(void *), void *arg)
{
    if (pthread_create(t, nullptr, fn, arg) != 0)
        return false;
    pthread_setname_np(*t, std::string(name).substr(0, 15).c_str());
    return true;
}

bool read_file(const std::string &path, std::string *out, std::string *why, size_t max)
{
    int fd = board_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::string("cannot open: ") + strerror(errno);
        return false;
    }
    out->clear();
    char buf[16384];
    for (;;) {
        ssize_t n = board_read(fd, buf, sizeof buf);
        if (n < 0) {
            *why = std::string("cannot read: ") + strerror(errno);
            board_close(fd);
            return false;
        }
        if (n == 0)
            break;
        if (out->size() + (size_t)n > max) {
            *why = "too large";
            board_close(fd);
            return false;
        }
        out->append(buf, (size_t)n);
    }
    board_close(fd);
    return true;
}

namespace {

std::vector<std::string> words(const std::string &s)
{
    std::vector<std::string> w;
    std::stringstream ss(s);
    std::string x;
    while (ss >> x)
        w.push_back(x);
    return w;
}

bool to_int(const std::string &s, int lo, int hi, int *out)
{
    if (s.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(s.c_str(), &end, 10);
    if (errno || *end || v < lo || v > hi)
        return false;
    *out = (int)v;
    return true;
}

}  // namespace

bool read_config(const std::string &file, Config *cfg, std::string *why)
{
    XmlDoc doc;
    if (!doc.read(file, why))
        return false;
    xmlNode *root = doc.root();
    if (!root || xml_name(root) != "diskorc") {
        *why = "the root element is not <diskorc>";
        return false;
    }
    Config c;
    for (xmlNode *n = root->children; n; n = n->next) {
        if (n->type != XML_ELEMENT_NODE)
            continue;
        std::string name = xml_name(n);
        auto attr = [&](const char *a, const std::string &fallback) {
            std::string v;
            return xml_attr(n, a, &v) ? v : fallback;
        };
        auto num = [&](const char *a, int lo, int hi, int *out) {
            std::string v;
            if (!xml_attr(n, a, &v))
                return true;
            if (to_int(v, lo, hi, out))
                return true;
            *why = "<" + name + "> " + a + "=\"" + v + "\" is not a number in " + std::to_string(lo) + ".." +
                   std::to_string(hi);
            return false;
        };
        if (name == "screen") {
            if (!num("width", 16, 4096, &c.width) || !num("height", 16, 4096, &c.height) ||
                !num("rotation", 0, 270, &c.rotation))
                return false;
            if (c.rotation != 0 && c.rotation != 90) {
                *why = "<screen> rotation is 0 or 90";
                return false;
            }
            c.framebuffer = attr("framebuffer", c.framebuffer);
        } else if (name == "themes") {
            c.theme_folder = attr("folder", c.theme_folder);
            c.themes = words(attr("names", "default"));
            c.default_theme = attr("default", c.themes.empty() ? "default" : c.themes[0]);
        } else if (name == "languages") {
            c.languages.clear();
            for (auto &w : words(attr("known", "2"))) {
                int l;
                if (!to_int(w, 0, 1000000, &l)) {
                    *why = "<languages> known holds " + w;
                    return false;
                }
                c.languages.push_back(l);
            }
            if (!num("default", 0, 1000000, &c.default_language))
                return false;
        } else if (name == "font") {
            c.font_folder = attr("folder", c.font_folder);
            c.font_file = attr("file", c.font_file);
            if (!num("size", 4, 200, &c.font_size))
                return false;
        } else if (name == "input") {
            c.input_device = attr("device", c.input_device);
        } else {
            *why = "unknown element <" + name + ">";
            return false;
        }
    }
    *cfg = c;
    return true;
}

// ---------------------------------------------------------------- window manager thread

bool window_hide_locked(Window *w);

namespace {

void *wm_main(void *)
{
    Core &c = core();
    Lock l(c.lock);
    while (!c.wm_quit) {
        int64_t now = mono_ms(), next = now + 1000;
        Window *expired = nullptr;
        for (Window *w : c.windows) {
            const WindowData &d = WindowOps::d(w);
            if (!d.shown || !d.deadline)
                continue;
            if (d.deadline <= now) {
                expired = w;
                break;
            }
            if (d.deadline < next)
                next = d.deadline;
        }
        if (expired) {
            Signal<void()> hide_signal = expired->onHide;
            trace("timeout", expired->getName());
            window_hide_locked(expired);
            redraw_locked();
            l.unlock();
            hide_signal.emit();
            l.lock();
            continue;
        }
        c.wm_cv.wait_ms(l, next - now);
    }
    return nullptr;
}

}  // namespace

}  // namespace detail

using namespace detail;

bool init(unsigned flags, int argc, char *argv[], const char *configFile, const char *appName, const char *iconName)
{
    (void)argc;
    (void)argv;
    (void)iconName;
    static Mutex init_lock;
    Lock il(init_lock);
    Core &c = core();
    const unsigned offered = INIT_WINDOWMANAGER | INIT_EVENTS | INIT_GRAPHICS | INIT_INPUTS | INIT_THEMEMANAGER |
                             INIT_SILENT | INIT_NO_VT;
    char fl[32];
    snprintf(fl, sizeof fl, "flags=%#x", flags);
    std::string what = std::string(fl) + " config=" + (configFile ? configFile : "(none)");
    auto fail = [&](const std::string &why) {
        log("initialisation failed: %s", why.c_str());
        trace("init", what, "-1 " + why);
        return false;
    };
    {
        Lock l(c.lock);
        if (c.initialised)
            return fail("already initialised");
    }
    if (flags & ~offered)
        return fail("flags not offered by this layer");
    if (!configFile || !*configFile)
        return fail("no configuration file");
    if (switched_to_fail("init", ""))
        return fail("refused by the board's switch");
    Config cfg;
    std::string why;
    if (!read_config(configFile, &cfg, &why))
        return fail(std::string(configFile) + ": " + why);
    {
        Lock l(c.lock);
        c.cfg = cfg;
        c.flags = flags;
        c.app_name = appName ? appName : "";
        c.theme = cfg.default_theme;
        c.language = cfg.default_language;
        c.initialised = true;
        c.wm_quit = false;
    }
    // A failure from here on stops what was started: the layer is then not initialised.
    auto undo = [&](const std::string &why) {
        testing::shutdown();
        return fail(why);
    };
    if ((flags & INIT_GRAPHICS) && !screen_open(&why))
        return undo("no screen: " + why);
    if (flags & INIT_WINDOWMANAGER) {
        if (!start_thread(&c.wm_thread, "disko-wm", wm_main, nullptr))
            return undo("cannot start the window manager's thread");
        Lock l(c.lock);
        c.wm_started = true;
    }
    if ((flags & INIT_EVENTS) && !events_start())
        return undo("cannot start the event thread");
    if ((flags & INIT_INPUTS) && !input_start())
        return undo("cannot start the input thread");
    if ((flags & (INIT_EVENTS | INIT_INPUTS)) && !inject_start())
        log("outside events and touches are not taken (no socket)");
    if (!(flags & INIT_SILENT))
        printf("Disko GUI layer: %s, screen %dx%d\n", c.app_name.c_str(), cfg.width, cfg.height);
    trace("init", what, "0");
    return true;
}

bool isInitialised()
{
    Lock l(core().lock);
    return core().initialised;
}

// ---------------------------------------------------------------- services

bool ThemeManager::setTheme(const std::string &name)
{
    Core &c = core();
    Lock l(c.lock);
    if (!c.initialised || !(c.flags & INIT_THEMEMANAGER)) {
        log("theme manager not initialised: theme %s not set", name.c_str());
        return false;
    }
    for (auto &t : c.cfg.themes)
        if (t == name) {
            c.theme = name;
            return true;
        }
    log("unknown theme %s (the theme stays %s)", name.c_str(), c.theme.c_str());
    return false;
}

std::string ThemeManager::getThemeName() const
{
    Lock l(core().lock);
    return core().theme;
}

Theme *ThemeManager::getTheme() const
{
    // One Theme per name for the life of the process (guarded by the layer lock).
    static auto *themes = new std::map<std::string, Theme *>;
    Lock l(core().lock);
    Theme *&t = (*themes)[core().theme];
    if (!t)
        t = new Theme(core().theme);
    return t;
}

bool Translator::setTargetLang(int language)
{
    Core &c = core();
    Lock l(c.lock);
    for (int k : c.cfg.languages)
        if (k == language) {
            c.language = language;
            return true;
        }
    return false;
}

int Translator::getTargetLang() const
{
    Lock l(core().lock);
    return core().language;
}

ThemeManager *WindowManager::getThemeManager() const
{
    static ThemeManager tm;
    Lock l(core().lock);
    return (core().flags & INIT_THEMEMANAGER) ? &tm : nullptr;
}

bool WindowManager::setToplevelWindow(Window *window)
{
    Core &c = core();
    Lock l(c.lock);
    if (window) {
        bool known = false;
        for (Window *w : c.windows)
            known = known || w == window;
        if (!known || !WindowOps::d(window).focusable)
            return false;
    }
    c.toplevel = window;
    return true;
}

Window *WindowManager::getToplevelWindow() const
{
    Lock l(core().lock);
    return core().toplevel;
}

WindowManager *windowManager()
{
    static WindowManager wm;
    Lock l(core().lock);
    return core().initialised && (core().flags & INIT_WINDOWMANAGER) ? &wm : nullptr;
}

Translator *translator()
{
    static Translator t;
    Lock l(core().lock);
    return core().initialised ? &t : nullptr;
}

namespace testing {

void shutdown()
{
    Core &c = core();
    inject_stop();
    input_stop();
    events_stop();
    bool wm;
    {
        Lock l(c.lock);
        c.wm_quit = true;
        c.wm_cv.notify_all();
        wm = c.wm_started;
        c.wm_started = false;
    }
    if (wm)
        pthread_join(c.wm_thread, nullptr);
    screen_close();
    Lock l(c.lock);
    c.initialised = false;
    c.flags = 0;
    c.toplevel = nullptr;
    c.pressed_widget = 0;
}

}  // namespace testing

}  // namespace disko
