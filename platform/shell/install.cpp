// Installing a program as a setup program would: its file, signature,
// version block, icon, App Paths entry and shortcuts.
#include <string>

#include "platform/files/win_shell.h"
#include "platform/machine/machine.h"
#include "platform/registry/sim_registry.h"
#include "platform/shell/sim_shell.h"
#include "platform/trust/sim_trust.h"

namespace winsim::shell {

bool InstallProgram(const ProgramInstall& program, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error && error->empty()) *error = why;
        return false;
    };
    if (error) error->clear();
    std::wstring path = program.path;
    size_t cut = path.find_last_of(L'\\');
    if (path.size() < 4 || path[1] != L':' || cut == std::wstring::npos || cut + 1 == path.size())
        return fail("the program needs a full path");
    SHCreateDirectoryExW(nullptr, path.substr(0, cut).c_str(), nullptr);
    std::string host;
    // A content of its own, so that two programs never share a hash and with
    // it their signature, version block and icon.
    std::string content = program.content.empty() ? "MZ program " + Narrow(path) + "\n" : program.content;
    if (!HostPathOf(path, host) || !WriteFileWhole(host, content, 0755)) return fail("cannot write " + Narrow(path));
    if (!program.signer.empty() && !SignFile(path, program.signer, error)) return false;
    if (program.withVersion && !AttachVersionInfo(path, program.version, error)) return false;
    if (!program.iconPng.empty() && !AttachIcon(path, program.iconPng, error)) return false;
    if (!program.appPathsName.empty()) {
        bool user = program.view == AppPathsView::User64 || program.view == AppPathsView::User32;
        bool view32 = program.view == AppPathsView::Machine32 || program.view == AppPathsView::User32;
        std::wstring root = user ? (program.userSid.empty() ? L"HKCU" : L"HKU\\" + program.userSid) : L"HKLM";
        // The 32-bit view of SOFTWARE is its WOW6432Node subkey; HKCU's
        // SOFTWARE is one key for both views.
        std::wstring software = (view32 && !user) ? L"\\SOFTWARE\\WOW6432Node" : L"\\SOFTWARE";
        std::wstring key = root + software + L"\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + program.appPathsName;
        std::wstring value = program.quoteAppPath ? L"\"" + path + L"\"" : path;
        if (!reg::PutString(key, L"", value)) return fail("cannot write the App Paths entry");
        if (!reg::PutString(key, L"Path", path.substr(0, cut))) return fail("cannot write the App Paths entry");
    }
    for (const auto& link : program.shortcuts) {
        Shortcut s;
        s.target = path;
        s.workingDirectory = path.substr(0, cut);
        if (!WriteShortcut(link, s, error)) return false;
    }
    return true;
}

}  // namespace winsim::shell
