// The Windows dialogs for opening and saving a file, as the settings export,
// import and restore use them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/win.h"

// Shows the open (save false) or save dialog owned by `owner` with the
// title, the folder to start in (empty: the shell chooses), the default name
// (save only) and the file types as (name, pattern) pairs, the first
// selected. True only when the user chose and a file-system path came back,
// then in `out`; `out` is left alone otherwise. The UI thread's apartment
// must be single-threaded.
bool ShowFileDialog(HWND owner, bool save, const std::wstring& title, const std::wstring& folder,
                    const std::wstring& defaultName, const std::vector<std::pair<std::wstring, std::wstring>>& filters,
                    std::wstring& out);
