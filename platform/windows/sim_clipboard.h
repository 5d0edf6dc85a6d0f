// The session's clipboard in all its formats, for tests and the tool (the
// text alone: sim_windows.h). The system's code never includes this header.
#pragma once

#include <string>
#include <vector>

#include "platform/windows/win_clipboard.h"

namespace winsim {

struct ClipboardFormat {
    UINT id = 0;
    std::wstring name;  // "CF_UNICODETEXT", or the registered name
    std::string data;   // the text in UTF-8, or the format's bytes
    bool delayed = false;  // promised without data (SetClipboardData with none)
};
std::vector<ClipboardFormat> ClipboardContents();
// Whether a registered format is on the clipboard, and its bytes.
bool ClipboardHolds(const std::wstring& formatName, std::string* data = nullptr);

}  // namespace winsim
