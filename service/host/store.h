// The configuration files of the data folder: the file in force, its last
// working copy and the timestamped backups, the registry flag that tells a
// lost file from a first start, and the event that tells the user interface
// to read the configuration again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "shared/config.h"
#include "shared/json.h"

std::wstring ConfigPath();  // DataDir + "\config.json"

// HKLM "SOFTWARE\Brackmoor" value ConfigCreated is 1.
bool IsConfigCreated();
// Makes sure the value is 1; a failed write is logged.
void MarkConfigCreated();
// Writes the file and its ".lastgood" copy; only a failure of the first write
// fails (the second is logged).
bool SaveConfigWithLastGood(const std::wstring& path, const Config& config, std::wstring& error);
// The same with the file's text made already (ConfigFileText).
bool SaveConfigTextWithLastGood(const std::wstring& path, const std::string& text, std::wstring& error);
// While one lives on a thread, a save made there (SaveConfigTextWithLastGood)
// leaves the last working copy's move into place, which needs no flush of
// its own, until it ends: a pipe request's reply goes out first, and the
// move follows. The file in force is durable before the reply all the same,
// and the copy is never the newer: a save that comes between writes it
// again and places it itself.
class LastGoodAfterReply {
public:
    LastGoodAfterReply();
    ~LastGoodAfterReply();
    LastGoodAfterReply(const LastGoodAfterReply&) = delete;
    LastGoodAfterReply& operator=(const LastGoodAfterReply&) = delete;
};
// Writes `config` to config.json and, unless the strict fallback is in
// force, to config.json.lastgood, through the checked writer: one that could
// not be read back is refused, and nothing changes on disk. Failures are
// logged.
void SaveConfigToStore(const Config& config);
// The same for ActiveConfig (the caller holds ConfigLock).
void SaveActiveConfig();
// Copies config.json into backups\config-YYYYMMDD-hhmmss.json and keeps the
// newest 10; failures are logged.
void BackupConfig();
// The last working copy, else the newest readable backup; `from` is
// "lastgood" or the backup's time as YYYY-MM-DD hh:mm:ss.
bool RestoreConfig(Config& config, std::wstring& from);
// Takes a validated configuration (the caller holds ConfigLock): test write,
// apply, backup, save. The reply is the status when it was accepted, else the
// error; a failed save puts the previous filters back, so the filters and
// config.json never disagree. The file's text is made once, with what the
// resolution recorded, for the test write and the save. A
// configuration whose file would not read back is refused with `refusal`
// before its reason, or, when that is empty, logged and refused as one that
// cannot be saved. An accepted one is published through ConfigChanged.
Json SetConfig(Config config, const std::wstring& refusal = L"");
// Called by SetConfig once an accepted configuration is in force (the caller
// holds ConfigLock); what it returns is the reply. The host installs it to
// tell the user interface and answer with the status, so the store needs
// nothing of the service above it. Unset, the reply is {"ok":true}.
std::function<Json()>& ConfigChanged();
// Publishes {"type":<name>} to the user interface's event streams.
void NotifyUi(const char* name);
