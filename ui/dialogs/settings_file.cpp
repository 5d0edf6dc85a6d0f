#include "ui/dialogs/settings_file.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "platform/win.h"
#include "shared/appspec.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/presets.h"
#include "shared/text.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/lang.h"

namespace {

constexpr size_t kPlaceholderLength = sizeof(kProfilePlaceholder) / sizeof(wchar_t) - 1;

// The reader's own sentences; TranslateImportError knows them by these
// prefixes, and the rest of a message (a detail, a path) stays as it is.
constexpr const wchar_t* kNotJson = TextKey(L"The file is not valid JSON: ");
constexpr const wchar_t* kUnsupportedVersion = TextKey(L"Unsupported export format version.");
constexpr const wchar_t* kPlaceholderWithoutSeparator =
    TextKey(L"A path continues the profile folder placeholder without a backslash: ");
constexpr const wchar_t* kPlaceholderWithoutProfile =
    TextKey(L"Your profile folder cannot be read, so a path inside it cannot be imported: ");
constexpr const wchar_t* kPlaceholderClimbsOut = TextKey(L"A path climbs out of the profile folder: ");

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix, size_t length) {
    return text.size() >= length &&
           CompareStringOrdinal(text.c_str(), static_cast<int>(length), prefix, static_cast<int>(length), TRUE) ==
               CSTR_EQUAL;
}

bool StartsWithPlaceholder(const std::wstring& path) {
    return StartsWithNoCase(path, kProfilePlaceholder, kPlaceholderLength);
}

// The placeholder names the profile folder only when a backslash or the end
// follows it; "%BM_USERPROFILE%x.exe" would name a sibling folder.
bool PlaceholderWellFormed(const std::wstring& path) {
    return path.size() == kPlaceholderLength || path[kPlaceholderLength] == L'\\';
}

// A folder step of only dots and spaces with two dots or more: Windows takes
// it as the parent folder ("..", and ".. " or "..." once it drops the
// trailing dots and spaces).
bool IsParentStep(std::wstring_view step) {
    size_t dots = 0;
    for (wchar_t c : step) {
        if (c == L'.')
            ++dots;
        else if (c != L' ')
            return false;
    }
    return dots >= 2;
}

// After the placeholder, a path that names a parent folder could leave the
// profile ("%BM_USERPROFILE%\..\..\Windows\System32\cmd.exe"). Both
// separators count, as they do for Windows.
bool PlaceholderClimbs(const std::wstring& path) {
    size_t start = kPlaceholderLength;
    while (start <= path.size()) {
        size_t end = path.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = path.size();
        if (IsParentStep(std::wstring_view(path).substr(start, end - start))) return true;
        start = end + 1;
    }
    return false;
}

// Checks one imported path and puts the profile folder in; false with the
// message when the path cannot be placed.
bool PlaceProfilePath(std::wstring& path, const std::wstring& profile, std::wstring& error) {
    if (!StartsWithPlaceholder(path)) return true;
    if (!PlaceholderWellFormed(path)) {
        error = kPlaceholderWithoutSeparator + path;
        return false;
    }
    if (PlaceholderClimbs(path)) {
        error = kPlaceholderClimbsOut + path;
        return false;
    }
    // Without the profile the rest of the path would name a folder at the
    // root of some drive.
    if (profile.empty()) {
        error = kPlaceholderWithoutProfile + path;
        return false;
    }
    path = FromProfilePlaceholder(path, profile);
    return true;
}

bool IsTemporary(const AppEntry& app) { return app.expires != 0 || app.until_reboot; }

bool IsOrdinaryUnsignedFile(const AppEntry& app) {
    return !IsSystemSpec(app.path) && !IsServiceSpec(app.path) && !IsPackageSpec(app.path) && app.signer.empty();
}

// A key under which two texts that are equal with case ignored always meet
// (ASCII letters folded, and the two non-ASCII letters whose capitals are
// ASCII: dotless i and long s); every other non-ASCII character becomes one
// marker. Texts that merely share a key are told apart by EqualsNoCase, so
// lists of tens of thousands of entries are compared in linear time.
std::wstring FoldKey(const std::wstring& text) {
    std::wstring key(text);
    for (wchar_t& c : key) {
        if (c >= L'A' && c <= L'Z')
            c = static_cast<wchar_t>(c - L'A' + L'a');
        else if (c == 0x0131)
            c = L'i';
        else if (c == 0x017F)
            c = L's';
        else if (c >= 0x80)
            c = 0xFFFD;
    }
    return key;
}

// Positions of texts by their key, each bucket in ascending order.
class NoCaseIndex {
public:
    void Add(const std::wstring& text, size_t position) { buckets_[FoldKey(text)].push_back(position); }
    const std::vector<size_t>& Candidates(const std::wstring& text) const {
        static const std::vector<size_t> none;
        auto it = buckets_.find(FoldKey(text));
        return it == buckets_.end() ? none : it->second;
    }

private:
    std::unordered_map<std::wstring, std::vector<size_t>> buckets_;
};

NoCaseIndex IndexOf(const std::vector<std::wstring>& texts) {
    NoCaseIndex index;
    for (size_t i = 0; i < texts.size(); ++i) index.Add(texts[i], i);
    return index;
}

bool ContainsNoCase(const NoCaseIndex& index, const std::vector<std::wstring>& texts, const std::wstring& item) {
    for (size_t i : index.Candidates(item))
        if (EqualsNoCase(texts[i], item)) return true;
    return false;
}

bool SameListNoCase(const std::vector<std::wstring>& a, const std::vector<std::wstring>& b) {
    const NoCaseIndex ia = IndexOf(a), ib = IndexOf(b);
    for (const std::wstring& s : a)
        if (!ContainsNoCase(ib, b, s)) return false;
    for (const std::wstring& s : b)
        if (!ContainsNoCase(ia, a, s)) return false;
    return true;
}

// Names in use, case ignored, each found in constant time on average. A
// name also keeps the number its next numbered copy tries first: every
// number below it is taken, as names are only ever added.
class NameSet {
public:
    struct Name {
        std::wstring text;
        uint64_t nextNumber = 2;
    };
    Name* Find(const std::wstring& name) {
        auto it = names_.find(FoldKey(name));
        if (it == names_.end()) return nullptr;
        for (Name& n : it->second)
            if (EqualsNoCase(n.text, name)) return &n;
        return nullptr;
    }
    bool Has(const std::wstring& name) { return Find(name) != nullptr; }
    void Add(const std::wstring& name) { names_[FoldKey(name)].push_back(Name{name}); }

private:
    std::unordered_map<std::wstring, std::vector<Name>> names_;
};

constexpr wchar_t kImportSuffix[] = L" (import)";

// The name with room left for a suffix of `room` UTF-16 units, cut between
// characters.
std::wstring CutForSuffix(const std::wstring& name, size_t room) {
    if (Utf16Length(name) + room <= kRuleNameLimit) return name;
    const size_t keep = kRuleNameLimit > room ? kRuleNameLimit - room : 0;
    std::wstring cut = Utf16Prefix(name, keep);
    // A pair cut in half ends in a replacement character: the pair goes whole.
    if (!cut.empty() && cut.back() == L'\xFFFD' && name[cut.size() - 1] != L'\xFFFD') cut.pop_back();
    return cut;
}

// The name a new rule is added under: its own while no rule has it, then
// with " (import)", and beyond that the first free of " (import 2)" on. The
// numbering goes on where the name's last copy left it, so that many rules
// of one name are named in linear time.
std::wstring FreeName(const std::wstring& name, NameSet& used) {
    NameSet::Name* base = used.Find(name);
    if (!base) return name;
    const std::wstring once = CutForSuffix(name, std::size(kImportSuffix) - 1) + kImportSuffix;
    if (!used.Has(once)) return once;
    for (uint64_t& n = base->nextNumber;; ++n) {
        const std::wstring suffix = L" (import " + std::to_wstring(n) + L")";
        std::wstring numbered = CutForSuffix(name, suffix.size()) + suffix;
        if (!used.Has(numbered)) {
            ++n;
            return numbered;
        }
    }
}

// The programs of a configuration by path.
class AppIndex {
public:
    explicit AppIndex(const std::vector<AppEntry>& apps) : apps_(apps) {
        for (size_t i = 0; i < apps.size(); ++i) index_.Add(apps[i].path, i);
    }
    // The first entry with the path decides, as the replace keeps the file's
    // order and the service takes the first.
    const AppEntry* First(const std::wstring& path) const {
        for (size_t i : index_.Candidates(path))
            if (EqualsNoCase(apps_[i].path, path)) return &apps_[i];
        return nullptr;
    }

private:
    const std::vector<AppEntry>& apps_;
    NoCaseIndex index_;
};

// A rule with its application expanded once, and the key under which
// equivalent rules meet.
struct RuleMatch {
    std::wstring app;  // expanded
    std::wstring key;
};

RuleMatch MatchOf(const Rule& rule) {
    RuleMatch m;
    m.app = ExpandEnv(rule.app);
    m.key = Format(L"%d|%d|%d|", rule.action ? 1 : 0, rule.direction, rule.protocol) + FoldKey(rule.remote) + L"|" +
            rule.remote_ports + L"|" + rule.local_ports + L"|" + FoldKey(m.app);
    return m;
}

bool Equivalent(const Rule& a, const RuleMatch& ma, const Rule& b, const RuleMatch& mb) {
    return a.action == b.action && a.direction == b.direction && a.protocol == b.protocol &&
           EqualsNoCase(a.remote, b.remote) && a.remote_ports == b.remote_ports && a.local_ports == b.local_ports &&
           EqualsNoCase(ma.app, mb.app);
}

const ModuleEntry* FindModule(const Config& config, const std::wstring& id) {
    for (const ModuleEntry& m : config.modules)
        if (EqualsNoCase(m.id, id)) return &m;
    return nullptr;
}

// On now with exactly these permissions approved.
bool ModuleApprovedHere(const Config& current, const ModuleEntry& entry) {
    const ModuleEntry* here = FindModule(current, entry.id);
    return here && here->enabled && here->grant == entry.grant;
}

void AddSwitch(std::vector<SettingChange>& changes, SettingChange::Kind kind, bool before, bool after,
               bool weakensWhenOn) {
    if (before == after) return;
    SettingChange c;
    c.kind = kind;
    c.on = after;
    c.weakens = after == weakensWhenOn;
    changes.push_back(std::move(c));
}

std::vector<SettingChange> SwitchChanges(const Config& current, const Config& next) {
    std::vector<SettingChange> changes;
    AddSwitch(changes, SettingChange::Protection, current.enabled, next.enabled, false);
    AddSwitch(changes, SettingChange::Loopback, current.allow_loopback, next.allow_loopback, true);
    AddSwitch(changes, SettingChange::BootTime, current.boot_time_filter, next.boot_time_filter, false);
    AddSwitch(changes, SettingChange::Notifications, current.notifications, next.notifications, false);
    AddSwitch(changes, SettingChange::NotifySystem, current.notify_system, next.notify_system, false);
    AddSwitch(changes, SettingChange::LogAllowed, current.log_allowed, next.log_allowed, false);
    if (!SameListNoCase(current.log_allowed_apps, next.log_allowed_apps)) {
        SettingChange c;
        c.kind = SettingChange::LogAllowedApps;
        changes.push_back(std::move(c));
    }
    const NoCaseIndex before = IndexOf(current.blocklists), after = IndexOf(next.blocklists);
    for (const std::wstring& id : current.blocklists)
        if (!ContainsNoCase(after, next.blocklists, id)) {
            SettingChange c;
            c.kind = SettingChange::Blocklist;
            c.name = id;
            c.weakens = true;
            changes.push_back(std::move(c));
        }
    for (const std::wstring& id : next.blocklists)
        if (!ContainsNoCase(before, current.blocklists, id)) {
            SettingChange c;
            c.kind = SettingChange::Blocklist;
            c.on = true;
            c.name = id;
            changes.push_back(std::move(c));
        }
    AddSwitch(changes, SettingChange::BlocklistUpdates, current.blocklists_auto_update, next.blocklists_auto_update,
              false);
    AddSwitch(changes, SettingChange::UpdateChecks, current.updates_auto_check, next.updates_auto_check, false);
    if (current.custom_blocklist != next.custom_blocklist) {
        SettingChange c;
        c.kind = SettingChange::OwnBlocklist;
        // Weaker when a network the user blocks now would no longer be.
        const std::vector<std::wstring> kept = Split(next.custom_blocklist, L",; \t\r\n");
        const NoCaseIndex keptIndex = IndexOf(kept);
        for (const std::wstring& token : Split(current.custom_blocklist, L",; \t\r\n"))
            if (!ContainsNoCase(keptIndex, kept, token)) c.weakens = true;
        changes.push_back(std::move(c));
    }
    for (const ModuleEntry& m : current.modules) {
        const ModuleEntry* after = FindModule(next, m.id);
        if (m.enabled && !(after && after->enabled)) {
            SettingChange c;
            c.kind = SettingChange::ModuleOff;
            c.name = m.id;
            changes.push_back(std::move(c));
        }
    }
    return changes;
}

// Unsigned ordinary programs first: they are the ones to look at twice.
template <typename T, typename Pred>
void PartitionFirst(std::vector<const T*>& items, Pred first) {
    std::stable_partition(items.begin(), items.end(), [&](const T* item) { return first(*item); });
}

}  // namespace

std::wstring CurrentProfileFolder() {
    PWSTR path = nullptr;
    std::wstring profile;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path)) && path) profile = path;
    CoTaskMemFree(path);
    return profile;
}

std::wstring ToProfilePlaceholder(const std::wstring& path, const std::wstring& profile) {
    if (profile.empty() || path.size() < profile.size()) return path;
    if (!StartsWithNoCase(path, profile.c_str(), profile.size())) return path;
    if (path.size() > profile.size() && path[profile.size()] != L'\\') return path;
    return kProfilePlaceholder + path.substr(profile.size());
}

std::wstring FromProfilePlaceholder(const std::wstring& path, const std::wstring& profile) {
    if (!StartsWithPlaceholder(path) || !PlaceholderWellFormed(path) || PlaceholderClimbs(path)) return path;
    return profile + path.substr(kPlaceholderLength);
}

std::wstring DefaultExportFileName() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    const std::wstring date = Format(L"%04u-%02u-%02u", now.wYear, now.wMonth, now.wDay);
    return TranslateFormat(L"Brackmoor-settings-%s.json", date.c_str());
}

std::string MakeExportText(const Config& config, const std::wstring& profile, int64_t created) {
    Config copy = config;
    for (AppEntry& app : copy.apps) app.path = ToProfilePlaceholder(app.path, profile);
    for (Rule& rule : copy.rules) rule.app = ToProfilePlaceholder(rule.app, profile);
    // The recorded programs are paths like the entries', so they must move
    // with them to another user's profile.
    for (std::wstring& app : copy.log_allowed_apps) app = ToProfilePlaceholder(app, profile);

    Json root = Json::MakeObject();
    root["brackmoor_export"] = Json(kExportFormatVersion);
    root["version"] = Json(kExportProgramVersion);
    root["created"] = Json(created);
    root["config"] = ConfigToJson(copy);
    return root.Dump(true) + "\n";
}

bool WriteExportFile(const std::wstring& path, const Config& config, std::wstring& error) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const int64_t created = static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
    return WriteFileAtomic(path, MakeExportText(config, CurrentProfileFolder(), created), error);
}

bool ReadImportFile(const std::wstring& path, std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    bool ok = false;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(file, &size)) {
        if (static_cast<uint64_t>(size.QuadPart) >= kMaxImportReadSize) {
            SetLastError(ERROR_FILE_TOO_LARGE);
        } else {
            std::string data(static_cast<size_t>(size.QuadPart), '\0');
            DWORD read = 0;
            if (data.empty()) {
                ok = true;
            } else if (ReadFile(file, data.data(), static_cast<DWORD>(data.size()), &read, nullptr)) {
                ok = read == data.size();
                if (!ok) SetLastError(ERROR_HANDLE_EOF);
            }
            if (ok) bytes = std::move(data);
        }
    }
    const DWORD lastError = GetLastError();
    CloseHandle(file);
    SetLastError(lastError);
    return ok;
}

ImportLoad LoadImportFile(const std::wstring& path, std::string& bytes, int64_t& fileTime, DWORD& lastError) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        lastError = GetLastError();
        return ImportLoad::CannotRead;
    }
    const uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    if (size > kMaxImportFileSize) return ImportLoad::TooLarge;
    std::string read;
    if (!ReadImportFile(path, read)) {
        lastError = GetLastError();
        return ImportLoad::CannotRead;
    }
    if (read.size() > kMaxImportFileSize) return ImportLoad::TooLarge;
    bytes = std::move(read);
    fileTime = static_cast<int64_t>((static_cast<uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                                    data.ftLastWriteTime.dwLowDateTime);
    return ImportLoad::Ok;
}

bool ReadImportedSettings(std::string_view bytes, const std::wstring& profile, int64_t fileTime,
                          ImportedFile& out, std::wstring& error) {
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        bytes.remove_prefix(3);

    Json root;
    std::string parseError;
    if (!Json::Parse(bytes, root, &parseError)) {
        error = kNotJson + FromUtf8(parseError);
        return false;
    }

    ImportedFile file;
    file.created = fileTime;
    const Json* source = &root;
    if (root.kind == Json::Object && root.Has("brackmoor_export")) {
        const Json& format = root.Get("brackmoor_export");
        if (format.kind != Json::Number || !format.IsInteger() || format.AsInt64() != kExportFormatVersion) {
            error = kUnsupportedVersion;
            return false;
        }
        source = &root.Get("config");
        file.isExport = true;
        const int64_t created = root.Get("created").AsInt64Plain();
        if (created >= 1) file.created = created;
        file.version = root.Get("version").AsWString();
    }

    if (!ConfigFromJson(*source, file.config, &error)) return false;

    Config& config = file.config;
    config.apps.erase(std::remove_if(config.apps.begin(), config.apps.end(), IsTemporary), config.apps.end());
    for (AppEntry& app : config.apps)
        if (!PlaceProfilePath(app.path, profile, error)) return false;
    for (Rule& rule : config.rules)
        if (!PlaceProfilePath(rule.app, profile, error)) return false;
    for (std::wstring& app : config.log_allowed_apps)
        if (!PlaceProfilePath(app, profile, error)) return false;
    UpgradePresets(config);

    out = std::move(file);
    return true;
}

std::wstring TranslateImportError(const std::wstring& message) {
    for (const wchar_t* prefix : {kNotJson, kUnsupportedVersion, kPlaceholderWithoutSeparator,
                                  kPlaceholderWithoutProfile, kPlaceholderClimbsOut}) {
        const std::wstring p = prefix;
        if (message.compare(0, p.size(), p) == 0) return Translate(prefix) + message.substr(p.size());
    }
    return TranslateLibraryError(message);
}

bool RulesEquivalent(const Rule& a, const Rule& b) { return Equivalent(a, MatchOf(a), b, MatchOf(b)); }

Config MergeImportedConfig(const Config& current, const Config& imported, MergeCounts& counts,
                           std::vector<size_t>* addedRules) {
    counts = MergeCounts{};
    if (addedRules) addedRules->clear();
    Config result = current;

    NoCaseIndex paths;
    for (size_t i = 0; i < result.apps.size(); ++i) paths.Add(result.apps[i].path, i);
    for (const AppEntry& app : imported.apps) {
        // The last entry with the path, those added by this merge included.
        AppEntry* match = nullptr;
        const std::vector<size_t>& candidates = paths.Candidates(app.path);
        for (auto it = candidates.rbegin(); it != candidates.rend() && !match; ++it)
            if (EqualsNoCase(result.apps[*it].path, app.path)) match = &result.apps[*it];
        if (!match) {
            paths.Add(app.path, result.apps.size());
            result.apps.push_back(app);
            ++counts.appsAdded;
        } else if (!match->action || app.action) {
            ++counts.appsPresent;
        } else {
            match->action = false;
            ++counts.appsBlocked;
        }
    }

    std::vector<RuleMatch> matches;
    std::unordered_map<std::wstring, std::vector<size_t>> byTraffic;
    NameSet names;
    for (size_t i = 0; i < result.rules.size(); ++i) {
        matches.push_back(MatchOf(result.rules[i]));
        byTraffic[matches.back().key].push_back(i);
        names.Add(result.rules[i].name);
    }
    for (size_t i = 0; i < imported.rules.size(); ++i) {
        const Rule& rule = imported.rules[i];
        RuleMatch match = MatchOf(rule);
        bool present = false;
        if (auto it = byTraffic.find(match.key); it != byTraffic.end())
            for (size_t j : it->second)
                if (Equivalent(result.rules[j], matches[j], rule, match)) present = true;
        if (present) {
            ++counts.rulesPresent;
            continue;
        }
        Rule copy = rule;
        copy.name = FreeName(rule.name, names);
        const size_t at = result.rules.size();
        byTraffic[match.key].push_back(at);
        names.Add(copy.name);
        matches.push_back(std::move(match));
        result.rules.push_back(std::move(copy));
        ++counts.rulesAdded;
        if (addedRules) addedRules->push_back(i);
    }
    return result;
}

Config PrepareImportedConfig(const Config& current, const Config& imported) {
    Config result = imported;
    if (current.enabled) result.enabled = true;
    // Turning a module on grants it what its manifest asks; that is approved
    // on the module's page, never taken from a file.
    for (ModuleEntry& m : result.modules)
        if (m.enabled && !ModuleApprovedHere(current, m)) m.enabled = false;
    UpgradePresets(result);
    return result;
}

ImportPreview BuildImportPreview(const Config& current, const Config& imported) {
    ImportPreview p;
    std::vector<size_t> added;
    const Config merged = MergeImportedConfig(current, imported, p.counts, &added);
    const Config replaced = PrepareImportedConfig(current, imported);

    const AppIndex here(current.apps), inFile(imported.apps);
    for (const AppEntry& app : current.apps)
        if (!inFile.First(app.path)) ++p.removed;
    for (const AppEntry& app : imported.apps) {
        (app.action ? p.allowedInFile : p.blockedInFile) += 1;
        if (!app.action) continue;
        const AppEntry* known = here.First(app.path);
        if (!known) p.gainsByMerge.push_back(&app);
        if (!known || !known->action) p.gainsByReplace.push_back(&app);
    }
    PartitionFirst(p.gainsByMerge, IsOrdinaryUnsignedFile);
    PartitionFirst(p.gainsByReplace, IsOrdinaryUnsignedFile);

    // The added rules are the merge's last ones, under the names it gave them.
    const size_t firstAdded = merged.rules.size() - added.size();
    for (size_t k = firstAdded; k < merged.rules.size(); ++k) {
        const Rule& rule = merged.rules[k];
        if (rule.enabled && rule.action) p.rulesByMerge.push_back(rule);
    }
    // A rule of the file grants nothing new when a rule here already lets the
    // same traffic through for the same users.
    std::vector<RuleMatch> matches(current.rules.size());
    std::unordered_map<std::wstring, std::vector<size_t>> allowing;
    for (size_t i = 0; i < current.rules.size(); ++i) {
        const Rule& r = current.rules[i];
        if (!r.enabled || !r.action) continue;
        matches[i] = MatchOf(r);
        allowing[matches[i].key].push_back(i);
    }
    for (const Rule& rule : imported.rules)
        if (rule.enabled) ++p.activeRulesInFile;
    // What a replace would send, its presets upgraded.
    for (const Rule& rule : replaced.rules) {
        if (!rule.enabled || !rule.action) continue;
        const RuleMatch match = MatchOf(rule);
        bool already = false;
        if (auto it = allowing.find(match.key); it != allowing.end())
            for (size_t j : it->second)
                already = already || (Equivalent(current.rules[j], matches[j], rule, match) &&
                                      EqualsNoCase(current.rules[j].user, rule.user));
        if (!already) p.rulesByReplace.push_back(rule);
    }
    // A rule for every program lets the most through.
    auto anyProgram = [](const Rule& r) { return r.app.empty(); };
    std::stable_partition(p.rulesByMerge.begin(), p.rulesByMerge.end(), anyProgram);
    std::stable_partition(p.rulesByReplace.begin(), p.rulesByReplace.end(), anyProgram);

    p.changes = SwitchChanges(current, replaced);
    for (const ModuleEntry& m : imported.modules)
        if (m.enabled && !ModuleApprovedHere(current, m)) p.needApproval.push_back(m.id);
    return p;
}

std::wstring FormatLocalDateTimeShort(int64_t fileTime) {
    const FILETIME ft{static_cast<DWORD>(static_cast<uint64_t>(fileTime)),
                      static_cast<DWORD>(static_cast<uint64_t>(fileTime) >> 32)};
    SYSTEMTIME utc{};
    SYSTEMTIME local{};
    if (!FileTimeToSystemTime(&ft, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) return L"";
    return Format(L"%04u-%02u-%02u %02u:%02u:%02u", local.wYear, local.wMonth, local.wDay, local.wHour,
                  local.wMinute, local.wSecond)
        .substr(0, 16);
}
