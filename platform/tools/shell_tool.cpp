// winsim commands of the shell: installing programs as a setup program
// would, shortcut files, program icons and app packages.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/graphics/sim_graphics.h"
#include "platform/machine/machine.h"
#include "platform/packages/sim_packages.h"
#include "platform/shell/sim_shell.h"
#include "platform/tools/tool.h"
#include "platform/win.h"

namespace winsim::tool {
namespace {

// Every value given after `option`, in order.
std::vector<std::string> Values(const Args& args, const char* option) {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == option) out.push_back(args[++i]);
    return out;
}


// "hkcu" paths of another user go to that user's hive.
std::wstring UserRoot(const Args& args) {
    const char* user = Value(args, "--user");
    return user ? L"HKU\\" + UserIdentity(Widen(user)).sid : L"HKCU";
}

const char kInstallUsage[] =
    "install-program PATH [--signer NAME] [--description TEXT] [--company TEXT] [--product TEXT]\n"
    "          [--string NAME=VALUE]... [--file-version A.B.C.D] [--icon FILE.png | --icon-colour RRGGBB]\n"
    "          [--app-paths NAME [--view hklm64|hklm32|hkcu64|hkcu32] [--quote]] [--user NAME]\n"
    "          [--shortcut LINK.lnk]...   put a program on the machine as its setup program would";
int Install(const Args& args) {
    if (args.empty()) return Usage(kInstallUsage);
    shell::ProgramInstall p;
    p.path = Widen(args[0]);
    if (const char* v = Value(args, "--signer")) p.signer = Widen(v);
    auto add = [&](const std::string& name, const std::string& value) {
        VersionString s;
        s.name = Widen(name);
        s.value = Widen(value);
        p.version.strings.push_back(s);
        p.withVersion = true;
    };
    if (const char* v = Value(args, "--description")) add("FileDescription", v);
    if (const char* v = Value(args, "--company")) add("CompanyName", v);
    if (const char* v = Value(args, "--product")) add("ProductName", v);
    for (const auto& item : Values(args, "--string")) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return Usage(kInstallUsage);
        add(item.substr(0, eq), item.substr(eq + 1));
    }
    if (const char* v = Value(args, "--file-version")) {
        VersionInfo parsed;
        if (!ParseVersionRecord(std::string("file-version ") + v + "\n", parsed, nullptr)) return Usage(kInstallUsage);
        std::memcpy(p.version.fileVersion, parsed.fileVersion, sizeof(parsed.fileVersion));
        p.withVersion = true;
    }
    if (p.withVersion) p.version.translations.emplace_back(0x0409, 0x04B0);
    if (const char* v = Value(args, "--icon")) {
        if (!ReadFileWhole(v, p.iconPng)) return Report(false, std::string("cannot read ") + v, "install-program");
    } else if (const char* c = Value(args, "--icon-colour")) {
        char* end = nullptr;
        unsigned long rgb = strtoul(c, &end, 16);
        if (!*c || *end || rgb > 0xFFFFFF) return Usage(kInstallUsage);
        std::wstring name = p.path.substr(p.path.find_last_of(L'\\') + 1);
        p.iconPng = shell::BadgeIconPng(static_cast<uint32_t>(rgb), name);
    }
    if (const char* v = Value(args, "--app-paths")) {
        p.appPathsName = Widen(v);
        const char* view = Value(args, "--view");
        std::string w = view ? view : "hklm64";
        if (w == "hklm64") p.view = shell::AppPathsView::Machine64;
        else if (w == "hklm32") p.view = shell::AppPathsView::Machine32;
        else if (w == "hkcu64") p.view = shell::AppPathsView::User64;
        else if (w == "hkcu32") p.view = shell::AppPathsView::User32;
        else return Usage(kInstallUsage);
        p.quoteAppPath = Flag(args, "--quote");
    }
    if (const char* user = Value(args, "--user")) p.userSid = UserIdentity(Widen(user)).sid;
    for (const auto& link : Values(args, "--shortcut")) p.shortcuts.push_back(Widen(link));
    std::string error;
    return Report(shell::InstallProgram(p, &error), error, "install-program");
}

const char kShortcutUsage[] =
    "shortcut LINK.lnk --target PATH [--arguments TEXT] [--workdir PATH] [--description TEXT]   write a shortcut\n"
    "  winsim shortcut LINK.lnk                 show a shortcut's fields";
int ShortcutCommand(const Args& args) {
    if (args.empty()) return Usage(kShortcutUsage);
    std::string error;
    const char* target = Value(args, "--target");
    if (!target) {
        shell::Shortcut s;
        if (!shell::ReadShortcut(Widen(args[0]), s, &error)) return Report(false, error, "shortcut");
        printf("target=%s\narguments=%s\nworkdir=%s\ndescription=%s\n", Narrow(s.target).c_str(),
               Narrow(s.arguments).c_str(), Narrow(s.workingDirectory).c_str(), Narrow(s.description).c_str());
        return 0;
    }
    shell::Shortcut s;
    s.target = Widen(target);
    if (const char* v = Value(args, "--arguments")) s.arguments = Widen(v);
    if (const char* v = Value(args, "--workdir")) s.workingDirectory = Widen(v);
    if (const char* v = Value(args, "--description")) s.description = Widen(v);
    return Report(shell::WriteShortcut(Widen(args[0]), s, &error), error, "shortcut");
}

const char kIconUsage[] = "file-icon PATH --out FILE.png [--size 16|32|48|256]   the shell's icon of a file, as a PNG";
int FileIcon(const Args& args) {
    const char* out = Value(args, "--out");
    if (args.empty() || !out) return Usage(kIconUsage);
    const char* sizeText = Value(args, "--size");
    int size = sizeText ? atoi(sizeText) : 48;
    int list = size == 16 ? SHIL_SMALL : size == 32 ? SHIL_LARGE : size == 48 ? SHIL_EXTRALARGE
             : size == 256 ? SHIL_JUMBO : -1;
    if (list < 0) return Usage(kIconUsage);
    SHFILEINFOW info{};
    if (!SHGetFileInfoW(Widen(args[0]).c_str(), 0, &info, sizeof(info), SHGFI_SYSICONINDEX))
        return Report(false, "no such file", "file-icon");
    IImageList* images = nullptr;
    HICON icon = nullptr;
    if (FAILED(SHGetImageList(list, IID_IImageList, reinterpret_cast<void**>(&images))) ||
        FAILED(images->GetIcon(info.iIcon, ILD_TRANSPARENT, &icon))) {
        if (images) images->Release();
        return Report(false, "the icon cannot be made", "file-icon");
    }
    images->Release();
    Image image;
    bool ok = shell::IconImage(icon, &image) && WritePng(out, image);
    DestroyIcon(icon);
    return Report(ok, std::string("cannot write ") + out, "file-icon");
}

const char kPackageUsage[] =
    "package-install FULL_NAME [--resource URI=TEXT]... [--user NAME]...   install an app package for the users\n"
    "      named (for every user without --user)\n"
    "  winsim package-remove FULL_NAME";
int PackageInstall(const Args& args) {
    if (args.empty()) return Usage(kPackageUsage);
    packages::PackageInstall p;
    p.fullName = Widen(args[0]);
    for (const auto& item : Values(args, "--resource")) {
        size_t eq = item.find('=');
        if (eq == std::string::npos || eq == 0) return Usage(kPackageUsage);
        p.resources.emplace_back(Widen(item.substr(0, eq)), Widen(item.substr(eq + 1)));
    }
    for (const auto& user : Values(args, "--user")) p.users.push_back(Widen(user));
    std::string error;
    return Report(packages::InstallPackage(p, &error), error, "package-install");
}
int PackageRemove(const Args& args) {
    if (args.size() != 1) return Usage(kPackageUsage);
    return Report(packages::RemovePackage(Widen(args[0])), "no such package", "package-remove");
}

const char kMappingUsage[] =
    "package-mapping MONIKER --name DISPLAY_NAME [--user NAME] [--sid SID]   a user's app-container mapping";
int PackageMapping(const Args& args) {
    const char* name = Value(args, "--name");
    if (args.empty() || !name) return Usage(kMappingUsage);
    const char* sid = Value(args, "--sid");
    std::string error;
    return Report(packages::AddAppContainerMapping(UserRoot(args), Widen(args[0]), Widen(name), &error,
                                                   sid ? Widen(sid) : L""),
                  error, "package-mapping");
}

Registration g_install("install-program", kInstallUsage, Install);
Registration g_shortcut("shortcut", kShortcutUsage, ShortcutCommand);
Registration g_icon("file-icon", kIconUsage, FileIcon);
Registration g_package("package-install", kPackageUsage, PackageInstall);
Registration g_packageRemove("package-remove", kPackageUsage, PackageRemove);
Registration g_mapping("package-mapping", kMappingUsage, PackageMapping);

}  // namespace
}  // namespace winsim::tool
