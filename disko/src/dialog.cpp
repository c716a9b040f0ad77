// dialog.cpp - MMSDialogManager: dialog files into windows.
//
//   <dialog name="N" x= y= width= height= [background="FILE"] [color="#AARRGGBB"]
//           [timeout="S"] [modal= always_on_top= focusable="true|false"]>
//     <button name= x= y= width= height= [image= pressed-image= selected-image=]
//             [active="true|false"] [text= color= fill= size= align=]/>
//     <label  name= x= y= width= height= [text= color= fill= size= align="left|center|right"]/>
//     <image  name= x= y= width= height= [image=]/>
//   </dialog>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "core.h"
#include "disko/mmsdialogmanager.h"
#include "xml.h"

namespace disko {

using namespace detail;

namespace {

struct Parsed {
    std::string name;
    Rect geom;
    std::map<std::string, std::string> attrs;
    std::string background;
    uint32_t color = 0;
    unsigned timeout = 0;
    bool modal = false, always_on_top = false, focusable = true;
    struct W {
        Widget::Kind kind;
        std::string name;
        WidgetData d;
    };
    std::vector<W> widgets;
};

bool parse_int(const std::string &text, bool px, long lo, long hi, int *out)
{
    std::string v = text;
    if (px && v.size() > 2 && v.compare(v.size() - 2, 2, "px") == 0)
        v.resize(v.size() - 2);
    if (v.empty() || v[0] == ' ' || v[0] == '+')
        return false;
    char *end = nullptr;
    errno = 0;
    long n = strtol(v.c_str(), &end, 10);
    if (errno || *end || n < lo || n > hi)
        return false;
    *out = (int)n;
    return true;
}

bool parse_color(const std::string &text, uint32_t *out)
{
    // "#RRGGBB" (opaque) or "#AARRGGBB"
    if ((text.size() != 7 && text.size() != 9) || text[0] != '#')
        return false;
    for (size_t i = 1; i < text.size(); i++)
        if (!isxdigit((unsigned char)text[i]))
            return false;
    unsigned long v = strtoul(text.c_str() + 1, nullptr, 16);
    *out = text.size() == 7 ? (uint32_t)(0xff000000u | v) : (uint32_t)v;
    return true;
}

bool parse_bool(const std::string &text, bool *out)
{
    if (text == "true")
        *out = true;
    else if (text == "false")
        *out = false;
    else
        return false;
    return true;
}

class Reader {
public:
    explicit Reader(std::string *why) : why_(why) {}

    bool geometry(xmlNode *n, Rect *r, std::map<std::string, std::string> *texts)
    {
        const char *names[] = {"x", "y", "width", "height"};
        int *fields[] = {&r->x, &r->y, &r->w, &r->h};
        for (int i = 0; i < 4; i++) {
            std::string v;
            if (!xml_attr(n, names[i], &v))
                continue;
            if (!parse_int(v, true, i < 2 ? -10000 : 0, 10000, fields[i]))
                return bad(n, names[i], v);
            if (texts)
                (*texts)[names[i]] = v;
        }
        return true;
    }

    bool style(xmlNode *n, WidgetData *d)
    {
        std::string v;
        if (xml_attr(n, "text", &v))
            d->text = v;
        if (xml_attr(n, "color", &v) && !parse_color(v, &d->color))
            return bad(n, "color", v);
        if (xml_attr(n, "fill", &v) && !parse_color(v, &d->fill))
            return bad(n, "fill", v);
        if (xml_attr(n, "size", &v) && !parse_int(v, true, 4, 200, &d->font_size))
            return bad(n, "size", v);
        if (xml_attr(n, "align", &v)) {
            if (v == "left")
                d->align = 0;
            else if (v == "center")
                d->align = 1;
            else if (v == "right")
                d->align = 2;
            else
                return bad(n, "align", v);
        }
        return true;
    }

    bool dialog(xmlNode *root, Parsed *p)
    {
        if (xml_name(root) != "dialog")
            return fail("the root element is <" + xml_name(root) + ">, not <dialog>");
        if (!xml_attr(root, "name", &p->name) || p->name.empty())
            return fail("<dialog> has no name");
        if (!geometry(root, &p->geom, &p->attrs))
            return false;
        std::string v;
        xml_attr(root, "background", &p->background);
        if (xml_attr(root, "color", &v) && !parse_color(v, &p->color))
            return bad(root, "color", v);
        int t = 0;
        if (xml_attr(root, "timeout", &v)) {
            if (!parse_int(v, false, 0, 86400, &t))
                return bad(root, "timeout", v);
            p->timeout = (unsigned)t;
        }
        for (auto [name, field] : {std::pair<const char *, bool *>{"modal", &p->modal},
                                   {"always_on_top", &p->always_on_top}, {"focusable", &p->focusable}})
            if (xml_attr(root, name, &v) && !parse_bool(v, field))
                return bad(root, name, v);
        std::set<std::string> names;
        for (xmlNode *n = root->children; n; n = n->next) {
            if (n->type != XML_ELEMENT_NODE)
                continue;
            std::string el = xml_name(n);
            Parsed::W w;
            if (el == "button")
                w.kind = Widget::Kind::button;
            else if (el == "label")
                w.kind = Widget::Kind::label;
            else if (el == "image")
                w.kind = Widget::Kind::image;
            else
                return fail("unknown element <" + el + "> in <dialog>");
            if (!xml_attr(n, "name", &w.name) || w.name.empty())
                return fail("<" + el + "> without a name");
            if (!names.insert(w.name).second)
                return fail("two widgets named " + w.name);
            if (!geometry(n, &w.d.geom, nullptr) || !style(n, &w.d))
                return false;
            xml_attr(n, "image", &w.d.image);
            xml_attr(n, "pressed-image", &w.d.pressed_image);
            xml_attr(n, "selected-image", &w.d.selected_image);
            w.d.active = w.kind == Widget::Kind::button;
            if (xml_attr(n, "active", &v) && !parse_bool(v, &w.d.active))
                return bad(n, "active", v);
            p->widgets.push_back(std::move(w));
        }
        return true;
    }

private:
    bool fail(const std::string &why)
    {
        *why_ = why;
        return false;
    }
    bool bad(xmlNode *n, const char *attr, const std::string &v)
    {
        return fail("<" + xml_name(n) + "> " + attr + "=\"" + v + "\" is not valid (line " +
                    std::to_string(xmlGetLineNo(n)) + ")");
    }
    std::string *why_;
};

void check_picture(const std::string &file, const std::string &where)
{
    std::string why;
    if (!file.empty() && !picture_ok(file, &why))
        log("picture %s of %s: %s (left empty)", file.c_str(), where.c_str(), why.c_str());
}

}  // namespace

MMSDialogManager::MMSDialogManager() = default;

MMSDialogManager::~MMSDialogManager()
{
    for (;;) {
        Window *w;
        {
            Lock l(core().lock);
            if (windows_.empty())
                return;
            w = windows_.front();
        }
        delete w;   // it leaves windows_ (and so do its children)
    }
}

Window *MMSDialogManager::load(const std::string &file, Window *parent)
{
    auto fail = [&](const std::string &why) -> Window * {
        log("(%s) dialog not loaded: %s", file.c_str(), why.c_str());
        trace("load", file, "-1 " + why);
        return nullptr;
    };
    if (!isInitialised())
        return fail("the layer is not initialised");
    if (switched_to_fail("load", file))
        return fail("refused by the board's switch");
    XmlDoc doc;
    std::string why;
    if (!doc.read(file, &why))
        return fail(why);
    Parsed p;
    if (!Reader(&why).dialog(doc.root(), &p))
        return fail(why);
    check_picture(p.background, p.name);
    Window *w = WindowOps::make(p.name, parent, this);
    WindowData &d = WindowOps::d(w);
    d.geom = p.geom;
    d.attrs = p.attrs;
    d.background = p.background;
    d.color = p.color;
    d.timeout = p.timeout;
    d.modal = p.modal;
    d.always_on_top = p.always_on_top;
    d.focusable = p.focusable;
    for (auto &pw : p.widgets) {
        Widget *wd = pw.kind == Widget::Kind::button  ? static_cast<Widget *>(new ButtonWidget(pw.name, w))
                     : pw.kind == Widget::Kind::label ? static_cast<Widget *>(new LabelWidget(pw.name, w))
                                                      : static_cast<Widget *>(new ImageWidget(pw.name, w));
        WindowOps::d(wd) = pw.d;
        check_picture(pw.d.image, p.name + "/" + pw.name);
        d.widgets.push_back(wd);
    }
    Core &c = core();
    Lock l(c.lock);
    if (parent) {
        bool alive = std::find(windows_.begin(), windows_.end(), parent) != windows_.end();
        if (!alive) {
            l.unlock();
            delete w;
            return fail("the parent window is gone");
        }
        WindowOps::d(parent).children.push_back(w);
    } else {
        root_ = w;
    }
    for (Widget *wd : d.widgets) {
        WindowOps::d(wd).id = c.next_widget_id++;
        c.widgets[WindowOps::d(wd).id] = wd;
    }
    c.windows.push_back(w);
    windows_.push_back(w);
    trace("load", file + " window=" + p.name);
    return w;
}

Window *MMSDialogManager::loadDialog(const std::string &file, Theme *) { return load(file, nullptr); }

Window *MMSDialogManager::loadChildDialog(const std::string &file, Theme *)
{
    Window *root;
    {
        Lock l(core().lock);
        root = root_;
    }
    if (!root) {
        log("(%s) child dialog not loaded: no root window", file.c_str());
        trace("load", file, "-1 no root window");
        return nullptr;
    }
    return load(file, root);
}

Window *MMSDialogManager::getRootWindow() const
{
    Lock l(core().lock);
    return root_;
}

Window *MMSDialogManager::findWindow(const std::string &name) const
{
    Lock l(core().lock);
    for (Window *w : windows_)
        if (w->getName() == name)
            return w;
    return nullptr;
}

}  // namespace disko
