// The app ids of program files, kept from one apply to the next: the engine
// is asked again only when a file's identity check finds that its path now
// leads elsewhere (another volume, another file, another final path). They
// are looked up while the files are checked side by side, before the
// filters' transaction begins.
#pragma once

#include <cstdint>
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

// Whether a refresh is open: a resolution then refreshes its files' app ids.
bool AppIdsRefreshing();
// Beside the identity check of the file a filter names by `path` (a path
// without variables), which found the file at `where`: keeps the app id
// recorded for it when it was looked up for the same volume, file and final
// path, else asks the engine (AppIdFromPath). Safe from any thread; does
// nothing while no refresh is open. Returns the app id it kept or recorded,
// as CurrentAppId would give it, or null.
const std::vector<UINT8>* RefreshAppId(const std::wstring& path, const FileWhere& where);
// The app id the open refresh gave `path`, read where it is kept (every
// program's at every apply): it stays as it is until the refresh ends or a
// resolution refreshes again. Null when there is none (the caller asks the
// engine).
const std::vector<UINT8>* CurrentAppId(const std::wstring& path);
