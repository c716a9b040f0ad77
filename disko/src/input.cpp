// input.cpp - the input thread: touches to the top-level window and its buttons.
//
// A touch goes to the shown modal window on top, else to the window
// manager's top-level window when it is seen, else to the topmost seen root
// window.  That window's input signal sees it first; when no slot answers
// true, a press marks the topmost active button under it pressed and the
// release that follows clicks that button when it lies in it too.
#include <algorithm>
#include <deque>

#include "core.h"
#include "disko/window.h"

namespace disko {

using namespace detail;

namespace {

struct Input {
    Mutex m;
    Cond cv;
    std::deque<InputEvent> queue;
    bool started = false, quit = false;
    pthread_t thread{};
};

Input &input()
{
    static Input *i = new Input;
    return *i;
}

bool above(const Window *a, const Window *b)
{
    const WindowData &da = WindowOps::d(a), &db = WindowOps::d(b);
    if (da.always_on_top != db.always_on_top)
        return da.always_on_top;
    return da.shown_seq > db.shown_seq;
}

Window *target_locked()
{
    Core &c = core();
    Window *modal = nullptr, *top = nullptr;
    for (Window *w : c.windows) {
        if (!seen_locked(w))
            continue;
        if (WindowOps::d(w).modal && (!modal || above(w, modal)))
            modal = w;
        if (!w->getParent() && (!top || above(w, top)))
            top = w;
    }
    if (modal)
        return modal;
    if (c.toplevel && seen_locked(c.toplevel))
        return c.toplevel;
    return top;
}

// The topmost active button under the point, in w and its seen children.
ButtonWidget *button_at_locked(Window *w, int x, int y)
{
    std::vector<Window *> kids = WindowOps::d(w).children;
    std::sort(kids.begin(), kids.end(), above);
    for (Window *k : kids)
        if (seen_locked(k))
            if (ButtonWidget *b = button_at_locked(k, x, y))
                return b;
    Rect o = screen_rect_locked(w);
    auto &ws = WindowOps::d(w).widgets;
    for (auto it = ws.rbegin(); it != ws.rend(); ++it) {
        const WidgetData &d = WindowOps::d(*it);
        Rect r{o.x + d.geom.x, o.y + d.geom.y, d.geom.w, d.geom.h};
        if ((*it)->getKind() == Widget::Kind::button && d.active && r.contains(x, y))
            return static_cast<ButtonWidget *>(*it);
    }
    return nullptr;
}

void route(const InputEvent &ev)
{
    Core &c = core();
    Lock l(c.lock);
    Window *target = target_locked();
    if (!target)
        return;
    Signal<bool(InputEvent *)> sig = target->onHandleInput;
    l.unlock();
    InputEvent copy = ev;
    if (sig.emit(&copy))
        return;
    l.lock();
    if (target_locked() != target)
        return;   // the handler changed the screen: the touch is spent
    ButtonWidget *b = button_at_locked(target, ev.x, ev.y);
    if (ev.type == InputEvent::PRESSED) {
        if (c.pressed_widget) {
            auto it = c.widgets.find(c.pressed_widget);
            if (it != c.widgets.end()) {
                WindowOps::d(it->second).pressed = false;
                invalidate_locked(screen_rect_locked(it->second->getWindow()));
            }
        }
        c.pressed_widget = 0;
        if (b) {
            c.pressed_widget = WindowOps::d(b).id;
            WindowOps::d(b).pressed = true;
            invalidate_locked(screen_rect_locked(b->getWindow()));
            redraw_locked();
        }
        return;
    }
    if (ev.type != InputEvent::RELEASED)
        return;
    uint64_t pressed = c.pressed_widget;
    c.pressed_widget = 0;
    auto it = c.widgets.find(pressed);
    if (it == c.widgets.end())
        return;
    Widget *p = it->second;
    WindowOps::d(p).pressed = false;
    invalidate_locked(screen_rect_locked(p->getWindow()));
    redraw_locked();
    if (p != b)
        return;
    Signal<void(Widget *)> click = b->onClick;
    trace("click", b->getWindow()->getName() + "/" + b->getName());
    l.unlock();
    click.emit(b);
}

void *input_main(void *)
{
    Input &in = input();
    Lock l(in.m);
    while (!in.quit) {
        if (in.queue.empty()) {
            in.cv.wait_ms(l, 1000);
            continue;
        }
        InputEvent ev = in.queue.front();
        in.queue.pop_front();
        l.unlock();
        route(ev);
        l.lock();
    }
    return nullptr;
}

}  // namespace

namespace detail {

bool input_start()
{
    Input &in = input();
    Lock l(in.m);
    if (in.started)
        return true;
    in.quit = false;
    if (!start_thread(&in.thread, "disko-input", input_main, nullptr))
        return false;
    in.started = true;
    return input_device_start();
}

void input_stop()
{
    input_device_stop();
    Input &in = input();
    Lock l(in.m);
    if (!in.started)
        return;
    in.quit = true;
    in.cv.notify_all();
    pthread_t t = in.thread;
    in.started = false;
    l.unlock();
    pthread_join(t, nullptr);
    l.lock();
    in.queue.clear();
}

void input_push(const InputEvent &ev)
{
    Input &in = input();
    Lock l(in.m);
    if (!in.started)
        return;
    in.queue.push_back(ev);
    in.cv.notify_all();
}

}  // namespace detail

}  // namespace disko
