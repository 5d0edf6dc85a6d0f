// Inside the shell area: the window a file dialog shows while it waits, a
// plain one of this machine's own (Windows' dialog looks otherwise): the
// title, the current folder, its folders and the files of the chosen type,
// the name box, the type and the two buttons, used with mouse and keyboard.
// Its own texts are English, as Windows draws them in its display language.
#pragma once

#include <memory>
#include <string>

#include "platform/shell/sim_filedialog.h"

namespace winsim::shell {

class DialogWindow {
public:
    enum class Action { None, Ok, Cancel };
    // Opens and shows the window over `owner` (or the primary work area),
    // showing and editing `record` (its folder, name and type).
    static std::unique_ptr<DialogWindow> Open(HWND owner, FileDialogShown& record);
    ~DialogWindow();
    HWND Handle() const;
    // What the person did since the last call.
    Action Take();
    // Whether the person confirmed replacing the file after being asked.
    bool ReplaceConfirmed() const;
    // Why the name was not taken, shown until the person changes it; with
    // `askReplace` the next press of the button confirms the replacement.
    void Refuse(const std::wstring& why, bool askReplace);
    // The record changed from outside (a test's answer): draw it again.
    void Refresh();

    struct State;

private:
    explicit DialogWindow(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace winsim::shell
