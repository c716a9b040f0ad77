// window.h - windows and their widgets, as dialog files describe them.
//
// Windows are made by MMSDialogManager from dialog files.  A root window
// is shown on the screen by itself; a child window (a child dialog) lies in
// its parent, at coordinates relative to the parent's origin, and is seen
// while both are shown.  Every call is thread-safe; show() and hide() take
// effect on the caller's thread before they return (hide() fires the hide
// signal there, with no lock of the layer held).  A shown window with a
// time-out is hidden by the window manager's thread when it runs out, which
// fires the hide signal on that thread.  A window may be destroyed from any
// signal, its parent's hide signal included.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disko/event.h"
#include "disko/signal.h"

namespace disko {

struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

class Window;
class MMSDialogManager;
struct WidgetData;
struct WindowData;

class Widget {
public:
    enum class Kind { button, label, image };
    virtual ~Widget();
    Widget(const Widget &) = delete;
    Widget &operator=(const Widget &) = delete;

    Kind getKind() const { return kind_; }
    const std::string &getName() const { return name_; }
    Window *getWindow() const { return window_; }
    // The widget's place on the screen (its window's origin added): the
    // touch area of a button.
    Rect getGeometry() const;

    void setPressed(bool pressed, bool refresh = true);
    bool isPressed() const;
    void setSelected(bool selected, bool refresh = true);
    bool isSelected() const;
    void setFocus(bool focus, bool refresh = true);
    bool hasFocus() const;
    // Only an active button takes touches (dialog files make buttons active).
    void setActive(bool active, bool refresh = true);
    bool isActive() const;

protected:
    Widget(Kind kind, const std::string &name, Window *window);
    friend class Window;
    friend class MMSDialogManager;
    friend struct WindowOps;
    Kind kind_;
    std::string name_;
    Window *window_;
    WidgetData *d_;
};

class ButtonWidget : public Widget {
public:
    // The button's picture (loaded at once; the window is refreshed).
    bool setImage(const std::string &file, bool refresh = true);
    std::string getImage() const;
    // Fired on the input thread when a press and the release that follows
    // both lie in the active button.
    Signal<void(Widget *)> onClick;

private:
    friend class MMSDialogManager;
    ButtonWidget(const std::string &name, Window *window) : Widget(Kind::button, name, window) {}
};

class LabelWidget : public Widget {
public:
    void setText(const std::string &text, bool refresh = true);
    std::string getText() const;

private:
    friend class MMSDialogManager;
    LabelWidget(const std::string &name, Window *window) : Widget(Kind::label, name, window) {}
};

class ImageWidget : public Widget {
public:
    bool setImage(const std::string &file, bool refresh = true);
    std::string getImage() const;

private:
    friend class MMSDialogManager;
    ImageWidget(const std::string &name, Window *window) : Widget(Kind::image, name, window) {}
};

class Window {
public:
    // Destroys the window, its widgets and its child windows (hidden first,
    // without their hide signals); it leaves its parent and its dialog manager.
    ~Window();
    Window(const Window &) = delete;
    Window &operator=(const Window &) = delete;

    const std::string &getName() const { return name_; }
    Window *getParent() const { return parent_; }

    // Shows the window; it is shown when the call returns (false when it was).
    bool show();
    // Hides the window and fires its hide signal (false when it was hidden).
    bool hide();
    bool isShown() const;
    // Wait until the window is shown (hidden), at most timeout_ms; answer
    // whether it is.  show() and hide() are synchronous, so after them the
    // waits answer at once.
    bool waitUntilShown(int timeout_ms = 5000) const;
    bool waitUntilHidden(int timeout_ms = 5000) const;

    // Seconds after show() after which the window hides itself; 0 = never.
    // Set while shown, it counts from now.
    void setTimeout(unsigned seconds);
    unsigned getTimeout() const;

    // Geometry attributes as text: "x", "y", "width", "height", in pixels
    // ("290px" or "290").  setAttribute answers false for other names or
    // values; getAttribute answers the text as set ("" for other names).
    bool setAttribute(const std::string &name, const std::string &value, bool refresh = true);
    std::string getAttribute(const std::string &name) const;
    // Boolean attributes: "modal" (while shown, touches go to it alone),
    // "always_on_top" (stacked above windows without it), "focusable"
    // (may become the window manager's top-level window; default true).
    bool setBoolAttribute(const std::string &name, bool value, bool refresh = true);
    bool getBoolAttribute(const std::string &name, bool *value) const;
    // The window's place on the screen (its parents' origins added).
    Rect getGeometry() const;

    // The background picture: loaded at once; the window is refreshed.
    bool setBackground(const std::string &file);
    std::string getBackground() const;
    // Draws what changed.
    void refresh();

    // The widget of that name in this window (not in its children), or null.
    Widget *findWidget(const std::string &name) const;
    template <class W>
    W *find(const std::string &name) const
    {
        return dynamic_cast<W *>(findWidget(name));
    }
    std::vector<Window *> getChildren() const;
    // Destroys a child window of this one (false when it is not one).
    bool destroyChild(Window *child);

    // Fired when the window is hidden (by hide() or its time-out).
    Signal<void()> onHide;
    // Fired on the input thread for each touch while the window is the
    // window manager's top-level window; true answers "handled" (then no
    // widget sees the touch).
    Signal<bool(InputEvent *)> onHandleInput;

private:
    friend class MMSDialogManager;
    friend class Widget;
    friend struct WindowOps;
    Window(const std::string &name, Window *parent, MMSDialogManager *manager);
    std::string name_;
    Window *parent_;
    MMSDialogManager *manager_;
    WindowData *d_;
};

}  // namespace disko
