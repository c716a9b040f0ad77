// popup_ctrl.cpp - the popups (popup_ctrl.h).
#include "popup_ctrl.h"

#include <cstdlib>
#include <stdexcept>

#include "base_ctrl.h"
#include "board.h"
#include "fe_log.h"

namespace {

const char *const kRootDialog = "share/script/popup_main.xml";
const char *const kUpgradeDialog = "share/script/popup_upgrade.xml";
const char *const kProgressDialog = "share/script/upgrade_progressbar.xml";
const char *const kSysOffDialog = "share/script/popup_sysoff.xml";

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
    if (root_)
        root_->setTimeout(0);
    yesConn_.disconnect();
    noConn_.disconnect();
    closeConn_.disconnect();
    // The timers first: a progress step must not meet a window going away
    // (the stop waits for a step that runs).
    if (disko::MMSTimer *t = progressTimer_.exchange(nullptr)) {
        t->stop();
        progressConn_.disconnect();
        delete t;
    }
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
    if (disko::MMSTimer *t = loadingTimer_.exchange(nullptr)) {
        t->stop();
        loadingConn_.disconnect();
        delete t;
    }
    waitingAnswer_ = 0;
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
    loadChildPopupDialog(kSysOffDialog);
    timeOut_ = seconds;
    disko::Window *c = child_;
    if (!c)
        return false;
    c->setBackground(upgradePicture("sysdown", language));
    showWindow(true);
    return true;
}
