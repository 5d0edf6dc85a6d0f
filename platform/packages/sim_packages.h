// App packages of the simulated machine, for tests and the tool. The machine
// keeps its installed packages (what only an administrator's installation
// changes) under its state folder; each user's app-container mappings are
// registry values under that user's HKCU, as on Windows.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace winsim::packages {

// "<name>_<version>_<architecture>_<resource id>_<publisher id>".
struct PackageInstall {
    std::wstring fullName;
    // Resource strings by their URI: "//<package name>/Resources/<key>".
    std::vector<std::pair<std::wstring, std::wstring>> resources;
    // The accounts it is registered for; none: every account. Family
    // lookups answer for the caller's account only.
    std::vector<std::wstring> users;
};
bool InstallPackage(const PackageInstall& package, std::string* error);
bool RemovePackage(const std::wstring& fullName);
// "<name>_<publisher id>" of a full name; empty for a malformed one.
std::wstring FamilyOf(const std::wstring& fullName);

// The mapping of an app container in a user's registry ("HKCU" for the
// caller, else "HKU\<SID>"): the key named by the container's SID (derived
// from the moniker unless `sid` is given) with "Moniker" and "DisplayName".
bool AddAppContainerMapping(const std::wstring& userRoot, const std::wstring& moniker,
                            const std::wstring& displayName, std::string* error, const std::wstring& sid = L"");
// The container's SID text derived from its name; empty for an invalid name.
std::wstring AppContainerSidOf(const std::wstring& moniker);

}  // namespace winsim::packages
