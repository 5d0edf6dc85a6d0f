// What the module keeps per Windows user: the display name, the device id
// and the group list under HKCU "Software\Brackmoor\LanMessages", and the
// message history in the local application data folder. The group list and
// the history are DPAPI blobs, so no other user can read the codes or the
// messages.
#pragma once

#include <string>
#include <vector>

#include "modules/lan-messages/crypto.h"
#include "shared/json.h"

namespace lan {

inline constexpr wchar_t kSettingsKey[] = L"Software\\Brackmoor\\LanMessages";
inline constexpr size_t kMaxGroups = 50;

enum class LoadResult { Loaded, Missing, Unreadable };

// The stored groups (at most kMaxGroups); elements without a readable code
// are skipped. `result` tells an absent value from one that could not be
// read, `problem` why.
std::vector<ChatGroup> LoadGroups(LoadResult* result = nullptr, std::wstring* problem = nullptr);
bool SaveGroups(const std::vector<ChatGroup>& groups);
// Copies a stored group list that could not be read to "GroupsUnreadable"
// before it is replaced; true when there was nothing to keep or it was kept.
bool KeepUnreadableGroups();

// A REG_SZ value of the key; empty when missing, of another type or longer
// than 255 characters.
std::wstring ReadSetting(const std::wstring& name);
bool WriteSetting(const std::wstring& name, const std::wstring& value);
// "Name" trimmed, else the computer's name, else "PC".
std::wstring GetDisplayName();
// "DeviceId", made and stored when it is not 16 characters long.
std::wstring GetDeviceId();

// <LocalAppData>\Brackmoor\LanChat\history.dat; empty without the folder.
std::wstring HistoryPath();
// One object: group code -> array of messages. Empty on any failure.
Json LoadHistory(LoadResult* result = nullptr, std::wstring* problem = nullptr);
// Protects the object and replaces the file whole (written beside it,
// flushed, then moved over it). False with the reason.
bool WriteHistoryFile(const Json& history, std::wstring& error);
// Moves a history file that could not be read to "history.dat.bad" before
// it is replaced; true when there was nothing to keep or it was kept.
bool KeepUnreadableHistory();

// Module log line (debugger output).
void LogLine(const std::wstring& text);

}  // namespace lan
