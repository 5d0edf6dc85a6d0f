// Settings files: the export file the user saves, the reader of an export or
// of a bare configuration (the service's backups), and the two ways an
// imported configuration is applied: merged into the current one, or put in
// its place. Nothing here talks to the service or draws.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shared/config.h"

// Stands for the profile folder of the user who exports or imports, so that
// programs inside a profile keep working for another user.
inline constexpr wchar_t kProfilePlaceholder[] = L"%BM_USERPROFILE%";
inline constexpr int64_t kExportFormatVersion = 1;
// The program version an export records.
inline constexpr const wchar_t* kExportProgramVersion = L"1.2.2";
// The most UTF-16 units of a rule's name, as the rule editor's field holds
// them; the names a merge gives never grow past it.
inline constexpr size_t kRuleNameLimit = 1024;
// An import file above this many bytes is refused before it is read.
inline constexpr uint64_t kMaxImportFileSize = 5242880;
// ReadImportFile refuses a file of this size or more.
inline constexpr uint64_t kMaxImportReadSize = 64ull * 1024 * 1024;

// The profile folder of the current user; empty when it cannot be read.
std::wstring CurrentProfileFolder();

// Export direction: a path inside the profile folder (the folder itself
// included) becomes the placeholder and the rest of the path; any other path
// comes back unchanged.
std::wstring ToProfilePlaceholder(const std::wstring& path, const std::wstring& profile);
// Import direction: a path that starts with the placeholder (case ignored)
// followed by "\" or the end gets the profile folder in its place. A
// placeholder followed by anything else is left as it is: such a path would
// name a sibling of the profile folder, and the reader refuses it; so is one
// that names a parent folder after it (it could climb out of the profile).
std::wstring FromProfilePlaceholder(const std::wstring& path, const std::wstring& profile);

// "Brackmoor-settings-YYYY-MM-DD.json" with today's local date, the name
// through the UI language's table.
std::wstring DefaultExportFileName();

// The whole export file: the header, the configuration with the profile
// placeholder put into its program paths, in the pretty JSON form and one
// line feed. `created` is the FILETIME of the export.
std::string MakeExportText(const Config& config, const std::wstring& profile, int64_t created);
// Writes the export of `config` atomically to `path`, stamped with the
// current time and the current user's profile; the error of the write
// otherwise.
bool WriteExportFile(const std::wstring& path, const Config& config, std::wstring& error);

// Reads a whole file of less than 64 MiB. False with the Windows error set
// when it cannot be opened, its size is refused or not every byte was read.
bool ReadImportFile(const std::wstring& path, std::string& bytes);

// The file of an import: its size checked before it is read, and read once
// more after, so that a file that grew in between is refused as well.
enum class ImportLoad { Ok, CannotRead, TooLarge };
// On CannotRead `lastError` is the Windows error; on Ok `fileTime` is the
// file's last write.
ImportLoad LoadImportFile(const std::wstring& path, std::string& bytes, int64_t& fileTime, DWORD& lastError);

// What a settings file or a backup holds, cleaned for the import.
struct ImportedFile {
    Config config;             // temporaries dropped, profile paths in place, presets upgraded
    bool isExport = false;     // the file had the export header
    int64_t created = 0;       // FILETIME of the export, else the file's time
    std::wstring version;      // program version of the export, else empty
};

// Reads an export or a bare configuration from the file's bytes. On failure
// `error` is an English message (see TranslateImportError) and `out` is left
// as it was. `fileTime` stands in for a missing export time.
bool ReadImportedSettings(std::string_view bytes, const std::wstring& profile, int64_t fileTime,
                          ImportedFile& out, std::wstring& error);

// A reader's message in the UI language: its own sentences by their prefix,
// the configuration checks' messages as the dialogs translate them.
std::wstring TranslateImportError(const std::wstring& message);

struct MergeCounts {
    int appsAdded = 0;     // paths the configuration did not have
    int appsBlocked = 0;   // allowed here, blocked in the file
    int appsPresent = 0;   // every other path the configuration had
    int rulesAdded = 0;
    int rulesPresent = 0;  // an equivalent rule existed
};

// The same traffic decided the same way: action, direction, protocol,
// addresses and ports, and the application (case ignored, variables
// expanded). Name, enabled state and user are not compared.
bool RulesEquivalent(const Rule& a, const Rule& b);

// Adds what the file has and the configuration lacks, and blocks what the
// file blocks; nothing existing is allowed or removed, and switches, lists
// and modules stay as they are. A new rule whose name is taken is added as
// "name (import)", or, when that is taken too, "name (import 2)" and on.
// `addedRules`, when given, receives the indices of the file's rules that
// were appended.
Config MergeImportedConfig(const Config& current, const Config& imported, MergeCounts& counts,
                           std::vector<size_t>* addedRules = nullptr);
// The file's configuration to put in place of the current one: protection
// stays on when it is on, and a module is on only where it is already on
// with the same approved permissions (any other needs the user's approval
// on its page).
Config PrepareImportedConfig(const Config& current, const Config& imported);

// A setting that a replace changes, for the preview.
struct SettingChange {
    enum Kind {
        Protection,
        Loopback,
        BootTime,
        Notifications,
        NotifySystem,
        LogAllowed,
        LogAllowedApps,   // the list of recorded programs changes
        Blocklist,        // `name` is the list id
        BlocklistUpdates,
        UpdateChecks,
        OwnBlocklist,     // the user's own list is replaced
        ModuleOff,        // `name` is the module id
    };
    Kind kind = Protection;
    bool on = false;      // the switch's new state
    std::wstring name;
    bool weakens = false; // less protection or less is seen afterwards
};

// What each way of applying a file would change, against `current`.
// Program pointers point into `imported`, which must outlive the preview;
// rules are as each way would send them.
struct ImportPreview {
    MergeCounts counts;                        // of a trial merge
    int removed = 0;                           // current programs a replace drops
    std::vector<const AppEntry*> gainsByMerge;    // programs that get network access
    std::vector<const AppEntry*> gainsByReplace;
    std::vector<Rule> rulesByMerge;            // enabled allow rules that are new
    std::vector<Rule> rulesByReplace;
    std::vector<SettingChange> changes;        // switches and lists a replace changes
    std::vector<std::wstring> needApproval;    // module ids the file has on that stay off
    int allowedInFile = 0;
    int blockedInFile = 0;
    int activeRulesInFile = 0;
};
ImportPreview BuildImportPreview(const Config& current, const Config& imported);

// "YYYY-MM-DD hh:mm" of a FILETIME in local time; empty when it cannot be
// converted.
std::wstring FormatLocalDateTimeShort(int64_t fileTime);
