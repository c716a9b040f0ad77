// popup_ctrl.cpp - the popups (popup_ctrl.h).
#include "popup_ctrl.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "base_ctrl.h"
#include "board.h"
#include "fe_log.h"
#include "sd_storage.h"

namespace {

const char *const kRootDialog = "share/script/popup_main.xml";
const char *const kUpgradeDialog = "share/script/popup_upgrade.xml";
const char *const kProgressDialog = "share/script/upgrade_progressbar.xml";
const char *const kSysOffDialog = "share/script/popup_sysoff.xml";
const char *const kLoadingDialog = "share/script/popup_new_loading.xml";

// The loading animation's step, shared by every loading popup.
std::atomic<int> g_loadingStep{0};

std::string catch_text(const char *op, int line)
{
    char text[64];
    snprintf(text, sizeof text, "Catch %s:%d", op, line);
    return text;
}

}  // namespace

std::string upgradePicture(const char *kind, int language)
{
    const char *folder = language == 1 ? "English" : language == 2 ? "Japan" : "Korea";
    return std::string("share/images/popup/upgrade/") + folder + "/" + kind + ".png";
}

PopupCtrl::PopupCtrl(disko::MMSDialogManager *dm, disko::Theme *theme) : dm_(dm), theme_(theme)
{
    if (!loadDialog())
        FE_LOG(name_.c_str(), "%s loadDialog() Error", name_.c_str());
    if (!init())
        FE_LOG(name_.c_str(), "%s init() Error", name_.c_str());
    child_ = nullptr;
    progress_ = nullptr;
}

bool PopupCtrl::loadDialog()
{
    root_ = dm_->loadDialog(kRootDialog, theme_);
    if (!root_) {
        FE_LOG(name_.c_str(), "(%s) loading XML Error", kRootDialog);
        return false;
    }
    return true;
}

bool PopupCtrl::init()
{
    if (!root_)
        return false;
    root_->onHandleInput.connect([](disko::InputEvent *) { return false; });
    root_->onHide.connect(sigc::mem_fun(*this, &PopupCtrl::onHide));
    timeOut_ = 0;
    return true;
}

bool PopupCtrl::isShown() const { return root_ && root_->isShown(); }

bool PopupCtrl::isWaiting() const
{
    board_usleep(100 * 1000);
    return waitingAnswer_ != 0;
}

void PopupCtrl::loadChildPopupDialog(const std::string &file)
{
    disko::Window *w = dm_->loadChildDialog(file, theme_);
    if (!w) {
        FE_LOG(name_.c_str(), "(%s) loading XML Error", file.c_str());
        return;
    }
    child_ = w;
    answeredYes_ = 0;
    answeredNo_ = 0;
    waitingAnswer_ = 1;
}

void PopupCtrl::showWindow(bool show)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (show) {
        if (root_) {
            root_->setTimeout(0);
            root_->setTimeout((unsigned)timeOut_.load());
            root_->show();
            root_->waitUntilShown();
            root_->setBoolAttribute("always_on_top", true);
            if (disko::windowManager())
                disko::windowManager()->setToplevelWindow(root_);
            if (disko::Window *c = child_) {
                c->show();
                c->waitUntilShown();
            }
            if (disko::Window *p = progress_) {
                p->show();
                p->waitUntilShown();
                p->setBoolAttribute("focusable", false);
            }
        }
    } else if (disko::Window *c = child_) {
        if (disko::Window *p = progress_)
            p->hide();
        c->hide();
        c->waitUntilHidden();
        if (root_) {
            root_->hide();
            root_->waitUntilHidden();
        }
    }
    refreshBoardFb();
}

void PopupCtrl::onHide()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (root_)
        root_->setTimeout(0);
    yesConn_.disconnect();
    noConn_.disconnect();
    closeConn_.disconnect();
    yes_ = nullptr;
    no_ = nullptr;
    close_ = nullptr;
    label1_ = nullptr;
    label2_ = nullptr;
    label3_ = nullptr;
    picture_ = nullptr;
    // The timers first: no step of the bar or the animation may meet a
    // window going away (the stop waits for a step that runs).
    if (disko::MMSTimer *t = progressTimer_.exchange(nullptr)) {
        t->stop();
        progressConn_.disconnect();
        delete t;
    }
    if (disko::MMSTimer *t = loadingTimer_.exchange(nullptr)) {
        t->stop();
        loadingConn_.disconnect();
        delete t;
    }
    loadingPicture_ = nullptr;
    if (disko::Window *p = progress_.exchange(nullptr)) {
        p->hide();
        p->waitUntilHidden();
        if (root_)
            root_->destroyChild(p);
    }
    if (disko::Window *c = child_.exchange(nullptr)) {
        c->hide();
        c->waitUntilHidden();
        if (root_)
            root_->destroyChild(c);
    }
    waitingAnswer_ = 0;
}

void PopupCtrl::onYes(disko::Widget *)
{
    waitingAnswer_ = 0;
    answeredYes_ = 1;
    if (disko::Window *c = child_)
        c->hide();
}

void PopupCtrl::onNo(disko::Widget *)
{
    waitingAnswer_ = 0;
    answeredNo_ = 1;
    if (disko::Window *c = child_)
        c->hide();
}

// A child dialog that is not shown after all (a button missing): gone, and
// nobody waits for its answer.
void PopupCtrl::dropChild()
{
    yesConn_.disconnect();
    noConn_.disconnect();
    closeConn_.disconnect();
    yes_ = no_ = close_ = nullptr;
    label1_ = label2_ = label3_ = nullptr;
    picture_ = nullptr;
    if (disko::Window *p = progress_.exchange(nullptr))
        if (root_)
            root_->destroyChild(p);
    if (disko::Window *c = child_.exchange(nullptr))
        if (root_)
            root_->destroyChild(c);
    waitingAnswer_ = 0;
}

bool PopupCtrl::fillPopup(const char *op, int line, const char *file, int seconds, std::initializer_list<Text> texts,
                          const char *pictureWidget, const std::string *picture, Buttons buttons, bool progress)
{
    loadChildPopupDialog(file);
    if (progress) {
        disko::Window *p = dm_->loadChildDialog(kProgressDialog, theme_);
        if (!p)
            FE_LOG(name_.c_str(), "(%s) loading XML Error", kProgressDialog);
        progress_ = p;
    }
    timeOut_ = seconds;
    disko::Window *c = child_;
    if (!c)
        throw std::runtime_error(catch_text(op, line));
    if (buttons != Buttons::none) {
        disko::Widget *close = c->findWidget("popup-l-x");
        disko::ButtonWidget *closeButton = dynamic_cast<disko::ButtonWidget *>(close);
        disko::ButtonWidget *yes = nullptr, *no = nullptr;
        if (buttons == Buttons::yesNoClose) {
            yes = c->find<disko::ButtonWidget>("popup_yes");
            no = c->find<disko::ButtonWidget>("popup_no");
        }
        if (!closeButton || (buttons == Buttons::yesNoClose && (!yes || !no))) {
            FE_LOG(name_.c_str(), "%s: a button of %s is missing", op, file);
            dropChild();
            return false;
        }
        if (yes) {
            yesConn_ = yes->onClick.connect(sigc::mem_fun(*this, &PopupCtrl::onYes));
            noConn_ = no->onClick.connect(sigc::mem_fun(*this, &PopupCtrl::onNo));
        }
        closeConn_ = closeButton->onClick.connect(sigc::mem_fun(*this, &PopupCtrl::onNo));
        yes_ = yes;
        no_ = no;
        close_ = closeButton;
    }
    std::atomic<disko::LabelWidget *> *slots[3] = {&label1_, &label2_, &label3_};
    size_t k = 0;
    for (const Text &t : texts) {
        disko::LabelWidget *l = c->find<disko::LabelWidget>(t.widget);
        if (l)
            l->setText(t.text);
        if (k < 3)
            *slots[k++] = l;
    }
    if (pictureWidget) {
        disko::ImageWidget *img = c->find<disko::ImageWidget>(pictureWidget);
        if (img && picture)
            img->setImage(*picture, true);
        picture_ = img;
    }
    showWindow(true);
    return true;
}

bool PopupCtrl::show_L3_Window(int seconds, const std::string &text1, const std::string &text2,
                               const std::string &text3, const std::string &picture)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return fillPopup("show_L3_Window", __LINE__, "share/script/popup_l3.xml", seconds,
                     {{"popup-l-label1", text1}, {"popup-l-label2", text2}, {"popup-l-label3", text3}},
                     "popup-l-img", &picture, Buttons::yesNoClose, false);
}

bool PopupCtrl::show_L2_Window(int seconds, const std::string &text1, const std::string &text2,
                               const std::string &picture)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return fillPopup("show_L2_Window", __LINE__, "share/script/popup_l.xml", seconds,
                     {{"popup-l-label1", text1}, {"popup-l-label2", text2}}, "popup-l-img", &picture,
                     Buttons::yesNoClose, false);
}

bool PopupCtrl::show_M2_Window(int seconds, const std::string &text1, const std::string &text2)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return fillPopup("show_M2_Window", __LINE__, "share/script/popup_m2.xml", seconds,
                     {{"popup-m-1", text1}, {"popup-m-2", text2}}, nullptr, nullptr, Buttons::yesNoClose, false);
}

bool PopupCtrl::show_M_Window(int seconds, const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return fillPopup("show_M_Window", __LINE__, "share/script/popup_m.xml", seconds, {{"popup-l-x-1", text}},
                     nullptr, nullptr, Buttons::yesNoClose, false);
}

bool PopupCtrl::popup_save_check(int seconds, const std::string &text)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return fillPopup("popup_save_check", __LINE__, "share/script/popup_save_set.xml", seconds,
                     {{"popup-l-x-1", text}}, nullptr, nullptr, Buttons::closeOnly, false);
}

bool PopupCtrl::show_full_l2_Window(int seconds, const std::string &text1, const std::string &text2,
                                    const std::string &picture)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return fillPopup("show_full_l2_Window", __LINE__, "share/script/popup_full_l2.xml", seconds,
                     {{"popup-full-l2-label1", text1}, {"popup-full-l2-label2", text2}}, "popup-full-l2-img",
                     &picture, Buttons::none, true);
}

bool PopupCtrl::show_full_l_Window(int seconds, const std::string &text, const std::string &picture)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    return fillPopup("show_full_l_Window", __LINE__, "share/script/popup_full_l.xml", seconds,
                     {{"popup-full-l1-label", text}}, "popup-full-l1-img", &picture, Buttons::none, false);
}

bool PopupCtrl::show_rear_cam_Window(int seconds, const std::string &text, const std::string &picture)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    bool shown = fillPopup("show_rear_cam_Window", __LINE__, "share/script/popup_rcam.xml", seconds,
                           {{"popup-rcam-label", text}}, "popup-rcam-img", &picture, Buttons::none, false);
    if (shown && text == "REARCAM_INSERT")
        enableSedes();
    return shown;
}

bool PopupCtrl::showloadingWindow(int seconds)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    loadChildPopupDialog(kLoadingDialog);
    auto *timer = new disko::MMSTimer;
    if (disko::MMSTimer *old = loadingTimer_.exchange(timer)) {
        old->stop();
        loadingConn_.disconnect();
        delete old;
    }
    loadingConn_ = timer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::updateTimeOut));
    disko::Window *c = child_;
    loadingPicture_ = c ? c->find<disko::ImageWidget>("loading") : nullptr;
    timeOut_ = seconds;
    if (c) {
        showWindow(true);
        timer->start(100);
    }
    return true;
}

int PopupCtrl::loadingStep() { return g_loadingStep; }
void PopupCtrl::setLoadingStep(int step) { g_loadingStep = step & 7; }

std::string PopupCtrl::loadingPicture(int step)
{
    if (step < 0 || step > 5)
        return "";
    return "share/images/loading/loading-black-" + std::to_string(step + 1) + ".png";
}

void PopupCtrl::updateTimeOut()
{
    disko::Window *c = child_;
    if (!c || !c->isShown())
        return;
    int step = g_loadingStep;
    std::string file = loadingPicture(step);
    if (disko::ImageWidget *img = loadingPicture_; img && !file.empty())
        img->setImage(file, true);
    g_loadingStep = step >= 7 ? 0 : step + 1;
}

int PopupCtrl::barWidth(int count, int total)
{
    int w = (int)(580.0 / (total > 0 ? total : 1) * count);
    if (w < 2)
        w = 2;
    if (w > 583)
        w = 583;
    return w;
}

void PopupCtrl::show_progress_bar()
{
    disko::Window *p = progress_;
    if (!p) {
        // Runs on the timer's thread: nothing there would catch an error.
        FE_LOG(name_.c_str(), "no progress window");
        return;
    }
    int count = progressCount_;
    int width = barWidth(count, progressTotal_);
    p->setAttribute("width", std::to_string(width) + "px", true);
    FE_LOG(name_.c_str(), "WIDTH = %4d (TIMES: %4d)", width, count);
    progressCount_ = count + 1;
    refreshBoardFb();
}

bool PopupCtrl::progressBarTimeOut()
{
    disko::Window *p = progress_;
    if (!p)
        return false;
    std::string text = p->getAttribute("width");
    int width = (int)strtol(text.c_str(), nullptr, 10);
    FE_LOG(name_.c_str(), "WIDTH = %s %d", text.c_str(), width);
    return width > 582;
}

bool PopupCtrl::popup_start_upgrade()
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    loadChildPopupDialog(kUpgradeDialog);
    timeOut_ = 0;
    disko::Window *c = child_;
    if (!c) {
        FE_LOG(name_.c_str(), "Popup Error");
        return true;
    }
    c->setBackground("share/images/popup/upgrade/start.png");
    showWindow(true);
    return true;
}

bool PopupCtrl::upgradePopup(int seconds, int language, bool isp)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    loadChildPopupDialog(kUpgradeDialog);
    disko::Window *p = dm_->loadChildDialog(kProgressDialog, theme_);
    if (!p)
        FE_LOG(name_.c_str(), "(%s) loading XML Error", kProgressDialog);
    progress_ = p;
    disko::Window *c = child_;
    if (!c)
        return false;
    auto *timer = new disko::MMSTimer;
    progressConn_ = timer->timeOut.connect(sigc::mem_fun(*this, &PopupCtrl::show_progress_bar));
    progressCount_ = isp ? 2 : 0;
    progressTotal_ = seconds * 10;
    progressTimer_ = timer;
    timer->start(100);
    timeOut_ = isp ? seconds : seconds * 2;
    c->setBackground(upgradePicture(isp ? "ispup" : "sysup", language));
    showWindow(true);
    return true;
}

bool PopupCtrl::popup_isp_upgrade(int seconds, int language) { return upgradePopup(seconds, language, true); }

bool PopupCtrl::popup_firmware_upgrade(int seconds, int language) { return upgradePopup(seconds, language, false); }

bool PopupCtrl::popup_sys_off(int seconds, int language)
{
    std::lock_guard<std::recursive_mutex> g(lock_);
    loadChildPopupDialog(kSysOffDialog);
    timeOut_ = seconds;
    disko::Window *c = child_;
    if (!c)
        return false;
    c->setBackground(upgradePicture("sysdown", language));
    showWindow(true);
    return true;
}
