// The common file dialogs for tests and the tool: what each one showed, and
// the choice a test makes in place of a person. The system's code never
// includes this header.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/shell/win_filedialog.h"

namespace winsim::shell {

struct FileDialogShown {
    bool save = false;
    HWND owner = nullptr;
    std::wstring title;
    std::vector<std::pair<std::wstring, std::wstring>> filters;  // name, pattern
    UINT typeIndex = 1;          // the selected type, 1-based
    FILEOPENDIALOGOPTIONS options = 0;
    std::wstring folder;         // where it opened
    std::wstring fileName;       // the name box's text
    std::wstring defaultExtension;
    bool open = true;
    std::wstring result;         // the path chosen; empty when cancelled
    std::vector<std::wstring> refused;  // answers the dialog did not take, with why
};

// Dialogs shown by this process, oldest first, the open one included.
std::vector<FileDialogShown> ShownFileDialogs();
void ClearShownFileDialogs();

// A person's answer: wait, press OK with a path typed into the name box (a
// name alone is taken in the dialog's folder; empty keeps the name box's
// text), or cancel. An answer the dialog would not take (a file that must
// exist and does not, a folder that does not exist, a read-only file to
// save over, a file to replace when `replace` is false) is refused and the
// dialog stays open, as Windows' dialog does after telling the user.
struct FileDialogAnswer {
    enum Kind { Wait, Choose, Cancel } kind = Wait;
    std::wstring path;
    bool replace = true;  // the answer to "replace the existing file?"
    UINT typeIndex = 0;   // the file type the user selects first (0: unchanged)
};
// Asked on every pass of an open dialog's loop.
void SetFileDialogScript(std::function<FileDialogAnswer(const FileDialogShown& dialog)> script);
// The same for another program of the session: the next dialog shown (or
// the open one) takes this answer. Also `winsim file-dialog choose PATH|cancel`.
bool AnswerFileDialog(const FileDialogAnswer& answer);
// The session's record of dialogs shown, as the tool lists it.
std::string SessionFileDialogsText();

}  // namespace winsim::shell
