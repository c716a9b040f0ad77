// toggle_buttons.cpp - the controllers' toggle buttons and their hit test
// (base_ctrl.h).
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base_ctrl.h"
#include "fe_log.h"

namespace {

// A button whose widget went missing: the walking operations stop there.
[[noreturn]] void missing_widget(const char *operation, int line)
{
    char text[64];
    snprintf(text, sizeof text, "Catch %s:%d", operation, line);
    throw std::runtime_error(text);
}

#define CHECK_WIDGET(b)                             \
    do {                                            \
        if ((b)->widget == nullptr)                 \
            missing_widget(__func__, __LINE__);     \
    } while (0)

// Ends the program on a fault of the controller's own tables: a failure.
[[noreturn]] void die()
{
    fflush(stdout);
    fflush(stderr);
    exit(1);
}

}  // namespace

bool BaseCtrl::registerButton(disko::Window *window, const std::string &name, int count,
                              const ToggleItem (&items)[6], Companion companion)
{
    disko::Widget *widget = window ? window->findWidget(name) : nullptr;
    if (widget == nullptr) {
        if (companion == Companion::none)
            FE_LOG(name_.c_str(), "Not Exist Current Widget");
        return false;
    }
    auto *button = new ToggleButton;
    button->widget = widget;
    if (companion != Companion::none) {
        disko::Widget *value = window->findWidget(name + "-value");
        if (companion == Companion::image)
            button->imageWidget = dynamic_cast<disko::ImageWidget *>(value);
        else
            button->labelWidget = dynamic_cast<disko::LabelWidget *>(value);
        if (button->imageWidget == nullptr && button->labelWidget == nullptr) {
            FE_LOG(name_.c_str(), "Not Exist Button's Label [%s %s-label]", name.c_str(), name.c_str());
            delete button;
            die();
        }
    }
    button->count = count;
    for (const ToggleItem &item : items) {
        if (item.label && *item.label)
            button->labels.emplace_back(item.label);
        if (item.image && *item.image)
            button->images.emplace_back(item.image);
    }
    buttons_.push_back(button);
    return true;
}

bool BaseCtrl::setButtonsConn(disko::Window *window, const std::string &name, int count, const ToggleItem (&items)[6])
{
    return registerButton(window, name, count, items, Companion::none);
}

bool BaseCtrl::setButtonsConnWidthImg(disko::Window *window, const std::string &name, int count,
                                      const ToggleItem (&items)[6])
{
    return registerButton(window, name, count, items, Companion::image);
}

bool BaseCtrl::setButtonsConnWidthLabel(disko::Window *window, const std::string &name, int count,
                                        const ToggleItem (&items)[6])
{
    return registerButton(window, name, count, items, Companion::label);
}

void BaseCtrl::setButtonsDisConn(const std::string &name)
{
    for (auto it = buttons_.begin(); it != buttons_.end();) {
        CHECK_WIDGET(*it);
        if ((*it)->widget->getName() == name) {
            delete *it;
            it = buttons_.erase(it);
        } else {
            ++it;
        }
    }
}

int BaseCtrl::getButtonsConnItemPos(const std::string &name) const
{
    for (ToggleButton *b : buttons_) {
        CHECK_WIDGET(b);
        if (b->widget->getName() == name)
            return b->index;
    }
    return 0;
}

void BaseCtrl::showPosition(ToggleButton *b)
{
    size_t at = (size_t)b->index;
    if (b->labelWidget && at < b->labels.size())
        b->labelWidget->setText(b->labels[at]);
    if (b->imageWidget && at < b->images.size())
        b->imageWidget->setImage(b->images[at]);
}

void BaseCtrl::setButtonsConnItemPos(const std::string &name, int position)
{
    for (ToggleButton *b : buttons_) {
        CHECK_WIDGET(b);
        if (b->widget->getName() != name)
            continue;
        if (position < 0 || position >= b->count) {
            FE_LOG(name_.c_str(), "DIE");
            die();
        }
        b->index = position;
        showPosition(b);
    }
}

void BaseCtrl::buttons_init(int selected)
{
    int place = 0;
    for (ToggleButton *b : buttons_) {
        CHECK_WIDGET(b);
        if (auto *button = dynamic_cast<disko::ButtonWidget *>(b->widget))
            if (b->index >= 0 && (size_t)b->index < b->images.size())
                button->setImage(b->images[(size_t)b->index]);
        b->widget->setFocus(false);
        b->widget->setSelected(place == selected);
        ++place;
    }
}

void BaseCtrl::getButtonArea(disko::Widget *widget, disko::Rect *area)
{
    if (widget->getName() == "common_back")
        *area = disko::Rect{416, 0, 64, 55};
    else if (widget->getName() == "common_home")
        *area = disko::Rect{0, 0, 64, 55};
    else
        *area = widget->getGeometry();
}

int BaseCtrl::buttons_getPress(int x, int y)
{
    int n = 0;
    for (ToggleButton *b : buttons_) {
        CHECK_WIDGET(b);
        disko::Rect area;
        getButtonArea(b->widget, &area);
        b->widget->setPressed(area.contains(x, y));
        ++n;
    }
    return n;
}

disko::Widget *BaseCtrl::buttons_getRelese(int x, int y)
{
    disko::Widget *hit = nullptr;
    for (ToggleButton *b : buttons_) {
        CHECK_WIDGET(b);
        disko::Rect area;
        getButtonArea(b->widget, &area);
        if (!area.contains(x, y) || !b->widget->isActive())
            continue;
        b->widget->setSelected(true);
        b->widget->setPressed(false);
        b->index = b->index + 1 > b->count - 1 ? 0 : b->index + 1;
        showPosition(b);
        hit = b->widget;
        break;
    }
    for (ToggleButton *b : buttons_) {
        CHECK_WIDGET(b);
        b->widget->setSelected(false);
        b->widget->setPressed(false);
    }
    return hit;
}

disko::Widget *BaseCtrl::handleTouch(const disko::InputEvent &event)
{
    lastReleased_ = nullptr;
    if (event.type == disko::InputEvent::PRESSED)
        buttons_getPress(event.x, event.y);
    else if (event.type == disko::InputEvent::RELEASED)
        lastReleased_ = buttons_getRelese(event.x, event.y);
    return lastReleased_;
}
