// The firewall configuration: the records, the default configuration, the
// JSON form of config.json and the "get_config"/"set_config" messages, and
// reading and writing the file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win.h"
#include "shared/json.h"

// One application entry: a program, service or package, allowed or blocked.
struct AppEntry {
    std::wstring path;       // application path (shared/appspec.h)
    bool action = true;      // allow (true) or block (false)
    bool inbound = false;    // also covers incoming connections
    int64_t added = 0;       // FILETIME
    std::wstring signer;     // publisher when the entry was made
    std::wstring product;    // product name when the entry was made
    int64_t expires = 0;     // FILETIME end of a temporary permission; 0 none
    bool until_reboot = false;
    bool trust_updates = true;           // a newer version by the same publisher takes over
    std::vector<std::wstring> sha256;    // 64 lower-case hex digits each

    bool operator==(const AppEntry&) const = default;
};

enum : int32_t { kDirectionOut = 0, kDirectionIn = 1, kDirectionBoth = 2 };

// One rule. A default-built rule is an enabled outbound allow for any protocol.
struct Rule {
    std::wstring name;
    bool enabled = true;
    bool action = true;      // allow (true) or block (false)
    int32_t direction = kDirectionOut;
    int32_t protocol = 0;    // IP protocol number, 0 for any
    std::wstring remote;         // address list; may hold "$dns"
    std::wstring remote_ports;   // port list; ICMP codes for protocols 1 and 58
    std::wstring local_ports;    // port list; ICMP types for protocols 1 and 58
    std::wstring app;            // application path; empty for any
    std::wstring user;           // string SID; empty for any

    bool operator==(const Rule&) const = default;
};

// One module the user approved.
struct ModuleEntry {
    std::wstring id;         // unique, compared ignoring case
    bool enabled = false;
    std::wstring version;    // the approved version
    std::wstring grant;      // grant text of the approved permissions and network use
    int64_t approved = 0;    // FILETIME

    bool operator==(const ModuleEntry&) const = default;
};

constexpr size_t kMaxModules = 64;
constexpr size_t kMaxSha256PerApp = 4096;
// A config.json of this size or more is refused unread.
constexpr uint64_t kMaxConfigFileSize = 64ull * 1024 * 1024;

struct Config {
    bool enabled = true;             // protection on
    bool allow_loopback = true;
    bool boot_time_filter = true;
    bool notifications = true;       // the user interface asks about blocked programs
    bool notify_system = true;       // also about Windows components
    bool log_allowed = false;
    std::vector<std::wstring> log_allowed_apps;  // empty: all programs
    std::vector<std::wstring> blocklists;        // ids of the public lists switched on
    bool blocklists_auto_update = true;
    std::wstring custom_blocklist;               // the user's own malicious networks
    bool updates_auto_check = true;
    int32_t presets_version = 0;                 // generation of the predefined rules reached
    std::vector<AppEntry> apps;
    std::vector<Rule> rules;
    std::vector<ModuleEntry> modules;

    // The default configuration: the predefined rules with their default-on
    // flags, the "drop" blocklist and the current generation.
    Config();

    bool operator==(const Config&) const = default;
};

Json ConfigToJson(const Config& config);
// Strict reading with validation. On failure the target is untouched and the
// message goes to `error` when given.
bool ConfigFromJson(const Json& json, Config& target, std::wstring* error = nullptr);
// The same reading and checks of every member, without the check that the
// configuration's written form reads back: for a caller that makes that
// check on the text it is about to write (ConfigFileText), so a large
// configuration is not written out twice.
bool ConfigFromJsonUnsized(const Json& json, Config& target, std::wstring* error = nullptr);

// The entries of a configuration's "apps", read into their records while
// the text that holds the configuration is parsed (as Json::Parse's sink;
// `path` names the configuration's member from the top, empty for a
// configuration that is the whole text): a configuration of thousands of
// entries is not held as JSON values as well. The same reading and checks
// as ConfigFromJson's; the configuration read is then given to
// ConfigFromJsonUnsized with this reader, which takes the entries from it.
class AppsReader : public JsonElementSink {
public:
    explicit AppsReader(std::vector<std::string> path);
    void Restart(size_t names) override;
    void Take(Json& element, size_t index) override;

    // Whether the text's configuration had an "apps" member, read here.
    bool Seen() const { return seen_; }
    // The first entry that failed, with its reason; the entries.
    bool Failed() const { return failed_; }
    const std::wstring& Error() const { return error_; }
    std::vector<AppEntry> TakeApps();

private:
    bool seen_ = false;
    bool failed_ = false;
    std::wstring error_;
    std::vector<AppEntry> apps_;
};
bool ConfigFromJsonUnsized(const Json& json, Config& target, std::wstring* error, AppsReader* apps);

// Whether the file SaveConfigFile would write for `config` can be read back:
// below 64 MiB and within the reader's value limit. ConfigFromJson and
// SaveConfigFile both refuse a configuration that fails this, so one that
// could not be loaded again is never applied or written.
bool ConfigFitsFile(const Config& config, std::wstring* error);

bool LoadConfigFile(const std::wstring& path, Config& target, std::wstring& error);
// The text SaveConfigFile writes for `config`; false, with the reason, when
// it could not be read back (as ConfigFitsFile tells).
bool ConfigFileText(const Config& config, std::string& text, std::wstring* error);
// The pretty JSON text and one line feed, written atomically; refused, with
// nothing written, when it could not be read back.
bool SaveConfigFile(const std::wstring& path, const Config& config, std::wstring& error);

// "in" is 1, "both" is 2, everything else 0 (out).
int32_t ParseDirection(const std::string& utf8);

// Member readers of the strict reader. A missing key or a null leaves the
// default in place (a whole number then becomes 0); a member of another kind
// fails with a message naming the key.
bool ReadBoolMember(const Json& object, const char* key, bool& value, bool def, std::wstring* error);
bool ReadStringMember(const Json& object, const char* key, std::wstring& value, std::wstring* error);
bool ReadWholeNumberMember(const Json& object, const char* key, int64_t& value, std::wstring* error);

// Copies the message into `error` when there is one; always false.
bool SetErrorText(std::wstring* error, const std::wstring& message);
// The same with "rule '<name>': " in front.
bool RuleError(std::wstring* error, const std::wstring& ruleName, const std::wstring& message);
