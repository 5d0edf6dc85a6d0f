// Shell controls for tests and the tool: program icons, shortcut files and
// installing a program as a setup program would. The system's code never
// includes this.
//
// A program's icon is, in this order: the icon attached by the tool to the
// file's current content (kept by the machine under the content's SHA-256,
// so a copy carries it and a changed file loses it), the PNG resource
// "APPICON" of type "PNG" embedded in the project's own program files
// (section ".rsrc.PNG.APPICON"), or the generic icon of its kind (program,
// document, folder).
//
// Shortcut files (.lnk) on this machine are UTF-8 text:
//   line 1:  WINSIM-SHELL-LINK 1
//   then:    Target=<path, may hold %VARIABLES%>
//            Arguments=<text>            (optional)
//            WorkingDirectory=<path>     (optional)
//            Description=<text>          (optional)
// Lines end in LF or CRLF; unknown keys are ignored; a file above 64 KiB, of
// another first line or without Target does not load.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/graphics/sim_graphics.h"
#include "platform/shell/win_shellicons.h"
#include "platform/trust/sim_trust.h"

namespace winsim::shell {

// Gives the file's current content an icon (PNG bytes of any square size).
bool AttachIcon(const std::wstring& windowsPath, const std::string& png, std::string* error);
// A program icon of `size` pixels: a rounded square in the colour (0xRRGGBB)
// with the first letter of `label` in white; PNG bytes.
std::string BadgeIconPng(uint32_t rgb, const std::wstring& label, int size = 256);
// The pixels of an icon handle; false for a handle that is not a live icon.
bool IconImage(HICON icon, Image* image);
// Icon handles made and not yet destroyed in this process.
size_t LiveIconCount();
// SHGetFileInfoW calls that looked at a file (not those by attributes).
uint64_t FileIconQueries();

struct Shortcut {
    std::wstring target;
    std::wstring arguments;
    std::wstring workingDirectory;
    std::wstring description;
};
// Writes the link file (parent folders made as needed).
bool WriteShortcut(const std::wstring& linkPath, const Shortcut& link, std::string* error);
bool ReadShortcut(const std::wstring& linkPath, Shortcut& link, std::string* error);

// Where a program's App Paths entry goes.
enum class AppPathsView { Machine64, Machine32, User64, User32 };

// A program as a setup program leaves it on the machine.
struct ProgramInstall {
    std::wstring path;          // the program file
    std::string content;        // its content; empty: a small content of its own
    std::wstring signer;        // signs the file when not empty
    bool withVersion = false;   // attaches `version`
    VersionInfo version;
    std::string iconPng;        // attaches this icon when not empty
    std::wstring appPathsName;  // "app.exe": an App Paths entry when not empty
    AppPathsView view = AppPathsView::Machine64;
    bool quoteAppPath = false;  // the entry's value in double quotes
    std::wstring userSid;       // whose HKCU the user views write; empty: the caller's
    std::vector<std::wstring> shortcuts;  // .lnk files that point at the program
};
bool InstallProgram(const ProgramInstall& program, std::string* error);

}  // namespace winsim::shell
