/*
 * Turns a configuration into JSON text and back, and loads or saves that text as a file. Loading
 * parses the text and hands the value to ReadConfig, which builds a fresh Config from the entry,
 * rule and module readers and replaces the caller's object in its last step. Application entries
 * may instead be collected during parsing by AppsReader, whose result ReadConfig then takes over.
 * Saving goes through WriteConfigText, which must produce the same members as ConfigToJson, and
 * the result is measured against the loader's limits before it reaches the disk. Two atomic
 * counters remember earlier sizes as reservation hints.
 */
#include "shared/config.h"

#include <atomic>
#include <cmath>
#include <utility>

#include "shared/netparse.h"
#include "shared/paths.h"
#include "shared/presets.h"
#include "shared/text.h"

namespace {

// The entries of the last configuration an AppsReader read.
std::atomic<size_t> g_lastAppsCount{0};

std::wstring Quoted(const char* key) { return L"'" + FromUtf8(key) + L"'"; }

Json StringArray(const std::vector<std::wstring>& items) {
    Json array = Json::MakeArray();
    for (const std::wstring& s : items) array.PushBack(Json(s));
    return array;
}

bool HasNul(const std::wstring& text) { return text.find(L'\0') != std::wstring::npos; }

// Windows reads a text only up to a NUL, so a value holding one would be
// checked and enforced for its first part while the whole is stored.
std::wstring NulMessage(const char* key) { return Quoted(key) + L" must not contain a NUL character"; }

// "C:b.exe" is relative to the current folder of drive C:, which differs from
// one process to the next: no program can be named that way.
bool IsDriveRelative(const std::wstring& path) {
    // The second character must be a colon, so "service:x" is not caught here. "C:" alone and
    // "C:b.exe" are drive-relative; "C:\b.exe" and "C:/b.exe" are not, and neither is "1:b", since
    // a drive is a letter.
    if (path.size() < 2 || path[1] != L':') return false;
    const bool letter = (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
    return letter &&
           (path.size() == 2 || (path[2] != L'\\' && path[2] != L'/'));
}

// Call it after IsDriveRelative has returned true: that guarantees the two characters quoted here,
// "C:" for "C:b.exe".
std::wstring DriveRelativeMessage(const std::wstring& path) {
    return L"drive-relative path (a backslash must follow \"" + path.substr(0, 2) + L"\")";
}

// An empty list means "any"; one that holds only separators would mean "any"
// too, which its author cannot have meant.
bool NamesNothing(const std::wstring& list) { return !Trim(list).empty() && Split(list, L",; \t").empty(); }

// The readers compare these words exactly, case included, so a changed spelling here would make
// saved files unreadable.
const wchar_t* ActionText(bool allow) { return allow ? L"allow" : L"block"; }

// Inverse of ParseDirection. A value that is neither in nor both is written as "out", so the saved
// word is one that ReadRule accepts.
const wchar_t* DirectionText(int32_t direction) {
    if (direction == kDirectionIn) return L"in";
    if (direction == kDirectionBoth) return L"both";
    return L"out";
}

// Expects the 64 hex digits of a SHA-256 value (32 bytes, two digits each). Upper case is refused,
// so the caller lower-cases the text first.
bool IsLowerHexDigest(const std::wstring& text) {
    if (text.size() != 64) return false;
    for (wchar_t c : text)
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
    return true;
}

// A list of texts, trimmed, empty ones dropped.
bool ReadTextList(const Json& object, const char* key, const wchar_t* elementMessage,
                  std::vector<std::wstring>& out, std::wstring* error) {
    const Json& value = object.Get(key);
    // A missing member shows up as Null too, so both cases succeed and leave the list as the
    // caller passed it.
    if (value.kind == Json::Null) return true;
    if (value.kind != Json::Array) return SetErrorText(error, Quoted(key) + L" must be an array");
    // Items are appended as they are checked, so a failure leaves the earlier ones in the list.
    // ReadConfig can accept that because it drops its whole working copy on failure.
    for (const Json& element : value.elements) {
        if (element.kind != Json::String) return SetErrorText(error, Quoted(key) + L" " + elementMessage);
        std::wstring text = Trim(element.AsWString());
        if (HasNul(text)) return SetErrorText(error, NulMessage(key));
        if (!text.empty()) out.push_back(std::move(text));
    }
    return true;
}

// An action or direction member: absent gives the default, a null counts as
// present and empty, so it fails the vocabulary check.
bool ReadVocabularyMember(const Json& object, const char* key, const wchar_t* absent, std::wstring& text,
                          std::wstring* error) {
    // ReadStringMember leaves the text alone on null, so without this reset an old value could
    // pass for the member's content. A null "action" thus ends up empty and is refused by the
    // caller.
    text.clear();
    if (!ReadStringMember(object, key, text, error)) return false;
    if (!object.Has(key) && absent) text = absent;
    return true;
}

// Fills one entry, which must be freshly made: signer and product keep their old value when
// absent, and digests are appended. The number counts from 1 and identifies the entry in messages
// until its path is known; after that the path does.
bool ReadApp(const Json& element, size_t number, AppEntry& app, std::wstring* error) {
    if (element.kind != Json::Object) return SetErrorText(error, Format(L"application #%zu is not an object", number));
    const Json& path = element.Get("path");
    // A path that is not a string is treated like a missing one, and both end in the "has no path"
    // message.
    app.path = path.kind == Json::String ? Trim(path.AsWString()) : std::wstring();
    if (app.path.empty()) return SetErrorText(error, Format(L"application #%zu has no path", number));
    if (HasNul(app.path)) return SetErrorText(error, Format(L"application #%zu: ", number) + NulMessage("path"));

    std::wstring message;
    const std::wstring prefix = L"application " + app.path + L": ";
    // Captures by reference, so it reports whatever text the member reader has just put into the
    // message. Use it directly after such a reader has failed.
    auto fail = [&]() { return SetErrorText(error, prefix + message); };

    std::wstring action;
    // An entry without an action is an allow entry; a rule, by contrast, must state its action.
    if (!ReadVocabularyMember(element, "action", L"allow", action, &message)) return fail();
    if (action != L"allow" && action != L"block")
        return SetErrorText(error, L"invalid application action: " + action);
    app.action = action == L"allow";
    if (IsDriveRelative(app.path)) return SetErrorText(error, prefix + DriveRelativeMessage(app.path));

    if (!ReadBoolMember(element, "inbound", app.inbound, false, &message)) return fail();
    if (!ReadWholeNumberMember(element, "added", app.added, &message)) return fail();
    if (!ReadStringMember(element, "signer", app.signer, &message)) return fail();
    if (HasNul(app.signer)) return SetErrorText(error, prefix + NulMessage("signer"));
    if (!ReadStringMember(element, "product", app.product, &message)) return fail();
    // The default here is true, which is why the writers store this member even when it is false,
    // unlike until_reboot, whose default of false can be left out.
    if (!ReadBoolMember(element, "trust_updates", app.trust_updates, true, &message)) return fail();
    // An absent value reads as 0, which the writers in turn leave out, so 0 stands for an entry
    // without an expiry time.
    if (!ReadWholeNumberMember(element, "expires", app.expires, &message)) return fail();
    // A negative end lies before 1601: the entry would count as ended at once.
    if (app.expires < 0) return SetErrorText(error, prefix + L"'expires' must not be negative");
    if (!ReadBoolMember(element, "until_reboot", app.until_reboot, false, &message)) return fail();

    const Json& digests = element.Get("sha256");
    if (digests.kind != Json::Null) {
        if (digests.kind != Json::Array) return SetErrorText(error, prefix + L"'sha256' must be an array");
        // The count is checked before the loop, so an overlong list is refused without reading its
        // values.
        if (digests.elements.size() > kMaxSha256PerApp)
            return SetErrorText(error, prefix + L"too many 'sha256' values");
        for (const Json& d : digests.elements) {
            // An element that is not a string becomes empty text and fails the length check below.
            // Upper-case digits are accepted and stored in lower case, so equal digests have equal
            // text.
            std::wstring digest = ToLower(Trim(d.kind == Json::String ? d.AsWString() : std::wstring()));
            if (!IsLowerHexDigest(digest)) return SetErrorText(error, prefix + L"invalid 'sha256' value");
            app.sha256.push_back(std::move(digest));
        }
    }
    return true;
}

// Reads one rule in stages: the name first, because later messages quote it, then the remaining
// members, then their values. The address and port lists are kept as text, and parsing them here
// merely proves that they can be parsed. The rule must be freshly made, since absent text members
// leave its fields untouched.
bool ReadRule(const Json& element, size_t number, Rule& rule, std::wstring* error) {
    if (element.kind != Json::Object) return SetErrorText(error, Format(L"rule #%zu is not an object", number));
    std::wstring message;
    if (!ReadStringMember(element, "name", rule.name, &message))
        return SetErrorText(error, Format(L"rule #%zu: ", number) + message);
    if (HasNul(rule.name)) return SetErrorText(error, Format(L"rule #%zu: ", number) + NulMessage("name"));
    // A nameless rule is named after its position, counted from 1: the third becomes "Rule 3". The
    // name is stored, so it stays with the rule after a save even if the rule is moved.
    if (rule.name.empty()) rule.name = Format(L"Rule %zu", number);
    auto fail = [&]() { return RuleError(error, rule.name, message); };

    std::wstring action, direction;
    int64_t protocol = 0;
    if (!ReadBoolMember(element, "enabled", rule.enabled, true, &message)) return fail();
    // No default is given, so an absent action leaves the text empty; the Has check further down
    // tells that case from a null or misspelt one.
    if (!ReadVocabularyMember(element, "action", nullptr, action, &message)) return fail();
    if (!ReadVocabularyMember(element, "direction", L"out", direction, &message)) return fail();
    if (!ReadWholeNumberMember(element, "protocol", protocol, &message)) return fail();
    if (!ReadStringMember(element, "remote", rule.remote, &message)) return fail();
    if (!ReadStringMember(element, "remote_ports", rule.remote_ports, &message)) return fail();
    if (!ReadStringMember(element, "local_ports", rule.local_ports, &message)) return fail();
    if (!ReadStringMember(element, "app", rule.app, &message)) return fail();
    if (!ReadStringMember(element, "user", rule.user, &message)) return fail();
    // Pairs each key with a pointer to its text so that the message can name the member without
    // copying the texts. This has to come before the SID check, which passes a C string and would
    // look no further than the first NUL.
    for (const auto& [key, text] : {std::pair<const char*, const std::wstring*>{"remote", &rule.remote},
                                    {"remote_ports", &rule.remote_ports},
                                    {"local_ports", &rule.local_ports},
                                    {"app", &rule.app},
                                    {"user", &rule.user}})
        if (HasNul(*text)) return RuleError(error, rule.name, NulMessage(key));
    if (!rule.app.empty() && IsDriveRelative(rule.app))
        return RuleError(error, rule.name, L"'app' is a " + DriveRelativeMessage(rule.app));

    // The SID is converted just to see whether Windows accepts it; the rule keeps the text. The
    // function allocates the binary form, which the caller must release with LocalFree; a failed
    // call leaves nothing to release.
    if (!rule.user.empty()) {
        PSID sid = nullptr;
        if (!ConvertStringSidToSidW(rule.user.c_str(), &sid))
            return RuleError(error, rule.name, L"invalid user SID: " + rule.user);
        LocalFree(sid);
    }
    // Separates a missing action from a wrong one: without the member the message says it is
    // missing, while a null gets past this line and is reported as invalid by the next.
    if (!element.Has("action")) return RuleError(error, rule.name, L"missing action (allow or block)");
    if (action != L"allow" && action != L"block") return RuleError(error, rule.name, L"invalid rule action: " + action);
    rule.action = action == L"allow";
    // Must run before ParseDirection, which turns unknown words into "out"; a misspelt "inn" would
    // otherwise become an outbound rule without an error.
    if (direction != L"out" && direction != L"in" && direction != L"both")
        return RuleError(error, rule.name, L"invalid rule direction: " + direction);
    rule.direction = ParseDirection(ToUtf8(direction));
    // The range is tested on the 64-bit value, before narrowing. After the cast, 4294967302 would
    // have become 6 and passed as a valid protocol.
    if (protocol < 0 || protocol > 255) return RuleError(error, rule.name, L"invalid protocol number");
    rule.protocol = static_cast<int32_t>(protocol);

    // Scratch results that are dropped at the end. Both port lists can share one vector because
    // just the success of the parse matters.
    std::vector<AddressEntry> addresses;
    std::vector<PortRange> ports;
    if (!ParseAddressList(rule.remote, addresses, &message)) return fail();
    if (!ParsePortList(rule.remote_ports, ports, &message)) return fail();
    if (!ParsePortList(rule.local_ports, ports, &message)) return fail();
    // Checked after parsing, so a malformed list gets the parser's own message and this one is
    // left for lists such as "," that parse but contain no item.
    if (NamesNothing(rule.remote))
        return RuleError(error, rule.name, L"'remote' holds only separators; leave it empty to mean any address");
    if (NamesNothing(rule.remote_ports))
        return RuleError(error, rule.name, L"'remote_ports' holds only separators; leave it empty to mean any port");
    if (NamesNothing(rule.local_ports))
        return RuleError(error, rule.name, L"'local_ports' holds only separators; leave it empty to mean any port");
    return true;
}

// Reads the members in a chain that stops at the first failure, so the message belongs to that
// member. The id is required and serves as the module's key: ReadConfig refuses a second module
// with the same one.
bool ReadModule(const Json& element, size_t number, ModuleEntry& module, std::wstring* error) {
    if (element.kind != Json::Object) return SetErrorText(error, Format(L"module #%zu is not an object", number));
    std::wstring message;
    if (!ReadStringMember(element, "id", module.id, &message) ||
        !ReadBoolMember(element, "enabled", module.enabled, false, &message) ||
        !ReadStringMember(element, "version", module.version, &message) ||
        !ReadStringMember(element, "grant", module.grant, &message) ||
        !ReadWholeNumberMember(element, "approved", module.approved, &message))
        return SetErrorText(error, Format(L"module #%zu: ", number) + message);
    if (module.id.empty()) return SetErrorText(error, Format(L"module #%zu has no id", number));
    if (HasNul(module.id)) return SetErrorText(error, Format(L"module #%zu: ", number) + NulMessage("id"));
    return true;
}

// `values`: how many the written form holds; `fileBytes`: the size of its file.
bool FitsFile(size_t values, size_t fileBytes, std::wstring* error) {
    // The two limits differ at the boundary: exactly kMaxJsonValues values still fit, but a file
    // of exactly kMaxConfigFileSize bytes does not, matching the comparison in LoadConfigFile.
    // Change them together, or a file could be saved that cannot be loaded.
    if (values > kMaxJsonValues)
        return SetErrorText(error, Format(L"configuration too large: it would be saved as %zu JSON values, "
                                          L"more than the %zu that can be read back",
                                          values, kMaxJsonValues));
    if (fileBytes >= kMaxConfigFileSize)
        return SetErrorText(error, Format(L"configuration too large: its file would be %zu bytes, "
                                          L"and one of 64 MiB or more cannot be read back",
                                          fileBytes));
    return true;
}

}  // namespace

// Builds the configuration used when nothing has been read: one blocklist and the built-in preset
// rules, each switched on or off by its own default. ReadConfig also starts from this and
// therefore has to clear these parts.
Config::Config() {
    blocklists.push_back(L"drop");
    presets_version = kPresetsVersion;
    for (const PresetRule& p : BuiltinPresets()) {
        rules.push_back(p.rule);
        rules.back().enabled = p.defaultOn;
    }
}

// Returns false so that a failing reader can store its message and leave in one statement. A null
// error pointer is allowed and drops the message.
bool SetErrorText(std::wstring* error, const std::wstring& message) {
    if (error) *error = message;
    return false;
}

bool RuleError(std::wstring* error, const std::wstring& ruleName, const std::wstring& message) {
    return SetErrorText(error, L"rule '" + ruleName + L"': " + message);
}

// An absent or null member gives the caller's default, while another type, such as 1 or "true", is
// an error and leaves the value unchanged.
bool ReadBoolMember(const Json& object, const char* key, bool& value, bool def, std::wstring* error) {
    const Json& member = object.Get(key);
    if (member.kind == Json::Null) {
        value = def;
        return true;
    }
    if (member.kind != Json::Bool) return SetErrorText(error, Quoted(key) + L" must be true or false");
    value = member.boolValue;
    return true;
}

bool ReadStringMember(const Json& object, const char* key, std::wstring& value, std::wstring* error) {
    const Json& member = object.Get(key);
    // Unlike the bool and number readers, this one keeps the old value when the member is absent
    // or null. Callers must pass a fresh or cleared text if they want that case to read as empty.
    if (member.kind == Json::Null) return true;
    if (member.kind != Json::String) return SetErrorText(error, Quoted(key) + L" must be a string");
    value = Trim(member.AsWString());
    return true;
}

// An absent or null member reads as 0, so a caller cannot tell it from a written 0 without asking
// Has.
bool ReadWholeNumberMember(const Json& object, const char* key, int64_t& value, std::wstring* error) {
    const Json& member = object.Get(key);
    if (member.kind == Json::Null) {
        value = 0;
        return true;
    }
    if (member.kind != Json::Number || !member.IsInteger())
        return SetErrorText(error, Quoted(key) + L" must be a whole number");
    // The stored integer is preferred because a double is exact just up to 2^53, about 9.0e15,
    // while present-day FILETIME values lie above 1.3e17 and would lose their last digits.
    value = member.hasInt ? member.intValue : static_cast<int64_t>(member.doubleValue);
    return true;
}

// Falls back to out for unknown text and reports nothing, so text from outside must be checked
// first, as ReadRule does.
int32_t ParseDirection(const std::string& utf8) {
    if (utf8 == "in") return kDirectionIn;
    if (utf8 == "both") return kDirectionBoth;
    return kDirectionOut;
}

// Builds the value tree form of the configuration. WriteConfigText writes the same members under
// the same conditions; a member added to one belongs in the other, and in ReadConfig, or it is
// lost on the way through a file.
Json ConfigToJson(const Config& config) {
    Json root = Json::MakeObject();
    root["version"] = Json(1);
    root["enabled"] = Json(config.enabled);
    root["allow_loopback"] = Json(config.allow_loopback);
    root["boot_time_filter"] = Json(config.boot_time_filter);
    root["notifications"] = Json(config.notifications);
    root["notify_system"] = Json(config.notify_system);
    root["log_allowed"] = Json(config.log_allowed);
    root["log_allowed_apps"] = StringArray(config.log_allowed_apps);
    root["blocklists"] = StringArray(config.blocklists);
    root["blocklists_auto_update"] = Json(config.blocklists_auto_update);
    root["updates_auto_check"] = Json(config.updates_auto_check);
    root["custom_blocklist"] = Json(config.custom_blocklist);
    root["presets_version"] = Json(static_cast<int>(config.presets_version));

    Json apps = Json::MakeArray();
    for (const AppEntry& a : config.apps) {
        Json o = Json::MakeObject();
        o["path"] = Json(a.path);
        o["action"] = Json(ActionText(a.action));
        o["inbound"] = Json(a.inbound);
        o["added"] = Json(static_cast<int64_t>(a.added));
        o["signer"] = Json(a.signer);
        o["product"] = Json(a.product);
        // Optional members are left out at the value the reader assumes for their absence (0,
        // false, an empty list), so omitting them does not change what is read back.
        if (a.expires != 0) o["expires"] = Json(static_cast<int64_t>(a.expires));
        if (a.until_reboot) o["until_reboot"] = Json(true);
        o["trust_updates"] = Json(a.trust_updates);
        if (!a.sha256.empty()) o["sha256"] = StringArray(a.sha256);
        apps.PushBack(std::move(o));
    }
    root["apps"] = std::move(apps);

    Json rules = Json::MakeArray();
    for (const Rule& r : config.rules) {
        Json o = Json::MakeObject();
        o["name"] = Json(r.name);
        o["enabled"] = Json(r.enabled);
        o["action"] = Json(ActionText(r.action));
        o["direction"] = Json(DirectionText(r.direction));
        o["protocol"] = Json(static_cast<int>(r.protocol));
        o["remote"] = Json(r.remote);
        o["remote_ports"] = Json(r.remote_ports);
        o["local_ports"] = Json(r.local_ports);
        o["app"] = Json(r.app);
        if (!r.user.empty()) o["user"] = Json(r.user);
        rules.PushBack(std::move(o));
    }
    root["rules"] = std::move(rules);

    // A configuration without modules has no "modules" member at all, and ReadConfig takes its
    // absence as an empty list.
    if (!config.modules.empty()) {
        Json modules = Json::MakeArray();
        for (const ModuleEntry& m : config.modules) {
            Json o = Json::MakeObject();
            o["id"] = Json(m.id);
            o["enabled"] = Json(m.enabled);
            o["version"] = Json(m.version);
            o["grant"] = Json(m.grant);
            o["approved"] = Json(static_cast<int64_t>(m.approved));
            modules.PushBack(std::move(o));
        }
        root["modules"] = std::move(modules);
    }
    return root;
}

namespace {

// Shared core of the public readers. With checkFits the result must also be small enough to be
// saved and loaded again; with a reader in taken, the entries come from there. On failure the
// target is unchanged, but taken may already have been emptied, so a second attempt needs a new
// parse.
bool ReadConfig(const Json& json, Config& target, std::wstring* error, bool checkFits, AppsReader* taken) {
    if (json.kind != Json::Object) return SetErrorText(error, L"configuration is not a JSON object");

    // Everything is read into a fresh value that starts from the reader's
    // defaults, so a failure anywhere leaves the target as it was.
    Config c;
    // The constructor has put in the default blocklist and the preset rules. Without these resets
    // the list ids of a file would be added to the default one, and a file without "rules" would
    // come back with the presets.
    c.blocklists.clear();
    c.rules.clear();
    c.presets_version = 0;

    if (!ReadBoolMember(json, "enabled", c.enabled, true, error) ||
        !ReadBoolMember(json, "allow_loopback", c.allow_loopback, true, error) ||
        !ReadBoolMember(json, "boot_time_filter", c.boot_time_filter, true, error) ||
        !ReadBoolMember(json, "notifications", c.notifications, true, error) ||
        !ReadBoolMember(json, "notify_system", c.notify_system, true, error) ||
        !ReadBoolMember(json, "log_allowed", c.log_allowed, false, error))
        return false;
    if (!ReadTextList(json, "log_allowed_apps", L"must contain paths", c.log_allowed_apps, error)) return false;
    if (!ReadTextList(json, "blocklists", L"must contain list ids", c.blocklists, error)) return false;
    if (!ReadBoolMember(json, "blocklists_auto_update", c.blocklists_auto_update, true, error) ||
        !ReadBoolMember(json, "updates_auto_check", c.updates_auto_check, true, error))
        return false;

    if (!ReadStringMember(json, "custom_blocklist", c.custom_blocklist, error)) return false;
    {
        // Parsed to reject bad entries now; the configuration keeps the text. The parser's message
        // goes into a separate variable so that it can be prefixed with what it refers to.
        std::vector<AddressEntry> entries;
        std::wstring message;
        if (!ParseAddressList(c.custom_blocklist, entries, &message))
            return SetErrorText(error, L"your own malicious networks: " + message);
    }

    int64_t generation = 0;
    if (!ReadWholeNumberMember(json, "presets_version", generation, error)) return false;
    // Keeps the low 32 bits instead of refusing a large number: 4294967297 is read as 1.
    c.presets_version = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(generation)));

    const Json& apps = json.Get("apps");
    if (apps.kind != Json::Null) {
        if (apps.kind != Json::Array) return SetErrorText(error, L"'apps' must be an array");
        // The reader's failure is reported here rather than during parsing, so an error in an
        // earlier member such as "enabled" comes first, just as when the entries are read from the
        // value.
        if (taken && taken->Seen()) {
            // Read while the text was parsed; the value holds none of them.
            if (taken->Failed()) return SetErrorText(error, taken->Error());
            c.apps = taken->TakeApps();
        } else {
            // Made at its size once: thousands of entries are not moved from
            // block to doubled block.
            c.apps.reserve(apps.elements.size());
            // Entries are numbered from 1 in messages, in step with AppsReader::Take, so both ways
            // of reading give the same text for the same mistake.
            for (size_t i = 0; i < apps.elements.size(); ++i) {
                AppEntry app;
                if (!ReadApp(apps.elements[i], i + 1, app, error)) return false;
                c.apps.push_back(std::move(app));
            }
        }
    }

    const Json& rules = json.Get("rules");
    if (rules.kind != Json::Null) {
        if (rules.kind != Json::Array) return SetErrorText(error, L"'rules' must be an array");
        c.rules.reserve(rules.elements.size());
        for (size_t i = 0; i < rules.elements.size(); ++i) {
            Rule rule;
            if (!ReadRule(rules.elements[i], i + 1, rule, error)) return false;
            c.rules.push_back(std::move(rule));
        }
    }

    const Json& modules = json.Get("modules");
    if (modules.kind != Json::Null) {
        if (modules.kind != Json::Array) return SetErrorText(error, L"'modules' must be an array");
        // Checked before reading, which also bounds the search for duplicates below, where each
        // module is compared with those already accepted.
        if (modules.elements.size() > kMaxModules) return SetErrorText(error, L"too many modules");
        for (size_t i = 0; i < modules.elements.size(); ++i) {
            ModuleEntry module;
            if (!ReadModule(modules.elements[i], i + 1, module, error)) return false;
            // Ids are compared without regard to case, so "Abc" and "abc" count as the same module
            // and the whole configuration is refused.
            for (const ModuleEntry& seen : c.modules)
                if (EqualsNoCase(seen.id, module.id))
                    return SetErrorText(error, L"module listed twice: " + module.id);
            c.modules.push_back(std::move(module));
        }
    }

    // What is read here is saved as its written form, which can be larger
    // (every member written, texts re-encoded): it must still read back.
    if (checkFits && !ConfigFitsFile(c, error)) return false;
    // The one place where the target changes, reached after the last check has passed.
    target = std::move(c);
    return true;
}

}  // namespace

// The variant for configurations that will be saved. Its size check writes out the complete text
// once and discards it, which is the cost the unsized variants avoid.
bool ConfigFromJson(const Json& json, Config& target, std::wstring* error) {
    return ReadConfig(json, target, error, true, nullptr);
}

// Skips the size check, so success here does not mean that the configuration can be saved;
// ConfigFileText still checks that when the text is made.
bool ConfigFromJsonUnsized(const Json& json, Config& target, std::wstring* error) {
    return ReadConfig(json, target, error, false, nullptr);
}

// Pass the reader that was attached while this same JSON was parsed. If it met no matching array,
// the entries are read from the value as usual.
bool ConfigFromJsonUnsized(const Json& json, Config& target, std::wstring* error, AppsReader* apps) {
    return ReadConfig(json, target, error, false, apps);
}

// The base class needs the complete path when it is constructed, so the lambda extends the
// parameter first: {"a"} becomes {"a", "apps"}, and an empty path becomes {"apps"}, the top-level
// member.
AppsReader::AppsReader(std::vector<std::string> path) : JsonElementSink([&] {
    path.push_back("apps");
    return std::move(path);
}()) {}

// Starts over for an array, dropping earlier entries and any earlier error, so results of two
// arrays do not mix. The array counts as seen when the number of names equals the full path
// length. The reservation adds a sixteenth and 16: after 1600 entries there is room for 1716.
void AppsReader::Restart(size_t names) {
    seen_ = names == path.size();
    failed_ = false;
    error_.clear();
    apps_.clear();
    // Room for as many entries as the last configuration read had, and a
    // few more: thousands of entries are not moved from block to doubled
    // block.
    if (seen_) apps_.reserve(g_lastAppsCount.load(std::memory_order_relaxed) / 16 * 17 + 16);
}

std::vector<AppEntry> AppsReader::TakeApps() {
    // The count is taken before the move, which gives the entries away. Relaxed order is enough
    // because the number is a hint for the next reservation: a stale one costs some memory or a
    // reallocation, not correctness.
    g_lastAppsCount.store(apps_.size(), std::memory_order_relaxed);
    return std::move(apps_);
}

// Receives one element at a time with an index from 0. It cannot return a failure, so the first
// one is remembered, the entries so far are dropped and later elements are ignored until Restart;
// ReadConfig picks the error up afterwards.
void AppsReader::Take(Json& element, size_t index) {
    if (failed_) return;
    AppEntry app;
    if (!ReadApp(element, index + 1, app, &error_)) {
        failed_ = true;
        apps_.clear();
        return;
    }
    apps_.push_back(std::move(app));
}

// Measures by writing the complete text and discarding it. A caller that needs the text anyway
// should call ConfigFileText and avoid doing the work twice.
bool ConfigFitsFile(const Config& config, std::wstring* error) {
    std::string text;
    return ConfigFileText(config, text, error);
}

bool LoadConfigFile(const std::wstring& path, Config& target, std::wstring& error) {
    std::string text;
    // Sharing is limited to reading, so no other process can open the file for writing while it is
    // read here, and the open fails if one already has it open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = L"cannot read " + path + L": " + ErrorText(GetLastError());
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size)) {
        // The message is built before CloseHandle, since a later Windows call may replace the last
        // error code.
        error = L"cannot read " + path + L": " + ErrorText(GetLastError());
        CloseHandle(file);
        return false;
    }
    // Checked before the buffer is made, so a huge file costs no memory. The limit also keeps the
    // byte counts passed to ReadFile within a DWORD.
    if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) >= kMaxConfigFileSize) {
        CloseHandle(file);
        error = L"cannot read " + path + L": the file is 64 MiB or larger";
        return false;
    }
    text.resize(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    // ReadFile may deliver less than requested, so the loop continues from where the last call
    // stopped. For an empty file it does not run, and the parser gets empty text.
    while (done < text.size()) {
        DWORD got = 0;
        if (!ReadFile(file, text.data() + done, static_cast<DWORD>(text.size() - done), &got, nullptr)) {
            error = L"cannot read " + path + L": " + ErrorText(GetLastError());
            CloseHandle(file);
            return false;
        }
        if (got == 0) break;  // the file shrank while being read
        done += got;
    }
    // Cuts off the part that was not filled; otherwise a file that shrank would leave zero bytes
    // after the JSON text.
    text.resize(done);
    CloseHandle(file);

    // Removes a UTF-8 byte order mark, which some editors put in front of the text. The length is
    // tested first so that shorter files are not read past their end.
    if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
        text.erase(0, 3);
    Json json;
    std::string parseError;
    if (!Json::Parse(text, json, &parseError)) {
        error = L"invalid JSON in " + path + L": " + FromUtf8(parseError);
        return false;
    }
    // Uses the variant with the size check, so a loaded configuration can also be saved again
    // without changes.
    return ConfigFromJson(json, target, &error);
}

namespace {

void WriteTextList(JsonWriter& w, const std::vector<std::wstring>& items) {
    w.BeginArray();
    for (const std::wstring& item : items) w.String(item);
    w.EndArray();
}

// The text ConfigToJson's value dumps to, written straight from the
// configuration: a configuration of thousands of entries is not built as a
// tree of values first. Gives the number of values written.
size_t WriteConfigText(const Config& config, std::string& text) {
    // Room for the text as large as the last one, and a little more: made
    // once, not grown by doubling (each step a fresh block, copied).
    static std::atomic<size_t> lastSize{0};
    // The caller's string may hold old text, so it is emptied before the room is reserved and the
    // writer starts.
    text.clear();
    // Dividing first keeps the product from overflowing. After a text of 1,600,000 bytes the room
    // is 1,704,096; on the first call it is 4096.
    text.reserve(lastSize.load(std::memory_order_relaxed) / 16 * 17 + 4096);
    JsonWriter w(text, true);
    w.BeginObject();
    w.Key("version");
    w.Int(1);
    w.Key("enabled");
    w.Bool(config.enabled);
    w.Key("allow_loopback");
    w.Bool(config.allow_loopback);
    w.Key("boot_time_filter");
    w.Bool(config.boot_time_filter);
    w.Key("notifications");
    w.Bool(config.notifications);
    w.Key("notify_system");
    w.Bool(config.notify_system);
    w.Key("log_allowed");
    w.Bool(config.log_allowed);
    w.Key("log_allowed_apps");
    WriteTextList(w, config.log_allowed_apps);
    w.Key("blocklists");
    WriteTextList(w, config.blocklists);
    w.Key("blocklists_auto_update");
    w.Bool(config.blocklists_auto_update);
    w.Key("updates_auto_check");
    w.Bool(config.updates_auto_check);
    w.Key("custom_blocklist");
    w.String(config.custom_blocklist);
    w.Key("presets_version");
    w.Int(static_cast<int>(config.presets_version));

    w.Key("apps");
    w.BeginArray();
    // The conditions for optional members below must stay equal to those in ConfigToJson, or the
    // two forms of one configuration would differ.
    for (const AppEntry& a : config.apps) {
        w.BeginObject();
        w.Key("path");
        w.String(a.path);
        w.Key("action");
        w.String(ActionText(a.action));
        w.Key("inbound");
        w.Bool(a.inbound);
        w.Key("added");
        w.Int(a.added);
        w.Key("signer");
        w.String(a.signer);
        w.Key("product");
        w.String(a.product);
        if (a.expires != 0) {
            w.Key("expires");
            w.Int(a.expires);
        }
        if (a.until_reboot) {
            w.Key("until_reboot");
            w.Bool(true);
        }
        w.Key("trust_updates");
        w.Bool(a.trust_updates);
        if (!a.sha256.empty()) {
            w.Key("sha256");
            WriteTextList(w, a.sha256);
        }
        w.EndObject();
    }
    w.EndArray();

    w.Key("rules");
    w.BeginArray();
    for (const Rule& r : config.rules) {
        w.BeginObject();
        w.Key("name");
        w.String(r.name);
        w.Key("enabled");
        w.Bool(r.enabled);
        w.Key("action");
        w.String(ActionText(r.action));
        w.Key("direction");
        w.String(DirectionText(r.direction));
        w.Key("protocol");
        w.Int(static_cast<int>(r.protocol));
        w.Key("remote");
        w.String(r.remote);
        w.Key("remote_ports");
        w.String(r.remote_ports);
        w.Key("local_ports");
        w.String(r.local_ports);
        w.Key("app");
        w.String(r.app);
        if (!r.user.empty()) {
            w.Key("user");
            w.String(r.user);
        }
        w.EndObject();
    }
    w.EndArray();

    // Left out when empty, as in ConfigToJson; an empty array here would also change the number of
    // values counted.
    if (!config.modules.empty()) {
        w.Key("modules");
        w.BeginArray();
        for (const ModuleEntry& m : config.modules) {
            w.BeginObject();
            w.Key("id");
            w.String(m.id);
            w.Key("enabled");
            w.Bool(m.enabled);
            w.Key("version");
            w.String(m.version);
            w.Key("grant");
            w.String(m.grant);
            w.Key("approved");
            w.Int(m.approved);
            w.EndObject();
        }
        w.EndArray();
    }
    w.EndObject();
    w.Finish();
    // The closing newline is part of the file, so it is added before the size is recorded and
    // before the caller measures the text.
    text += '\n';
    lastSize.store(text.size(), std::memory_order_relaxed);
    return w.Values();
}

}  // namespace

// The text is filled in even when the result is false, because the check needs its final size. Use
// it only after success.
bool ConfigFileText(const Config& config, std::string& text, std::wstring* error) {
    const size_t values = WriteConfigText(config, text);
    return FitsFile(values, text.size(), error);
}

bool SaveConfigFile(const std::wstring& path, const Config& config, std::wstring& error) {
    std::string text;
    std::wstring message;
    // The limits are checked before anything is written, so a configuration that is too large
    // leaves the existing file as it was.
    if (!ConfigFileText(config, text, &message)) {
        error = message;
        return false;
    }
    return WriteFileAtomic(path, text, error);
}
