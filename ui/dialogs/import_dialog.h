// The import dialog, opened by App::OpenImport with a file's cleaned
// configuration: what the open one says, for tests.
#pragma once

#include <string>
#include <vector>

#include "ui/dialogs/import_texts.h"
#include "ui/foundation/render_types.h"

class App;

struct ImportDialogView {
    std::wstring title;
    std::wstring fileName;
    std::wstring source;
    std::wstring mergeSummary;
    std::wstring replaceSummary;
    std::wstring replaceWarning;
    std::vector<ChangeLine> changes;  // of a replace
    std::wstring approval;
    std::wstring network;
    // The list under the network line for the current choice: program
    // entries, and "rule:<name>" for allow rules.
    std::vector<std::wstring> rows;
    int choice = 0;  // 0 merge, 1 replace
    // Where the buttons were last drawn, in the window's logical pixels.
    RectF importButton;
    RectF cancelButton;
    bool busy = false;
    std::wstring error;
};

// False when App's current dialog is not an open import dialog.
bool ViewImportDialog(const App& app, ImportDialogView& out);
