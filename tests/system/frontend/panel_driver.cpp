// panel_driver - the front panel's parts on the board as screen controllers
// would use them (nothing in the front panel itself calls them):
//
//   panel_driver touch SCREEN.xml
//       shows the dialog as the main screen with two controllers' toggle
//       buttons on it ("SetupCtrl": "mode" with a label, "look" with a
//       picture, "idle"; "HomeCtrl": "common_back", "common_home"); every
//       touch goes through each controller's handleTouch, and each release
//       on a button prints "CTRL released NAME at POSITION".
//   panel_driver format
//       asks for the format on the popup (runDiskFormat) and prints
//       "runDiskFormat 0|1".
//   panel_driver mmc_format
//       runs mmc_format and prints "mmc_format 0|1".
//
// Prints "ready" once the screen or popup controller is there; ends with
// status 0 after the operation (touch: after "quit" is released on).
#include <cstdio>
#include <cstring>
#include <string>

#include "base_ctrl.h"
#include "board.h"
#include "popup_ctrl.h"
#include "sd_storage.h"
#include "test_ctrl.h"

namespace {

class NamedCtrl : public TestCtrl {
public:
    explicit NamedCtrl(const char *name) { name_ = name; }
};

const ToggleItem kModes[6] = {{"Off", "share/images/popup/btn_no.png"},
                              {"Low", "share/images/popup/btn_yes.png"},
                              {"High", "share/images/popup/btn_close.png"},
                              {"", ""}, {"", ""}, {"", ""}};

int touch(const char *screenFile)
{
    disko::Window *screen = g_mainDialogManager.loadDialog(screenFile);
    if (!screen) {
        printf("no screen %s\n", screenFile);
        return 1;
    }
    static NamedCtrl setup("SetupCtrl"), home("HomeCtrl");
    g_controllers = {&setup, &home};
    bool ok = setup.setButtonsConnWidthLabel(screen, "mode", 3, kModes) &&
              setup.setButtonsConnWidthImg(screen, "look", 2, kModes) && setup.setButtonsConn(screen, "idle", 2, kModes) &&
              home.setButtonsConn(screen, "common_back", 1, kModes) &&
              home.setButtonsConn(screen, "common_home", 1, kModes) && home.setButtonsConn(screen, "quit", 1, kModes);
    if (!ok) {
        printf("buttons missing\n");
        return 1;
    }
    static std::atomic<bool> quit{false};
    screen->onHandleInput.connect([](disko::InputEvent *ev) {
        for (BaseCtrl *c : g_controllers) {
            if (disko::Widget *w = c->handleTouch(*ev)) {
                printf("%s released %s at %d\n", c->getName().c_str(), w->getName().c_str(),
                       c->getButtonsConnItemPos(w->getName()));
                if (w->getName() == "quit")
                    quit = true;
            }
        }
        return true;
    });
    screen->show();
    screen->waitUntilShown();
    if (disko::windowManager())
        disko::windowManager()->setToplevelWindow(screen);
    printf("ready\n");
    while (!quit)
        board_usleep(50 * 1000);
    auto *mode = screen->find<disko::LabelWidget>("mode-value");
    printf("mode shows %s\n", mode ? mode->getText().c_str() : "?");
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2)
        return 2;
    std::string op = argv[1];
    if (op == "mmc_format") {
        printf("ready\n");
        printf("mmc_format %d\n", mmc_format() ? 1 : 0);
        return 0;
    }
    if (!disko::init(0x33D, argc, argv, "./etc/diskorc_arm.xml", "Quorvane", "Kevo")) {
        printf("no GUI\n");
        return 1;
    }
    if (op == "touch" && argc == 3)
        return touch(argv[2]);
    if (op == "format") {
        g_popupCtrl = new PopupCtrl(&g_popupDialogManager, nullptr);
        NamedCtrl ctrl("SetupCtrl");
        printf("ready\n");
        printf("runDiskFormat %d\n", ctrl.runDiskFormat() ? 1 : 0);
        return 0;
    }
    return 2;
}
