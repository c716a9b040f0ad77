// mmsdialogmanager.h - loads dialog files into windows.
//
// A dialog file is XML (read with libxml2, no network, no external
// entities; see docs/ARCHITECTURE.md for its elements):
//     <dialog name="popup" x="0" y="0" width="800" height="480" ...>
//       <button name="popup_yes" .../> <label .../> <image .../>
//     </dialog>
// The manager may be built at static initialisation; loading needs the
// layer initialised.
#pragma once

#include <string>
#include <vector>

#include "disko/window.h"

namespace disko {

class Theme;

class MMSDialogManager {
public:
    MMSDialogManager();
    // Destroys the windows it loaded that still exist.
    ~MMSDialogManager();
    MMSDialogManager(const MMSDialogManager &) = delete;
    MMSDialogManager &operator=(const MMSDialogManager &) = delete;

    // Loads a dialog file into a new root window (hidden); it becomes the
    // manager's root window.  theme null: the current theme.  Null on failure.
    Window *loadDialog(const std::string &file, Theme *theme = nullptr);
    // Loads a dialog file as a child window (hidden) of the root window.
    // Null on failure or without a root window.
    Window *loadChildDialog(const std::string &file, Theme *theme = nullptr);
    Window *getRootWindow() const;
    // The window of that name among those it loaded (the first), or null.
    Window *findWindow(const std::string &name) const;

private:
    friend class Window;
    Window *load(const std::string &file, Window *parent);
    std::vector<Window *> windows_;   // guarded by the layer lock
    Window *root_ = nullptr;
};

}  // namespace disko
