// popup_ctrl.h - the front panel's popups: a root window loaded once, into
// which each popup loads its child dialog; the upgrade progress bar and the
// loading animation run on timers.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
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

    // The popups: each loads its child dialog, fills it and shows itself
    // for `seconds` (0: until hidden).  Those with buttons wait for an
    // answer (isWaiting, isYes).  A popup whose dialog is missing throws
    // "Catch NAME:LINE"; one with a missing button is not shown and answers
    // false.
    bool show_L3_Window(int seconds, const std::string &text1, const std::string &text2, const std::string &text3,
                        const std::string &picture);
    bool show_L2_Window(int seconds, const std::string &text1, const std::string &text2, const std::string &picture);
    bool show_M2_Window(int seconds, const std::string &text1, const std::string &text2);
    bool show_M_Window(int seconds, const std::string &text);
    bool popup_save_check(int seconds, const std::string &text);
    bool show_full_l2_Window(int seconds, const std::string &text1, const std::string &text2,
                             const std::string &picture);
    bool show_full_l_Window(int seconds, const std::string &text, const std::string &picture);
    bool show_rear_cam_Window(int seconds, const std::string &text, const std::string &picture);
    bool showloadingWindow(int seconds);
    bool popup_start_upgrade();
    bool popup_isp_upgrade(int seconds, int language);
    bool popup_firmware_upgrade(int seconds, int language);
    bool popup_sys_off(int seconds, int language);

    // Timer callbacks.
    void show_progress_bar();
    void updateTimeOut();
    // Button handlers: an answer ends the wait and hides the child dialog.
    void onYes(disko::Widget *button);
    void onNo(disko::Widget *button);

    // For tests and screen controllers.
    int progressCount() const { return progressCount_; }
    int progressTotal() const { return progressTotal_; }
    disko::Window *rootWindow() const { return root_; }
    disko::Window *childDialog() const { return child_; }
    disko::Window *progressWindow() const { return progress_; }

    // The bar's width for a step: 580 / total x count, cut, kept in 2..583.
    static int barWidth(int count, int total);
    // The loading animation's step (0..7, process-wide) and its picture for
    // a step ("" for the steps that keep the picture).
    static int loadingStep();
    static void setLoadingStep(int step);
    static std::string loadingPicture(int step);
    disko::ImageWidget *loadingWidget() const { return loadingPicture_; }

private:
    enum class Buttons { yesNoClose, closeOnly, none };
    struct Text {
        const char *widget;
        const std::string &text;
    };
    bool upgradePopup(int seconds, int language, bool isp);
    // Loads, fills and shows a popup of the table (the lock is held).
    bool fillPopup(const char *op, int line, const char *file, int seconds, std::initializer_list<Text> texts,
                   const char *pictureWidget, const std::string *picture, Buttons buttons, bool progress);
    void dropChild();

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
    // The current popup's widgets.
    std::atomic<disko::LabelWidget *> label1_{nullptr}, label2_{nullptr}, label3_{nullptr};
    std::atomic<disko::ImageWidget *> picture_{nullptr};
    std::atomic<disko::Widget *> yes_{nullptr}, no_{nullptr}, close_{nullptr};
    std::atomic<disko::ImageWidget *> loadingPicture_{nullptr};
    // The popup lock: a popup's loading and showing, its hiding and onHide
    // (from the window manager's time-out too) run one at a time.  The
    // timer callbacks and button handlers never take it: onHide stops and
    // disconnects them (which waits for a running one) before it destroys
    // the windows they use.
    std::recursive_mutex lock_;
};

// The pictures of the upgrade popups by language (1 English, 2 Japanese,
// other Korean): kind "ispup", "sysup" or "sysdown".
std::string upgradePicture(const char *kind, int language);
