// The app ids of program files, kept from one apply to the next: the engine
// is asked again only when a file's identity check finds that its path now
// leads elsewhere (another volume, another file, another final path). They
// are kept in the file identity cache's entries and confirmed within the
// same look-up of the file, while the files are checked side by side,
// before the filters' transaction begins.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/win.h"
#include "service/engine/fileid.h"

// Opens the refresh of an apply (the caller holds ConfigLock): what its
// resolution refreshes, CurrentAppId hands out until the object ends; then
// what it did not refresh is dropped.
class AppIdRefresh {
public:
    AppIdRefresh();
    ~AppIdRefresh();
    AppIdRefresh(const AppIdRefresh&) = delete;
    AppIdRefresh& operator=(const AppIdRefresh&) = delete;
};

// Whether a refresh is open: a resolution then refreshes its files' app ids
// (GetFileIdentity with `appId`).
bool AppIdsRefreshing();
// The app id the open refresh gave the file `path` names (by any name of
// it), read where it is kept (every program's at every apply): it stays as
// it is until the refresh ends. Null when there is none (the caller asks
// the engine).
const std::vector<UINT8>* CurrentAppId(const std::wstring& path);

// What the identity cache keeps of a file's app id, and the refresh's part
// of its work there.
struct KeptAppId {
    std::vector<UINT8> bytes;
    // Bytes before the part that is the final path's (its volume's device):
    // the rest must equal what the final path is now.
    size_t devicePart = 0;
    DWORD volume = 0;
    uint64_t file = 0;
    // The refresh that last confirmed or looked it up.
    uint64_t refresh = 0;
};
// The open refresh; 0 while none is.
uint64_t OpenAppIdRefresh();
// Whether the kept app id was looked up where the file is now (`where`,
// found): the same volume, file and final path.
bool AppIdLeadsTo(const KeptAppId& kept, const FileWhere& where);
// Asks the engine for the app id of `path`, which the check found at
// `where`: null when it gives none or one that names another final path (a
// file moved between the check and the look-up is looked up again next
// time).
std::unique_ptr<KeptAppId> LookUpAppId(const std::wstring& path, const FileWhere& where, uint64_t refresh);
// An app id replaced while the refresh `refresh` may have handed it out:
// kept until that refresh ends (freed now when it has ended).
void RetireAppId(std::unique_ptr<KeptAppId> kept, uint64_t refresh);
