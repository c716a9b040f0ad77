// window.cpp - windows and widgets.
#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "core.h"
#include "disko/mmsdialogmanager.h"
#include "disko/window.h"

namespace disko {

using namespace detail;

namespace detail {

Rect screen_rect_locked(const Window *w)
{
    Rect r = WindowOps::d(w).geom;
    for (const Window *p = w->getParent(); p; p = p->getParent()) {
        r.x += WindowOps::d(p).geom.x;
        r.y += WindowOps::d(p).geom.y;
    }
    return r;
}

bool seen_locked(const Window *w)
{
    for (; w; w = w->getParent())
        if (!WindowOps::d(w).shown)
            return false;
    return true;
}

bool window_hide_locked(Window *w)
{
    WindowData &d = WindowOps::d(w);
    if (!d.shown)
        return false;
    bool seen = seen_locked(w);
    d.shown = false;
    d.deadline = 0;
    if (seen)
        invalidate_locked(screen_rect_locked(w));
    trace("hide", w->getName());
    return true;
}

}  // namespace detail

namespace {

// A geometry value: "290px" or "290".
bool parse_px(const std::string &s, bool allow_negative, int *out)
{
    std::string v = s;
    if (v.size() > 2 && v.compare(v.size() - 2, 2, "px") == 0)
        v.resize(v.size() - 2);
    if (v.empty() || (!allow_negative && v[0] == '-'))
        return false;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    if (errno || *end || v[0] == '+' || v[0] == ' ' || n < -10000 || n > 10000)
        return false;
    *out = (int)n;
    return true;
}

void changed_locked(const Window *w, const Rect &before)
{
    if (seen_locked(w)) {
        invalidate_locked(before);
        invalidate_locked(screen_rect_locked(w));
    }
}

Rect widget_rect_locked(const Widget *wd)
{
    Rect o = screen_rect_locked(wd->getWindow());
    Rect r = WindowOps::d(wd).geom;
    r.x += o.x;
    r.y += o.y;
    return r;
}

void widget_changed_locked(const Widget *wd, bool refresh)
{
    if (seen_locked(wd->getWindow())) {
        invalidate_locked(widget_rect_locked(wd));
        if (refresh)
            redraw_locked();
    }
}

std::string widget_id(const Widget *wd) { return wd->getWindow()->getName() + "/" + wd->getName(); }

}  // namespace

// ---------------------------------------------------------------- Widget

Widget::Widget(Kind kind, const std::string &name, Window *window)
    : kind_(kind), name_(name), window_(window), d_(new WidgetData)
{
}

Widget::~Widget() { delete d_; }

Rect Widget::getGeometry() const
{
    Lock l(core().lock);
    return widget_rect_locked(this);
}

#define DISKO_WIDGET_FLAG(setter, getter, field)        \
    void Widget::setter(bool v, bool refresh)           \
    {                                                   \
        Lock l(core().lock);                            \
        if (d_->field == v)                             \
            return;                                     \
        d_->field = v;                                  \
        widget_changed_locked(this, refresh);           \
    }                                                   \
    bool Widget::getter() const                         \
    {                                                   \
        Lock l(core().lock);                            \
        return d_->field;                               \
    }
DISKO_WIDGET_FLAG(setPressed, isPressed, pressed)
DISKO_WIDGET_FLAG(setSelected, isSelected, selected)
DISKO_WIDGET_FLAG(setFocus, hasFocus, focus)
DISKO_WIDGET_FLAG(setActive, isActive, active)
#undef DISKO_WIDGET_FLAG

namespace {

bool set_picture(Widget *w, WidgetData &d, const std::string &file, bool refresh)
{
    std::string why;
    bool ok = file.empty() || picture_ok(file, &why);
    Lock l(core().lock);
    trace("picture", widget_id(w) + " " + file, ok ? "0" : "-1 " + why);
    if (!ok) {
        log("picture %s for %s: %s", file.c_str(), widget_id(w).c_str(), why.c_str());
        return false;
    }
    d.image = file;
    widget_changed_locked(w, refresh);
    return true;
}

}  // namespace

bool ButtonWidget::setImage(const std::string &file, bool refresh) { return set_picture(this, *d_, file, refresh); }

std::string ButtonWidget::getImage() const
{
    Lock l(core().lock);
    return d_->image;
}

bool ImageWidget::setImage(const std::string &file, bool refresh) { return set_picture(this, *d_, file, refresh); }

std::string ImageWidget::getImage() const
{
    Lock l(core().lock);
    return d_->image;
}

void LabelWidget::setText(const std::string &text, bool refresh)
{
    Lock l(core().lock);
    trace("text", widget_id(this) + " \"" + text + "\"");
    if (d_->text == text)
        return;
    d_->text = text;
    widget_changed_locked(this, refresh);
}

std::string LabelWidget::getText() const
{
    Lock l(core().lock);
    return d_->text;
}

// ---------------------------------------------------------------- Window

Window::Window(const std::string &name, Window *parent, MMSDialogManager *manager)
    : name_(name), parent_(parent), manager_(manager), d_(new WindowData)
{
}

Window::~Window()
{
    Core &c = core();
    std::vector<Window *> children;
    {
        Lock l(c.lock);
        if (seen_locked(this))
            invalidate_locked(screen_rect_locked(this));
        d_->shown = false;
        d_->deadline = 0;
        c.windows.erase(std::remove(c.windows.begin(), c.windows.end(), this), c.windows.end());
        if (c.toplevel == this)
            c.toplevel = nullptr;
        if (parent_) {
            auto &pc = WindowOps::d(parent_).children;
            pc.erase(std::remove(pc.begin(), pc.end(), this), pc.end());
        }
        if (manager_) {
            auto &mw = manager_->windows_;
            mw.erase(std::remove(mw.begin(), mw.end(), this), mw.end());
            if (manager_->root_ == this)
                manager_->root_ = nullptr;
        }
        children = d_->children;
        std::vector<Window *> below = children;
        while (!below.empty()) {   // hidden with it, without their hide signals
            Window *w = below.back();
            below.pop_back();
            WindowOps::d(w).shown = false;
            WindowOps::d(w).deadline = 0;
            for (Window *k : WindowOps::d(w).children)
                below.push_back(k);
        }
        for (Window *ch : children)
            WindowOps::set_parent(ch, nullptr);   // they leave this window now
        d_->children.clear();
        for (Widget *w : d_->widgets) {
            if (c.pressed_widget == WindowOps::d(w).id)
                c.pressed_widget = 0;
            c.widgets.erase(WindowOps::d(w).id);
        }
        redraw_locked();
    }
    for (Window *ch : children)
        delete ch;
    // Nothing of the layer reaches this window any more; wait for slots that
    // other threads are still running, then free.
    onHide.disconnect_all();
    onHandleInput.disconnect_all();
    for (Widget *w : d_->widgets) {
        if (auto *b = dynamic_cast<ButtonWidget *>(w))
            b->onClick.disconnect_all();
        delete w;
    }
    delete d_;
}

bool Window::show()
{
    Core &c = core();
    Lock l(c.lock);
    if (d_->shown)
        return false;
    d_->shown = true;
    d_->shown_seq = ++c.show_seq;
    d_->deadline = d_->timeout ? mono_ms() + (int64_t)d_->timeout * 1000 : 0;
    c.wm_cv.notify_all();
    trace("show", name_);
    if (seen_locked(this)) {
        invalidate_locked(screen_rect_locked(this));
        redraw_locked();
    }
    return true;
}

bool Window::hide()
{
    Core &c = core();
    Lock l(c.lock);
    if (!window_hide_locked(this))
        return false;
    redraw_locked();
    Signal<void()> sig = onHide;
    l.unlock();
    sig.emit();
    return true;
}

bool Window::isShown() const
{
    Lock l(core().lock);
    return d_->shown;
}

bool Window::waitUntilShown(int timeout_ms) const
{
    int64_t end = mono_ms() + timeout_ms;
    Lock l(core().lock);
    while (!d_->shown && mono_ms() < end)
        core().wm_cv.wait_ms(l, std::min<int64_t>(50, end - mono_ms()));
    return d_->shown;
}

bool Window::waitUntilHidden(int timeout_ms) const
{
    int64_t end = mono_ms() + timeout_ms;
    Lock l(core().lock);
    while (d_->shown && mono_ms() < end)
        core().wm_cv.wait_ms(l, std::min<int64_t>(50, end - mono_ms()));
    return !d_->shown;
}

void Window::setTimeout(unsigned seconds)
{
    Core &c = core();
    Lock l(c.lock);
    d_->timeout = seconds;
    if (d_->shown)
        d_->deadline = seconds ? mono_ms() + (int64_t)seconds * 1000 : 0;
    c.wm_cv.notify_all();
}

unsigned Window::getTimeout() const
{
    Lock l(core().lock);
    return d_->timeout;
}

bool Window::setAttribute(const std::string &name, const std::string &value, bool refresh)
{
    Lock l(core().lock);
    int v = 0;
    int *field = name == "x" ? &d_->geom.x : name == "y" ? &d_->geom.y : name == "width" ? &d_->geom.w
                                                    : name == "height" ? &d_->geom.h : nullptr;
    bool ok = field && parse_px(value, name == "x" || name == "y", &v);
    trace("attribute", name_ + " " + name + "=" + value, ok ? "0" : "-1 EINVAL");
    if (!ok)
        return false;
    Rect before = screen_rect_locked(this);
    *field = v;
    d_->attrs[name] = value;
    changed_locked(this, before);
    if (refresh)
        redraw_locked();
    return true;
}

std::string Window::getAttribute(const std::string &name) const
{
    Lock l(core().lock);
    auto it = d_->attrs.find(name);
    if (it != d_->attrs.end())
        return it->second;
    const Rect &g = d_->geom;
    int v = name == "x" ? g.x : name == "y" ? g.y : name == "width" ? g.w : name == "height" ? g.h : -1;
    if (v < 0 && name != "x" && name != "y")
        return "";
    return std::to_string(v) + "px";
}

bool Window::setBoolAttribute(const std::string &name, bool value, bool refresh)
{
    Lock l(core().lock);
    bool *field = name == "modal" ? &d_->modal : name == "always_on_top" ? &d_->always_on_top
                                              : name == "focusable" ? &d_->focusable : nullptr;
    trace("attribute", name_ + " " + name + "=" + (value ? "true" : "false"), field ? "0" : "-1 EINVAL");
    if (!field)
        return false;
    if (*field != value) {
        *field = value;
        if (seen_locked(this))
            invalidate_locked(screen_rect_locked(this));
        if (name == "focusable" && !value && core().toplevel == this)
            core().toplevel = nullptr;
    }
    if (refresh)
        redraw_locked();
    return true;
}

bool Window::getBoolAttribute(const std::string &name, bool *value) const
{
    Lock l(core().lock);
    const bool *field = name == "modal" ? &d_->modal : name == "always_on_top" ? &d_->always_on_top
                                                    : name == "focusable" ? &d_->focusable : nullptr;
    if (!field)
        return false;
    *value = *field;
    return true;
}

Rect Window::getGeometry() const
{
    Lock l(core().lock);
    return screen_rect_locked(this);
}

bool Window::setBackground(const std::string &file)
{
    std::string why;
    bool ok = file.empty() || picture_ok(file, &why);
    Lock l(core().lock);
    trace("picture", name_ + " " + file, ok ? "0" : "-1 " + why);
    if (!ok) {
        log("background %s of %s: %s", file.c_str(), name_.c_str(), why.c_str());
        return false;
    }
    d_->background = file;
    if (seen_locked(this)) {
        invalidate_locked(screen_rect_locked(this));
        redraw_locked();
    }
    return true;
}

std::string Window::getBackground() const
{
    Lock l(core().lock);
    return d_->background;
}

void Window::refresh()
{
    Lock l(core().lock);
    if (seen_locked(this))
        redraw_locked();
}

Widget *Window::findWidget(const std::string &name) const
{
    Lock l(core().lock);
    for (Widget *w : d_->widgets)
        if (w->getName() == name)
            return w;
    return nullptr;
}

std::vector<Window *> Window::getChildren() const
{
    Lock l(core().lock);
    return d_->children;
}

bool Window::destroyChild(Window *child)
{
    {
        Lock l(core().lock);
        if (!child || std::find(d_->children.begin(), d_->children.end(), child) == d_->children.end())
            return false;
    }
    delete child;
    return true;
}

}  // namespace disko
