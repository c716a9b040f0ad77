// popup_ctrl.h - the front panel's popups: a root window loaded once, into
// which each popup loads its child dialog; the upgrade progress bar and the
// loading animation run on timers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "disko/disko.h"

class PopupCtrl {
public:
    PopupCtrl(disko::MMSDialogManager *dm, disko::Theme *theme);
    PopupCtrl(const PopupCtrl &) = delete;
    PopupCtrl &operator=(const PopupCtrl &) = delete;

    bool loadDialog();
    bool init();
    bool isShown() const;
    // Waits 100 ms, then answers whether the popup still waits for an answer.
    bool isWaiting() const;
    bool isYes() const { return answeredYes_ != 0; }
    void loadChildPopupDialog(const std::string &file);
    void showWindow(bool show);
    bool progressBarTimeOut();
    void onHide();

    bool popup_start_upgrade();
    bool popup_isp_upgrade(int seconds, int language);
    bool popup_firmware_upgrade(int seconds, int language);
    bool popup_sys_off(int seconds, int language);

    // Timer callbacks.
    void show_progress_bar();

    // For tests and screen controllers.
    int progressCount() const { return progressCount_; }
    int progressTotal() const { return progressTotal_; }
    disko::Window *rootWindow() const { return root_; }
    disko::Window *childDialog() const { return child_; }
    disko::Window *progressWindow() const { return progress_; }

    // The bar's width for a step: 580 / total x count, cut, kept in 2..583.
    static int barWidth(int count, int total);

private:
    bool upgradePopup(int seconds, int language, bool isp);

    std::string name_ = "PopupCtrl";
    std::atomic<int> timeOut_{0};
    disko::MMSDialogManager *dm_;
    disko::Theme *theme_;
    std::atomic<uint8_t> answeredYes_{0}, answeredNo_{0}, waitingAnswer_{0};
    std::atomic<int> progressCount_{0}, progressTotal_{1};
    disko::Window *root_ = nullptr;
    std::atomic<disko::Window *> child_{nullptr};
    std::atomic<disko::Window *> progress_{nullptr};
    disko::Connection yesConn_, noConn_, closeConn_;
    disko::Connection loadingConn_, progressConn_;
    std::atomic<disko::MMSTimer *> loadingTimer_{nullptr}, progressTimer_{nullptr};
};

// The pictures of the upgrade popups by language (1 English, 2 Japanese,
// other Korean): kind "ispup", "sysup" or "sysdown".
std::string upgradePicture(const char *kind, int language);
