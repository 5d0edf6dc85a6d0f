/*
 * Checks how a configuration is written as JSON and read back, down to the exact error texts. A
 * JSON text reaches the reader by two routes: ParseOrDie builds the whole value and hands it to
 * ConfigFromJson, while ReadAsRequest wraps the text in a request and lets an AppsReader take the
 * application entries during parsing. The larger tests run the same input through both routes and
 * demand the same configuration or the same message. Sentinel supplies a target that already holds
 * data, so a refused reading that changed part of it would show up in the comparison. The expected
 * values come from tables of literal texts, so a change to a message, a default or the key order
 * has to be made here as well.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/machine/machine.h"
#include "platform/testing/machine_fixture.h"
#include "shared/config.h"
#include "shared/json.h"
#include "shared/presets.h"
#include "shared/text.h"

namespace {

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value and so can't
// be used in a function that returns one. A text that doesn't parse is therefore reported, with
// the parser's error, and the calling test still goes on with the Json it gets.
Json ParseOrDie(const std::string& text) {
    Json json;
    std::string error;
    EXPECT_TRUE(Json::Parse(text, json, &error)) << error << " in " << text;
    return json;
}

// A configuration unlike both the default and the reader's defaults, to see
// that a refused reading leaves it alone.
Config Sentinel() {
    Config c;
    // The default configuration and the reader's defaults both give enabled as true, an empty
    // custom_blocklist and no applications. Each of the three values set here differs from both,
    // so overwriting a single one of them is enough to fail a comparison with an untouched copy.
    c.enabled = false;
    c.custom_blocklist = L"203.0.113.0/24";
    AppEntry app;
    app.path = L"C:\\Keep\\me.exe";
    c.apps.push_back(app);
    return c;
}

// Joins n copies with commas and puts none at either end, so the result fits between brackets as a
// JSON array: "{}" three times gives {},{},{}. An n of 0 gives an empty string.
std::string Repeat(const std::string& item, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "," : "") + item;
    return out;
}

// The configuration as a set_config request carries it: its entries read
// while the request's text is parsed.
bool ReadAsRequest(const std::string& json, Config& target, std::wstring* error) {
    // The list names the member of the request that holds the configuration. The same object has
    // to be passed to the parse and then to the conversion below, in that order, because the parse
    // is what fills it with the entries that the conversion takes over.
    AppsReader apps({"config"});
    Json request;
    std::string parseError;
    // The text is spliced in as it stands, so it must be one complete JSON value, though it need
    // not be an object: the failure table also sends an array and a string through here.
    EXPECT_TRUE(Json::Parse(R"({"cmd":"set_config","config":)" + json + "}", request, &parseError, &apps))
        << parseError << " in " << json;
    return ConfigFromJsonUnsized(request.Get("config"), target, error, &apps);
}

class ConfigJson : public winsim::MachineTest {};

// Pins what a Config holds before anything is read into it. These are not the values the reader
// uses for absent members: there the blocklists and rules come out empty and presets_version is 0.
TEST_F(ConfigJson, DefaultConfigurationHoldsThePredefinedRulesWithTheirSwitches) {
    Config c;
    EXPECT_TRUE(c.enabled && c.allow_loopback && c.boot_time_filter && c.notifications && c.notify_system);
    EXPECT_FALSE(c.log_allowed);
    EXPECT_TRUE(c.log_allowed_apps.empty());
    EXPECT_EQ(c.blocklists, std::vector<std::wstring>{L"drop"});
    EXPECT_TRUE(c.blocklists_auto_update && c.updates_auto_check);
    EXPECT_EQ(c.presets_version, 9);
    EXPECT_TRUE(c.apps.empty() && c.modules.empty() && c.custom_blocklist.empty());

    const std::vector<PresetRule> presets = BuiltinPresets();
    // An ASSERT, because the loop below indexes c.rules up to 14 and must not run on a shorter
    // list.
    ASSERT_EQ(c.rules.size(), 15u);
    // One switch for each predefined rule, in the order BuiltinPresets returns them. Adding,
    // removing or moving a preset means changing this table and the count of 15 in step.
    const bool on[15] = {true, true, true, true, true, false, false, false, true, true, false, true, false, false, false};
    for (size_t i = 0; i < 15; ++i) {
        EXPECT_EQ(c.rules[i].name, presets[i].rule.name);
        EXPECT_EQ(c.rules[i].enabled, on[i]) << winsim::Narrow(c.rules[i].name);
        Rule stored = presets[i].rule;
        // The switch from the table replaces the preset's own before the whole rules are compared.
        // The last check thus covers the remaining members of the rule, and a preset whose own
        // flag differs from the stored one is no failure.
        stored.enabled = on[i];
        EXPECT_EQ(c.rules[i], stored);
    }

    // A bare Rule is an enabled allow rule with direction 0, which is out, and protocol 0. Other
    // tests build their expected rules from these defaults and set only what differs, so a change
    // here alters what they expect too.
    Rule plain;
    EXPECT_TRUE(plain.enabled && plain.action);
    EXPECT_EQ(plain.direction, 0);
    EXPECT_EQ(plain.protocol, 0);
}

// The expected text is compared byte for byte, so the order of the keys counts as well as their
// values. One application with only a path and one with every member set show which keys are
// optional.
TEST_F(ConfigJson, WriterPutsKeysInTheirOrderAndLeavesOutEmptyOptionalOnes) {
    Config c;
    c.rules.clear();
    AppEntry plain;
    plain.path = L"C:\\A\\a.exe";
    AppEntry full;
    full.path = L"C:\\B\\b.exe";
    full.action = false;
    full.inbound = true;
    full.added = 132000000000000000;
    full.signer = L"S\u00e9";
    full.product = L"P";
    // One more than the added time above, and odd on purpose: doubles near 1.3e17 are 16 apart, so
    // a writer that went through a double would print 132000000000000000 here. The exact digits
    // show that the number stays a 64-bit integer.
    full.expires = 132000000000000001;
    full.until_reboot = true;
    full.trust_updates = false;
    full.sha256 = {std::wstring(64, L'a')};
    c.apps = {plain, full};
    Rule r;
    r.name = L"r";
    r.direction = 7;  // anything unknown is written as out
    r.user = L"S-1-5-18";
    c.rules = {r};
    c.modules = {ModuleEntry{L"lan-messages", true, L"1.0", L"g", 5}};

    const std::string compact = ConfigToJson(c).Dump(false);
    // The plain application has no expires, until_reboot or sha256 key, since those are written
    // only when set, while an empty signer and product and a zero added time still appear. The
    // accented letter is written as its two UTF-8 bytes, not as an escape. Only the rules were
    // cleared above, so the default blocklist "drop" is still there.
    EXPECT_EQ(compact,
              "{\"version\":1,\"enabled\":true,\"allow_loopback\":true,\"boot_time_filter\":true,"
              "\"notifications\":true,\"notify_system\":true,\"log_allowed\":false,\"log_allowed_apps\":[],"
              "\"blocklists\":[\"drop\"],\"blocklists_auto_update\":true,\"updates_auto_check\":true,"
              "\"custom_blocklist\":\"\",\"presets_version\":9,\"apps\":["
              "{\"path\":\"C:\\\\A\\\\a.exe\",\"action\":\"allow\",\"inbound\":false,\"added\":0,\"signer\":\"\","
              "\"product\":\"\",\"trust_updates\":true},"
              "{\"path\":\"C:\\\\B\\\\b.exe\",\"action\":\"block\",\"inbound\":true,\"added\":132000000000000000,"
              "\"signer\":\"S\xC3\xA9\",\"product\":\"P\",\"expires\":132000000000000001,\"until_reboot\":true,"
              "\"trust_updates\":false,\"sha256\":[\"" +
                  std::string(64, 'a') +
                  "\"]}],"
                  "\"rules\":[{\"name\":\"r\",\"enabled\":true,\"action\":\"allow\",\"direction\":\"out\","
                  "\"protocol\":0,\"remote\":\"\",\"remote_ports\":\"\",\"local_ports\":\"\",\"app\":\"\","
                  "\"user\":\"S-1-5-18\"}],"
                  "\"modules\":[{\"id\":\"lan-messages\",\"enabled\":true,\"version\":\"1.0\",\"grant\":\"g\","
                  "\"approved\":5}]}");
}

TEST_F(ConfigJson, WhatTheReaderGaveIsWrittenAndReadBackUnchanged) {
    // Deliberately untidy but valid input: blanks around texts, empty list items, an upper-case
    // digest, whole numbers written as 1.3e17 and 6.0, a rule without a name, a repeated
    // application path and rule name, an unknown member and an unexpected version. None of it may
    // cause a refusal. The presets_version is 2^32 + 7, which is read as 7.
    const std::string text = R"({
      "enabled": false, "allow_loopback": false, "boot_time_filter": false, "notifications": false,
      "notify_system": false, "log_allowed": true, "log_allowed_apps": [" C:\\x.exe ", "", "\t"],
      "blocklists": ["drop", " MyList "], "blocklists_auto_update": false, "updates_auto_check": false,
      "custom_blocklist": " 198.51.100.0/24; 2001:db8::/32 ", "presets_version": 4294967303,
      "apps": [{"path": " service:Dnscache ", "action": "block", "inbound": true, "added": 1.3e17,
                "signer": " Contoso ", "product": "Tool", "trust_updates": false, "expires": 9,
                "until_reboot": true, "sha256": [" )" + std::string(64, 'A') + R"( "]},
               {"path": "C:\\same.exe"}, {"path": "C:\\same.exe", "action": "allow"}],
      "rules": [{"action": "block", "direction": "both", "protocol": 6.0, "remote": "$dns, 10.0.0.1 - 10.0.0.5",
                 "remote_ports": "80, 443", "local_ports": "1024 - 2048", "app": "System", "user": " BA ",
                 "enabled": false},
                {"name": "dup", "action": "allow"}, {"name": "dup", "action": "allow", "direction": "in",
                 "protocol": 58, "local_ports": "133-136"}],
      "modules": [{"id": " lan-messages ", "enabled": true, "version": "1.2", "grant": "net", "approved": 77},
                  {"id": "other"}],
      "unknown": {"ignored": [1, 2]}, "version": 99
    })";
    // The target starts with an application of its own. Finding exactly the three entries of the
    // text further down shows that reading replaces the list and doesn't append to it.
    Config c = Sentinel();
    std::wstring error;
    ASSERT_TRUE(ConfigFromJson(ParseOrDie(text), c, &error)) << winsim::Narrow(error);
    Config requested = Sentinel();
    ASSERT_TRUE(ReadAsRequest(text, requested, &error)) << winsim::Narrow(error);
    EXPECT_EQ(requested, c);

    EXPECT_FALSE(c.enabled || c.allow_loopback || c.boot_time_filter || c.notifications || c.notify_system);
    EXPECT_TRUE(c.log_allowed);
    // Three items were sent. The first loses its surrounding blanks, and the empty one and the
    // lone tab are dropped because nothing is left of them after trimming.
    EXPECT_EQ(c.log_allowed_apps, std::vector<std::wstring>{L"C:\\x.exe"});
    EXPECT_EQ(c.blocklists, (std::vector<std::wstring>{L"drop", L"MyList"}));
    EXPECT_EQ(c.custom_blocklist, L"198.51.100.0/24; 2001:db8::/32");
    EXPECT_EQ(c.presets_version, 7);  // only the low 32 bits count
    // Both entries for C:\same.exe are kept: unlike module ids, application paths may repeat, and
    // the reader neither merges nor refuses them. The same goes for the two rules named "dup".
    ASSERT_EQ(c.apps.size(), 3u);
    const AppEntry& a = c.apps[0];
    EXPECT_EQ(a.path, L"service:Dnscache");
    EXPECT_FALSE(a.action);
    EXPECT_TRUE(a.inbound);
    EXPECT_EQ(a.added, 130000000000000000);
    EXPECT_EQ(a.signer, L"Contoso");
    EXPECT_FALSE(a.trust_updates);
    EXPECT_EQ(a.expires, 9);
    EXPECT_TRUE(a.until_reboot);
    // The digest was sent as 64 capital letters with a blank on each side. It is stored trimmed
    // and in lower case, so equal digests compare equal however they were typed.
    EXPECT_EQ(a.sha256, std::vector<std::wstring>{std::wstring(64, L'a')});
    EXPECT_TRUE(c.apps[1].action);
    EXPECT_TRUE(c.apps[1].trust_updates);
    ASSERT_EQ(c.rules.size(), 3u);
    // A rule without a name is called after its position counted from 1, so the first one becomes
    // "Rule 1".
    EXPECT_EQ(c.rules[0].name, L"Rule 1");
    EXPECT_FALSE(c.rules[0].enabled);
    EXPECT_FALSE(c.rules[0].action);
    EXPECT_EQ(c.rules[0].direction, 2);
    EXPECT_EQ(c.rules[0].protocol, 6);
    EXPECT_EQ(c.rules[0].user, L"BA");
    EXPECT_EQ(c.rules[2].direction, 1);
    ASSERT_EQ(c.modules.size(), 2u);
    EXPECT_EQ(c.modules[0], (ModuleEntry{L"lan-messages", true, L"1.2", L"net", 77}));
    EXPECT_EQ(c.modules[1], (ModuleEntry{L"other", false, L"", L"", 0}));

    // The untidy input can't be compared with the output directly, so the written text is read
    // again and written once more. Equal configurations and equal texts show that one pass settles
    // everything and that further saves change nothing.
    const std::string written = ConfigToJson(c).Dump(true);
    Config again = Sentinel();
    ASSERT_TRUE(ConfigFromJson(ParseOrDie(written), again, &error)) << winsim::Narrow(error);
    EXPECT_EQ(again, c);
    EXPECT_EQ(ConfigToJson(again).Dump(true), written);
}

TEST_F(ConfigJson, MissingAndNullMembersTakeTheReaderDefaults) {
    // A member that is absent and one that is null must read alike. The second text therefore has
    // to list every member the reader knows; one left out would still pass, but its null case
    // would go untested.
    const char* const texts[] = {
        "{}",
        R"({"enabled":null,"allow_loopback":null,"boot_time_filter":null,"notifications":null,
            "notify_system":null,"log_allowed":null,"log_allowed_apps":null,"blocklists":null,
            "blocklists_auto_update":null,"updates_auto_check":null,"custom_blocklist":null,
            "presets_version":null,"apps":null,"rules":null,"modules":null})",
    };
    for (const char* text : texts) {
        Config c = Sentinel();
        // Also shows that the error pointer may be null when the caller doesn't want the message.
        ASSERT_TRUE(ConfigFromJson(ParseOrDie(text), c, nullptr)) << text;
        EXPECT_TRUE(c.enabled && c.allow_loopback && c.boot_time_filter && c.notifications && c.notify_system);
        EXPECT_FALSE(c.log_allowed);
        EXPECT_TRUE(c.blocklists_auto_update && c.updates_auto_check);
        EXPECT_TRUE(c.log_allowed_apps.empty() && c.blocklists.empty() && c.custom_blocklist.empty());
        // Here the reader's defaults part from those of Config(), which has presets_version 9, the
        // "drop" blocklist and 15 rules. An empty object thus gives a configuration without rules,
        // not the predefined one.
        EXPECT_EQ(c.presets_version, 0);
        EXPECT_TRUE(c.apps.empty() && c.rules.empty() && c.modules.empty());
    }

    Config c;
    // The same rule inside entries. The rule's action is given because it is the exception: null
    // there, or for an application's action or a rule's direction, is refused as an invalid value
    // instead of taking a default. The null name counts as missing and becomes "Rule 1".
    ASSERT_TRUE(ConfigFromJson(
        ParseOrDie(R"({"apps":[{"path":"C:\\a.exe","inbound":null,"added":null,"signer":null,"trust_updates":null,
                     "expires":null,"until_reboot":null,"sha256":null}],
                     "rules":[{"name":null,"action":"allow","enabled":null,"protocol":null,
                     "remote":null,"user":null}],
                     "modules":[{"id":"m","enabled":null,"approved":null}]})"),
        c, nullptr));
    AppEntry app;
    app.path = L"C:\\a.exe";
    EXPECT_EQ(c.apps[0], app);
    Rule expected;
    expected.name = L"Rule 1";
    EXPECT_EQ(c.rules[0], expected);
    ModuleEntry module;
    module.id = L"m";
    EXPECT_EQ(c.modules[0], module);
}

// One input and the message it must be refused with. The json pointer isn't owned, so a text built
// at run time has to live in a string that outlasts the table, as tooManyDigests and
// tooManyModules do.
struct BadCase {
    const char* json;
    std::wstring message;
};

TEST_F(ConfigJson, EveryValidationFailureHasItsMessageAndLeavesTheTargetAlone) {
    const std::string digest(64, 'a');
    const std::string sha4097 = "[" + Repeat("\"" + digest + "\"", 4097) + "]";
    // The 65 entries are empty objects, which would each fail for want of an id. Getting "too many
    // modules" instead shows that the count is checked before any entry is looked at.
    const std::string modules65 = "[" + Repeat("{}", 65) + "]";
    const std::string tooManyDigests = R"({"apps":[{"path":"C:\\d.exe","sha256":)" + sha4097 + "}]}";
    const std::string tooManyModules = R"({"modules":)" + modules65 + "}";
    // Messages name an entry by its number until its path or name is known, and by that text
    // afterwards. Actions and directions are matched with case, so "Allow" is refused, while
    // module ids are compared without it, so "Chat" and "CHAT" clash and the second is named.
    // Protocol 4294967302 is 2^32 + 6: cut to 32 bits it would pass as 6, so the range has to be
    // checked on the full number, unlike presets_version, where the high bits are dropped.
    const BadCase cases[] = {
        {"[]", L"configuration is not a JSON object"},
        {"\"text\"", L"configuration is not a JSON object"},
        {R"({"enabled":1})", L"'enabled' must be true or false"},
        {R"({"allow_loopback":"true"})", L"'allow_loopback' must be true or false"},
        {R"({"boot_time_filter":[]})", L"'boot_time_filter' must be true or false"},
        {R"({"notifications":0})", L"'notifications' must be true or false"},
        {R"({"notify_system":{}})", L"'notify_system' must be true or false"},
        {R"({"log_allowed":"no"})", L"'log_allowed' must be true or false"},
        {R"({"log_allowed_apps":"C:\\a.exe"})", L"'log_allowed_apps' must be an array"},
        {R"({"log_allowed_apps":["C:\\a.exe",null]})", L"'log_allowed_apps' must contain paths"},
        {R"({"blocklists":{}})", L"'blocklists' must be an array"},
        {R"({"blocklists":[1]})", L"'blocklists' must contain list ids"},
        {R"({"blocklists_auto_update":1})", L"'blocklists_auto_update' must be true or false"},
        {R"({"updates_auto_check":"yes"})", L"'updates_auto_check' must be true or false"},
        {R"({"custom_blocklist":5})", L"'custom_blocklist' must be a string"},
        {R"({"custom_blocklist":"10.0.0.1, evil.example"})",
         L"your own malicious networks: invalid IP address: evil.example"},
        {R"({"presets_version":1.5})", L"'presets_version' must be a whole number"},
        {R"({"presets_version":"9"})", L"'presets_version' must be a whole number"},
        {R"({"apps":{}})", L"'apps' must be an array"},
        {R"({"apps":[{"path":"C:\\a.exe"},"C:\\b.exe"]})", L"application #2 is not an object"},
        {R"({"apps":[{"path":"  "}]})", L"application #1 has no path"},
        {R"({"apps":[{"path":7}]})", L"application #1 has no path"},
        {R"({"apps":[{"action":"allow"}]})", L"application #1 has no path"},
        {R"({"apps":[{"path":"C:\\a.exe","action":1}]})", L"application C:\\a.exe: 'action' must be a string"},
        {R"({"apps":[{"path":"C:\\a.exe","action":"Allow"}]})", L"invalid application action: Allow"},
        {R"({"apps":[{"path":"C:\\a.exe","action":null}]})", L"invalid application action: "},
        {R"({"apps":[{"path":"C:\\a.exe","inbound":"yes"}]})",
         L"application C:\\a.exe: 'inbound' must be true or false"},
        {R"({"apps":[{"path":"C:\\a.exe","added":"0"}]})", L"application C:\\a.exe: 'added' must be a whole number"},
        {R"({"apps":[{"path":"C:\\a.exe","signer":1}]})", L"application C:\\a.exe: 'signer' must be a string"},
        {R"({"apps":[{"path":"C:\\a.exe","product":false}]})", L"application C:\\a.exe: 'product' must be a string"},
        {R"({"apps":[{"path":"C:\\a.exe","trust_updates":0}]})",
         L"application C:\\a.exe: 'trust_updates' must be true or false"},
        {R"({"apps":[{"path":"C:\\a.exe","expires":1e300}]})",
         L"application C:\\a.exe: 'expires' must be a whole number"},
        {R"({"apps":[{"path":"C:\\a.exe","until_reboot":1}]})",
         L"application C:\\a.exe: 'until_reboot' must be true or false"},
        {R"({"apps":[{"path":"C:\\a.exe","sha256":"abc"}]})", L"application C:\\a.exe: 'sha256' must be an array"},
        {tooManyDigests.c_str(), L"application C:\\d.exe: too many 'sha256' values"},
        {R"({"apps":[{"path":"C:\\a.exe","sha256":[")" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"("]}]})",
         L"application C:\\a.exe: invalid 'sha256' value"},
        {R"({"apps":[{"path":"C:\\a.exe","sha256":[")" "gaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"("]}]})",
         L"application C:\\a.exe: invalid 'sha256' value"},
        {R"({"apps":[{"path":"C:\\a.exe","sha256":[7]}]})", L"application C:\\a.exe: invalid 'sha256' value"},
        {R"({"rules":"none"})", L"'rules' must be an array"},
        {R"({"rules":[[]]})", L"rule #1 is not an object"},
        {R"({"rules":[{"name":5,"action":"allow"}]})", L"rule #1: 'name' must be a string"},
        {R"({"rules":[{}]})", L"rule 'Rule 1': missing action (allow or block)"},
        {R"({"rules":[{"name":"a","action":"allow"},{"name":" "}]})", L"rule 'Rule 2': missing action (allow or block)"},
        {R"({"rules":[{"name":"x","action":"Block"}]})", L"rule 'x': invalid rule action: Block"},
        {R"({"rules":[{"name":"x","action":null}]})", L"rule 'x': invalid rule action: "},
        {R"({"rules":[{"name":"x","action":true}]})", L"rule 'x': 'action' must be a string"},
        {R"({"rules":[{"name":"x","action":"allow","direction":"inbound"}]})",
         L"rule 'x': invalid rule direction: inbound"},
        {R"({"rules":[{"name":"x","action":"allow","direction":null}]})", L"rule 'x': invalid rule direction: "},
        {R"({"rules":[{"name":"x","action":"allow","direction":1}]})", L"rule 'x': 'direction' must be a string"},
        {R"({"rules":[{"name":"x","action":"allow","enabled":"on"}]})", L"rule 'x': 'enabled' must be true or false"},
        {R"({"rules":[{"name":"x","action":"allow","protocol":256}]})", L"rule 'x': invalid protocol number"},
        {R"({"rules":[{"name":"x","action":"allow","protocol":-1}]})", L"rule 'x': invalid protocol number"},
        {R"({"rules":[{"name":"x","action":"allow","protocol":4294967302}]})", L"rule 'x': invalid protocol number"},
        {R"({"rules":[{"name":"x","action":"allow","protocol":6.5}]})", L"rule 'x': 'protocol' must be a whole number"},
        {R"({"rules":[{"name":"x","action":"allow","remote":1}]})", L"rule 'x': 'remote' must be a string"},
        {R"({"rules":[{"name":"x","action":"allow","remote_ports":80}]})", L"rule 'x': 'remote_ports' must be a string"},
        {R"({"rules":[{"name":"x","action":"allow","local_ports":[]}]})", L"rule 'x': 'local_ports' must be a string"},
        {R"({"rules":[{"name":"x","action":"allow","app":{}}]})", L"rule 'x': 'app' must be a string"},
        {R"({"rules":[{"name":"x","action":"allow","user":1}]})", L"rule 'x': 'user' must be a string"},
        {R"({"rules":[{"name":"x","action":"allow","user":"S-1-5-"}]})", L"rule 'x': invalid user SID: S-1-5-"},
        {R"({"rules":[{"name":"x","action":"allow","user":"DA"}]})", L"rule 'x': invalid user SID: DA"},
        // The user is checked before the action.
        {R"({"rules":[{"name":"x","user":"alice"}]})", L"rule 'x': invalid user SID: alice"},
        {R"({"rules":[{"name":"x","action":"allow","remote":"any"}]})", L"rule 'x': invalid IP address: any"},
        {R"({"rules":[{"name":"x","action":"allow","remote":"10.0.0.5-10.0.0.1"}]})",
         L"rule 'x': invalid IPv4 range: 10.0.0.5-10.0.0.1"},
        {R"({"rules":[{"name":"x","action":"allow","remote_ports":"65536"}]})",
         L"rule 'x': invalid port or port range: 65536"},
        {R"({"rules":[{"name":"x","action":"allow","local_ports":"443-80"}]})",
         L"rule 'x': invalid port or port range: 443-80"},
        {R"({"modules":{}})", L"'modules' must be an array"},
        {tooManyModules.c_str(), L"too many modules"},
        {R"({"modules":[1]})", L"module #1 is not an object"},
        {R"({"modules":[{"id":5}]})", L"module #1: 'id' must be a string"},
        {R"({"modules":[{"id":"a","enabled":1}]})", L"module #1: 'enabled' must be true or false"},
        {R"({"modules":[{"id":"a","version":1}]})", L"module #1: 'version' must be a string"},
        {R"({"modules":[{"id":"a","grant":1}]})", L"module #1: 'grant' must be a string"},
        {R"({"modules":[{"id":"a","approved":"1"}]})", L"module #1: 'approved' must be a whole number"},
        {R"({"modules":[{"id":"a"},{"id":" "}]})", L"module #2 has no id"},
        {R"({"modules":[{"id":"Chat"},{"id":"CHAT"}]})", L"module listed twice: CHAT"},
        // The first failure in reading order wins.
        {R"({"modules":1,"apps":1,"enabled":1})", L"'enabled' must be true or false"},
        {R"({"rules":[{}],"apps":[{}]})", L"application #1 has no path"},
    };
    const Config before = Sentinel();
    for (const BadCase& c : cases) {
        // A fresh copy for each case, so that a target changed by one input is reported for that
        // input only.
        Config target = before;
        // Starts with a text that no case expects, so a refusal that forgets to set the message
        // can't pass.
        std::wstring error = L"unchanged";
        EXPECT_FALSE(ConfigFromJson(ParseOrDie(c.json), target, &error)) << c.json;
        EXPECT_EQ(error, c.message) << c.json;
        EXPECT_EQ(target, before) << "target changed by " << c.json;
        // The same refusal without a place for the message: the result must not depend on whether
        // the caller wants the text.
        EXPECT_FALSE(ConfigFromJson(ParseOrDie(c.json), target, nullptr)) << c.json;
        Config requested = before;
        std::wstring requestError = L"unchanged";
        // The request route must give the identical message, including the entry's number,
        // although the entries were met while the text was still being parsed. A new check on
        // applications therefore has to hold on both routes.
        EXPECT_FALSE(ReadAsRequest(c.json, requested, &requestError)) << c.json;
        EXPECT_EQ(requestError, c.message) << c.json;
        EXPECT_EQ(requested, before) << "target changed by " << c.json;
    }
}

// A repeated member keeps its last value, whether the entries are read from
// the value or while the text is parsed.
TEST_F(ConfigJson, ARequestsRepeatedMembersReadAsTheValueReadsThem) {
    // The paths are the expected entries after a successful reading. In the table, a bad first
    // "apps" is forgiven when a good one follows, and a good first one doesn't rescue a bad last
    // one. A later null or empty array also clears the entries read before it.
    struct Case {
        const char* json;
        const wchar_t* error;  // null: read, with these entries
        std::vector<std::wstring> paths;
    } cases[] = {
        {R"({"apps":[{"path":7}],"apps":[{"path":"C:\\b.exe"}]})", nullptr, {L"C:\\b.exe"}},
        {R"({"apps":[{"path":"C:\\a.exe"}],"apps":[{"path":7}]})", L"application #1 has no path", {}},
        {R"({"apps":[{"path":"C:\\a.exe"}],"apps":{}})", L"'apps' must be an array", {}},
        {R"({"apps":[{"path":"C:\\a.exe"}],"apps":null})", nullptr, {}},
        {R"({"apps":[{"path":"C:\\a.exe"}],"apps":[]})", nullptr, {}},
        {R"({"apps":{},"apps":[{"path":"C:\\a.exe"},{"path":"C:\\c.exe"}]})", nullptr,
         {L"C:\\a.exe", L"C:\\c.exe"}},
    };
    for (const Case& c : cases) {
        Config fromValue = Sentinel(), fromText = Sentinel();
        std::wstring valueError, textError;
        // The unsized reader is used here because ReadAsRequest uses it too, so the two results
        // differ only if the routes do.
        const bool read = ConfigFromJsonUnsized(ParseOrDie(c.json), fromValue, &valueError);
        EXPECT_EQ(ReadAsRequest(c.json, fromText, &textError), read) << c.json;
        EXPECT_EQ(read, c.error == nullptr) << c.json;
        EXPECT_EQ(textError, valueError) << c.json;
        // The guard is needed because a null error marks success, and a std::wstring can't be
        // compared with a null pointer. The line above has already checked that both routes gave
        // the same text.
        if (c.error) {
            EXPECT_EQ(textError, c.error) << c.json;
        }
        EXPECT_EQ(fromText, fromValue) << c.json;
        std::vector<std::wstring> paths;
        for (const AppEntry& app : fromText.apps) paths.push_back(app.path);
        // After a refusal the target still holds the sentinel's own C:\Keep\me.exe while the case
        // lists no paths, so the comparison makes sense only when the reading succeeded.
        if (read) {
            EXPECT_EQ(paths, c.paths) << c.json;
        }
    }
    // A configuration repeated in the request: the last one's entries.
    AppsReader apps({"config"});
    // The first configuration brings an application and the second has no "apps" at all. The
    // reader has to forget a.exe when the second one starts, or the entry would end up in a
    // configuration that never named it.
    Json request;
    ASSERT_TRUE(Json::Parse(R"({"config":{"apps":[{"path":"C:\\a.exe"}]},"config":{"enabled":false}})", request,
                            nullptr, &apps));
    Config config = Sentinel();
    ASSERT_TRUE(ConfigFromJsonUnsized(request.Get("config"), config, nullptr, &apps));
    EXPECT_TRUE(config.apps.empty());
    // An absent enabled would read as true, so false shows that the second configuration is the
    // one that was taken.
    EXPECT_FALSE(config.enabled);
}

// Anything but the exact lower-case words "in" and "both" gives 0, the value for out, with no sign
// of an error. It can't serve as a check: a caller that must refuse a text such as "inbound", as
// the configuration reader does, has to test it separately.
TEST_F(ConfigJson, ParseDirectionKnowsOnlyInAndBoth) {
    EXPECT_EQ(ParseDirection("in"), 1);
    EXPECT_EQ(ParseDirection("both"), 2);
    EXPECT_EQ(ParseDirection("out"), 0);
    EXPECT_EQ(ParseDirection("IN"), 0);
    EXPECT_EQ(ParseDirection(""), 0);
}

}  // namespace

namespace {

// Texts that Windows would read only up to a NUL, lists that name nothing,
// paths relative to a drive's current folder and ends before 1601 were once
// stored and then enforced as something else than written.
TEST_F(ConfigJson, TextsThatWouldBeEnforcedOtherThanWrittenAreRefused) {
    const BadCase cases[] = {
        {R"({"apps":[{"path":"C:\\a.exe\u0000junk"}]})", L"application #1: 'path' must not contain a NUL character"},
        {R"({"apps":[{"path":"C:\\a.exe","signer":"Good Corp\u0000x"}]})",
         L"application C:\\a.exe: 'signer' must not contain a NUL character"},
        {R"({"apps":[{"path":"C:b.exe"}]})", L"application C:b.exe: drive-relative path (a backslash must follow \"C:\")"},
        {R"({"apps":[{"path":"d:"}]})", L"application d:: drive-relative path (a backslash must follow \"d:\")"},
        {R"({"apps":[{"path":"C:\\a.exe","expires":-1}]})", L"application C:\\a.exe: 'expires' must not be negative"},
        {R"({"rules":[{"name":"x\u0000y","action":"allow"}]})", L"rule #1: 'name' must not contain a NUL character"},
        {R"({"rules":[{"name":"x","action":"allow","user":"S-1-5-18\u0000garbage"}]})",
         L"rule 'x': 'user' must not contain a NUL character"},
        {R"({"rules":[{"name":"x","action":"block","app":"C:\\a.exe\u0000"}]})",
         L"rule 'x': 'app' must not contain a NUL character"},
        {R"({"rules":[{"name":"x","action":"block","remote":"10.0.0.1\u0000, 10.0.0.2"}]})",
         L"rule 'x': 'remote' must not contain a NUL character"},
        {R"({"rules":[{"name":"x","action":"block","remote_ports":"80\u0000"}]})",
         L"rule 'x': 'remote_ports' must not contain a NUL character"},
        {R"({"rules":[{"name":"x","action":"block","local_ports":"\u00001"}]})",
         L"rule 'x': 'local_ports' must not contain a NUL character"},
        {R"({"rules":[{"name":"x","action":"block","app":"C:tool.exe"}]})",
         L"rule 'x': 'app' is a drive-relative path (a backslash must follow \"C:\")"},
        {R"({"rules":[{"name":"x","action":"block","remote":",;"}]})",
         L"rule 'x': 'remote' holds only separators; leave it empty to mean any address"},
        {R"({"rules":[{"name":"x","action":"block","remote":"; ,\t;"}]})",
         L"rule 'x': 'remote' holds only separators; leave it empty to mean any address"},
        {R"({"rules":[{"name":"x","action":"allow","remote_ports":","}]})",
         L"rule 'x': 'remote_ports' holds only separators; leave it empty to mean any port"},
        {R"({"rules":[{"name":"x","action":"allow","local_ports":";;"}]})",
         L"rule 'x': 'local_ports' holds only separators; leave it empty to mean any port"},
        {R"({"log_allowed_apps":["C:\\a.exe\u0000"]})", L"'log_allowed_apps' must not contain a NUL character"},
        {R"({"blocklists":["drop\u0000"]})", L"'blocklists' must not contain a NUL character"},
        {R"({"modules":[{"id":"chat\u0000x"}]})", L"module #1: 'id' must not contain a NUL character"},
    };
    const Config before = Sentinel();
    for (const BadCase& c : cases) {
        Config target = before;
        std::wstring error;
        EXPECT_FALSE(ConfigFromJson(ParseOrDie(c.json), target, &error)) << c.json;
        EXPECT_EQ(error, c.message) << c.json;
        EXPECT_EQ(target, before) << c.json;
    }
}

// The other side of the refusals above, to keep those checks from growing too wide. For example
// "$dns, ;" has stray separators but still names something, forward slashes after the drive are
// accepted, and an expires of 0 is not negative.
TEST_F(ConfigJson, NeighboursOfTheRefusedTextsStayValid) {
    const char* const good[] = {
        R"({"rules":[{"name":"x","action":"block","remote":""}]})",       // any address
        R"({"rules":[{"name":"x","action":"allow","remote":"$dns"}]})",   // the DNS servers
        R"({"rules":[{"name":"x","action":"allow","remote":"$dns, ;"}]})",
        R"({"rules":[{"name":"x","action":"allow","app":"C:/tools/a.exe"}]})",
        R"({"rules":[{"name":"x","action":"allow","app":"%SystemRoot%\\a.exe"}]})",
        R"({"apps":[{"path":"\\\\server\\share\\a.exe"},{"path":"System"},{"path":"service:Dnscache"}]})",
        R"({"apps":[{"path":"C:\\a.exe","expires":0},{"path":"C:\\b.exe","expires":1}]})",
        R"({"apps":[{"path":"C:\\a.exe","product":"Tool\u0000Suite"}]})",  // shown only, never enforced
    };
    for (const char* json : good) {
        // A default target is enough here, because only acceptance is checked and not what was
        // read.
        Config target;
        std::wstring error;
        EXPECT_TRUE(ConfigFromJson(ParseOrDie(json), target, &error)) << json << ": " << winsim::Narrow(error);
    }
}

}  // namespace
