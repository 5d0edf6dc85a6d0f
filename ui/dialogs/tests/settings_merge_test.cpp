// Applying an imported configuration: the merge (counts, names, what it never
// grants), the replace (protection and modules) and the preview of both.
#include <gtest/gtest.h>

#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "shared/config.h"
#include "shared/presets.h"
#include "ui/dialogs/settings_file.h"

namespace {

// Builds a current configuration and one from a file in memory and checks the two ways of joining
// them. MergeImportedConfig goes through the file's applications and rules in order and compares
// each with the result so far, so an entry it has just added can match a later one.
// PrepareImportedConfig takes the file's configuration but holds back on protection and modules.
// BuildImportPreview reports on both ways from the same two inputs. The small builders fill in the
// fields the tests vary, and Paths and Names reduce results to strings so that their order can be
// compared too.
AppEntry App(const std::wstring& path, bool allow, const std::wstring& signer = L"") {
    AppEntry a;
    a.path = path;
    a.action = allow;
    a.signer = signer;
    return a;
}

// The ports are what usually keeps two test rules apart: names are left out when rules are
// compared, so two rules with equal ports and otherwise equal fields count as one.
Rule MakeRule(const std::wstring& name, bool allow, const std::wstring& remotePorts, const std::wstring& app = L"") {
    Rule r;
    r.name = name;
    r.action = allow;
    r.protocol = 6;
    r.remote_ports = remotePorts;
    r.app = app;
    return r;
}

// Clears the rules a default Config brings, so the counts cover only what a test puts in.
Config Empty() {
    Config c;
    c.rules.clear();
    return c;
}

// Follows the pointers, so the entries they point at have to be alive still when this is called.
std::vector<std::wstring> Paths(const std::vector<const AppEntry*>& apps) {
    std::vector<std::wstring> out;
    for (const AppEntry* a : apps) out.push_back(a->path);
    return out;
}

// Keeps the order, because the preview promises one: rules for any program come before those for a
// single one.
std::vector<std::wstring> Names(const std::vector<Rule>& rules) {
    std::vector<std::wstring> out;
    for (const Rule& r : rules) out.push_back(r.name);
    return out;
}

// Follows five lines of a file through the merge, each with its own outcome.
TEST(MergeTest, ApplicationsAreAddedBlockedOrAlreadyPresent) {
    Config current = Empty();
    current.apps = {App(L"C:\\A\\allowed.exe", true), App(L"C:\\A\\blocked.exe", false)};
    Config file = Empty();
    file.apps = {
        App(L"c:\\a\\ALLOWED.exe", true),   // same path in another case: present
        App(L"C:\\A\\blocked.exe", true),   // allowed in the file, blocked here: stays blocked
        App(L"C:\\A\\allowed.exe", false),  // blocked in the file: becomes blocked
        App(L"C:\\A\\new.exe", true),
        App(L"C:\\A\\NEW.exe", false),      // the entry just added is the match
    };
    // Fields that the matching does not look at, set to show that a new entry is copied whole and
    // not rebuilt from its path and action.
    file.apps[3].inbound = true;
    file.apps[3].sha256 = {std::wstring(64, L'a')};

    MergeCounts counts;
    const Config merged = MergeImportedConfig(current, file, counts);
    // 1 added, 2 blocked and 2 present make 5: each line of the file is counted once, under one
    // heading.
    EXPECT_EQ(counts.appsAdded, 1);
    EXPECT_EQ(counts.appsBlocked, 2);
    EXPECT_EQ(counts.appsPresent, 2);
    ASSERT_EQ(merged.apps.size(), 3u);
    EXPECT_FALSE(merged.apps[0].action);
    // The file allows this one, but a merge does not lift a block that is in place here.
    EXPECT_FALSE(merged.apps[1].action);
    // The new entry comes whole, and was then blocked by the file's later line.
    EXPECT_EQ(merged.apps[2].path, L"C:\\A\\new.exe");
    EXPECT_TRUE(merged.apps[2].inbound);
    EXPECT_EQ(merged.apps[2].sha256, file.apps[3].sha256);
    EXPECT_FALSE(merged.apps[2].action);
}

TEST(MergeTest, PathsMatchAsWindowsComparesThemWithCaseIgnored) {
    // The pairs fit a comparison by capital letters. Lower-casing would get the Kelvin sign wrong,
    // since its small letter is k, and would keep the dotless i apart from I. The last pair shows
    // that a trailing space is not trimmed.
    const struct {
        std::wstring here, file;
        bool same;
    } cases[] = {
        {L"C:\\Apps\\Zürich.exe", L"c:\\apps\\ZÜRICH.EXE", true},
        {L"C:\\Apps\\ı.exe", L"C:\\Apps\\I.exe", true},        // dotless i has the capital I
        {L"C:\\Apps\\ſ.exe", L"C:\\Apps\\s.exe", true},        // so has long s its S
        {L"C:\\Apps\\\u212A.exe", L"C:\\Apps\\k.exe", false},  // the Kelvin sign is no k
        {L"C:\\Apps\\é.exe", L"C:\\Apps\\è.exe", false},
        {L"C:\\Apps\\a.exe", L"C:\\Apps\\a.exe ", false},
    };
    for (const auto& c : cases) {
        Config current = Empty();
        current.apps = {App(c.here, true)};
        Config file = Empty();
        file.apps = {App(c.file, false)};
        MergeCounts counts;
        MergeImportedConfig(current, file, counts);
        // The program is allowed here and blocked in the file, so a match shows as a block and a
        // miss as a new entry; the counts alone tell which it was.
        EXPECT_EQ(counts.appsBlocked, c.same ? 1 : 0);
        EXPECT_EQ(counts.appsAdded, c.same ? 0 : 1);
    }
}

TEST(MergeTest, TheLastEntryWithThePathIsTheMatch) {
    Config current = Empty();
    // The first entry is blocked and the last allowed. Had the first been taken as the match, the
    // file's block would count as present and the second entry would stay allowed.
    current.apps = {App(L"C:\\A\\x.exe", false), App(L"C:\\A\\x.exe", true)};
    Config file = Empty();
    file.apps = {App(L"C:\\A\\x.exe", false)};
    MergeCounts counts;
    const Config merged = MergeImportedConfig(current, file, counts);
    EXPECT_EQ(counts.appsBlocked, 1);
    EXPECT_FALSE(merged.apps[0].action);
    EXPECT_FALSE(merged.apps[1].action);
}

// Two rules are the same when action, direction, protocol, ports, remote and application agree.
// Name, user and the enabled switch are left out, so a merge neither switches on a disabled rule
// nor widens one made for a single user.
TEST(MergeTest, RulesArePresentWhenTheyDecideTheSameTraffic) {
    Config current = Empty();
    // The variable in the path and the capitals in the host name are there for the cases that
    // write the same thing differently.
    Rule base = MakeRule(L"Web", true, L"443", L"%ProgramFiles%\\B\\b.exe");
    base.remote = L"Example.Net";
    current.rules = {base};

    // Copies the base and changes one field, so each case shows the effect of that field alone.
    auto variant = [&](auto change) {
        Rule r = base;
        change(r);
        return r;
    };
    // Ports are compared as written: "443 " with a space is a different rule from "443".
    // Applications are compared after expanding variables and without regard to case, so
    // "%ProgramFiles%\B\b.exe" equals "C:\Program Files\b\B.EXE".
    const struct {
        const char* what;
        Rule rule;
        bool present;
    } cases[] = {
        {"other name", variant([](Rule& r) { r.name = L"Other"; }), true},
        {"disabled", variant([](Rule& r) { r.enabled = false; }), true},
        {"other user", variant([](Rule& r) { r.user = L"S-1-5-21-1-2-3-1001"; }), true},
        {"remote in another case", variant([](Rule& r) { r.remote = L"example.net"; }), true},
        {"application expanded", variant([](Rule& r) { r.app = L"C:\\Program Files\\b\\B.EXE"; }), true},
        {"other action", variant([](Rule& r) { r.action = false; }), false},
        {"other direction", variant([](Rule& r) { r.direction = kDirectionBoth; }), false},
        {"other protocol", variant([](Rule& r) { r.protocol = 17; }), false},
        {"ports written otherwise", variant([](Rule& r) { r.remote_ports = L"443 "; }), false},
        {"local ports", variant([](Rule& r) { r.local_ports = L"443"; }), false},
        {"other application", variant([](Rule& r) { r.app = L"C:\\B\\c.exe"; }), false},
        {"any application", variant([](Rule& r) { r.app = L""; }), false},
    };
    for (const auto& c : cases) {
        Config file = Empty();
        file.rules = {c.rule};
        MergeCounts counts;
        const Config merged = MergeImportedConfig(current, file, counts);
        EXPECT_EQ(counts.rulesPresent, c.present ? 1 : 0) << c.what;
        EXPECT_EQ(counts.rulesAdded, c.present ? 0 : 1) << c.what;
        // The current configuration has one rule, so 2 means the file's rule was added beside it.
        EXPECT_EQ(merged.rules.size(), c.present ? 1u : 2u) << c.what;
    }
}

TEST(MergeTest, ANewRuleWhoseNameIsTakenIsMarkedAsImported) {
    // Names are compared without regard to case, so "dns" takes "DNS". The lowest free number is
    // used: with the plain mark, 2 and 4 taken, the new rule gets 3. A name that is free itself is
    // kept, even if its marked form is taken.
    const struct {
        std::vector<std::wstring> existing;
        std::wstring added;
    } cases[] = {
        {{L"dns"}, L"DNS (import)"},
        // Beyond one " (import)" the copies are numbered; no name is given twice.
        {{L"DNS", L"DNS (import)"}, L"DNS (import 2)"},
        {{L"DNS (import)", L"DNS"}, L"DNS (import 2)"},
        {{L"DNS", L"dns (IMPORT)", L"DNS (import 2)", L"DNS (import 4)"}, L"DNS (import 3)"},
        {{L"DNS (import)"}, L"DNS"},
        {{L"Mail"}, L"DNS"},
    };
    for (const auto& c : cases) {
        Config current = Empty();
        // Each existing rule gets a port of its own from 1000 on, none of them 53, so the new rule
        // cannot count as present and only its name clashes.
        int port = 1000;
        for (const std::wstring& name : c.existing)
            current.rules.push_back(MakeRule(name, true, std::to_wstring(port++)));
        Config file = Empty();
        file.rules = {MakeRule(L"DNS", true, L"53")};
        MergeCounts counts;
        const Config merged = MergeImportedConfig(current, file, counts);
        ASSERT_EQ(counts.rulesAdded, 1);
        EXPECT_EQ(merged.rules.back().name, c.added);
    }

    // Two rules of the file with one name: the second sees the first.
    Config file = Empty();
    // The third rule repeats the port of the first and is therefore present, although nothing but
    // the file itself put that rule there.
    file.rules = {MakeRule(L"Web", true, L"80"), MakeRule(L"Web", true, L"443"), MakeRule(L"Web", true, L"80")};
    MergeCounts counts;
    const Config merged = MergeImportedConfig(Empty(), file, counts);
    EXPECT_EQ(counts.rulesAdded, 2);
    EXPECT_EQ(counts.rulesPresent, 1);
    EXPECT_EQ(Names(merged.rules), (std::vector<std::wstring>{L"Web", L"Web (import)"}));
}

// Many rules of one name: each gets a name of its own, none grows past what
// a rule's name field holds, and a name at that limit is cut to make room.
TEST(MergeTest, ManyCopiesOfOneNameAreNumbered) {
    Config current = Empty();
    current.rules = {MakeRule(L"DNS", true, L"53")};
    Config file = Empty();
    // 2000 rules with ports 1000 to 2999, so none matches another, and with the name in two
    // spellings that share one numbering.
    for (int i = 0; i < 2000; ++i)
        file.rules.push_back(MakeRule(i % 2 ? L"dns" : L"DNS", true, std::to_wstring(1000 + i)));
    MergeCounts counts;
    const Config merged = MergeImportedConfig(current, file, counts);
    ASSERT_EQ(counts.rulesAdded, 2000);
    EXPECT_EQ(merged.rules[1].name, L"DNS (import)");
    // The file's spelling is kept, while the number goes on from the rule before, which was
    // spelled in capitals.
    EXPECT_EQ(merged.rules[2].name, L"dns (import 2)");
    EXPECT_EQ(merged.rules.back().name, L"dns (import 2000)");
    // Folded to small letters before comparing, because two names that differ only in case count
    // as the same name.
    std::set<std::wstring> names;
    for (const Rule& r : merged.rules) {
        std::wstring folded = r.name;
        for (wchar_t& c : folded) c = static_cast<wchar_t>(std::towlower(c));
        EXPECT_TRUE(names.insert(folded).second) << "given twice: " << winsim::Narrow(r.name);
    }

    // " (import)" has 9 characters, so a name at the limit keeps its first kRuleNameLimit - 9 and
    // the result is exactly at the limit again.
    const std::wstring longest(kRuleNameLimit, L'x');
    const std::wstring pair = L"\U0001F600";  // one character in two UTF-16 units
    // In the last case the name is kRuleNameLimit - 8 units long and has to lose one. That cut
    // would fall inside the pair, so the whole pair goes and the result ends one unit below the
    // limit.
    const struct {
        std::wstring existing;
        std::wstring added;
    } cases[] = {
        {longest, longest.substr(0, kRuleNameLimit - 9) + L" (import)"},
        {longest + L"yy", longest.substr(0, kRuleNameLimit - 9) + L" (import)"},
        // A character is never cut in half.
        {std::wstring(kRuleNameLimit - 10, L'x') + pair, std::wstring(kRuleNameLimit - 10, L'x') + L" (import)"},
    };
    for (const auto& c : cases) {
        Config here = Empty();
        here.rules = {MakeRule(c.existing, true, L"1")};
        Config in = Empty();
        // Ports 2 and 3 differ from the 1 in place, so both rules are added and both need a new
        // name.
        in.rules = {MakeRule(c.existing, true, L"2"), MakeRule(c.existing, true, L"3")};
        const Config out = MergeImportedConfig(here, in, counts);
        ASSERT_EQ(out.rules.size(), 3u);
        EXPECT_EQ(out.rules[1].name, c.added);
        EXPECT_LE(out.rules[2].name.size(), kRuleNameLimit);
        // " (import 2)" has 11 characters, two more than the first mark, so the name has to be cut
        // further to stay within the limit.
        EXPECT_EQ(out.rules[2].name.substr(out.rules[2].name.size() - 11), L" (import 2)");
    }
}

// A merge takes applications and rules and nothing else. The file here has neither and differs in
// its switches, lists and modules, so the result has to equal the current configuration.
TEST(MergeTest, SwitchesListsAndModulesStayAsTheyAre) {
    Config current = Empty();
    current.boot_time_filter = true;
    current.blocklists = {L"drop"};
    ModuleEntry lan;
    lan.id = L"lan-messages";
    current.modules = {lan};
    Config file = Empty();
    file.enabled = false;
    file.allow_loopback = false;
    file.boot_time_filter = false;
    file.blocklists.clear();
    file.custom_blocklist = L"192.0.2.1";
    file.log_allowed_apps = {L"C:\\x.exe"};
    // Changed after the copy above went into the current configuration, so the module is switched
    // on in the file only.
    lan.enabled = true;
    file.modules = {lan};
    MergeCounts counts;
    Config merged = MergeImportedConfig(current, file, counts);
    EXPECT_EQ(merged, current);
}

TEST(ReplaceTest, ProtectionStaysOnAndModulesNeedApproval) {
    // Protection ends up on if it is on in either of the two, so a file can switch it on but not
    // off.
    const struct {
        bool current, file, result;
    } protection[] = {{true, false, true}, {true, true, true}, {false, false, false}, {false, true, true}};
    for (const auto& c : protection) {
        Config current = Empty();
        current.enabled = c.current;
        Config file = Empty();
        file.enabled = c.file;
        EXPECT_EQ(PrepareImportedConfig(current, file).enabled, c.result);
    }

    Config current = Empty();
    ModuleEntry on;
    on.id = L"lan-messages";
    on.enabled = true;
    on.grant = L"g1";
    current.modules = {on};
    Config file = Empty();
    ModuleEntry same = on;
    // The same module with its id in another case; it still has to be recognised as the one
    // approved here.
    same.id = L"LAN-messages";
    ModuleEntry other;
    other.id = L"other";
    other.enabled = true;
    // The grant is kept in the result although the module is off, so what the file asked for is
    // not lost.
    other.grant = L"g2";
    file.modules = {same, other};
    Config replaced = PrepareImportedConfig(current, file);
    ASSERT_EQ(replaced.modules.size(), 2u);
    EXPECT_TRUE(replaced.modules[0].enabled);   // on here with the same permissions
    EXPECT_FALSE(replaced.modules[1].enabled);  // approved on its page, not from a file
    EXPECT_EQ(replaced.modules[1].grant, L"g2");

    // Other permissions than the ones approved here: off until approved again.
    file.modules[0].grant = L"g1-wider";
    EXPECT_FALSE(PrepareImportedConfig(current, file).modules[0].enabled);
    // Everything else is the file's.
    file.boot_time_filter = false;
    file.apps = {App(L"C:\\x.exe", true)};
    replaced = PrepareImportedConfig(current, file);
    EXPECT_FALSE(replaced.boot_time_filter);
    EXPECT_EQ(replaced.apps, file.apps);
}

TEST(PreviewTest, CountsAndWhoGetsNetworkAccess) {
    Config current = Empty();
    // The last entry is missing from the file, so it is what a replace would remove.
    current.apps = {App(L"C:\\Known\\a.exe", true), App(L"C:\\Known\\b.exe", true), App(L"C:\\Known\\c.exe", true),
                    App(L"C:\\Known\\d.exe", true), App(L"C:\\Known\\blocked.exe", false),
                    App(L"C:\\Only\\here.exe", true)};
    current.rules = {MakeRule(L"Mail", true, L"25")};
    Config file = Empty();
    // Ten entries: five known here, four new and allowed, one new and blocked. The only known
    // entry blocked here is allowed in the file, which is where merge and replace part ways.
    file.apps = {App(L"System", true),
                 App(L"C:\\New\\signed.exe", true, L"Vendor"),
                 App(L"C:\\New\\unsigned.exe", true),
                 App(L"C:\\Known\\a.exe", true),
                 App(L"C:\\Known\\b.exe", true),
                 App(L"C:\\Known\\c.exe", true),
                 App(L"C:\\Known\\d.exe", true),
                 App(L"C:\\Known\\blocked.exe", true),
                 App(L"service:Dnscache", true),
                 App(L"C:\\New\\blocked.exe", false)};
    file.rules = {MakeRule(L"Mail", true, L"25"), MakeRule(L"Web", true, L"443", L"C:\\New\\unsigned.exe"),
                  MakeRule(L"Block", false, L"23")};
    const ImportPreview p = BuildImportPreview(current, file);

    EXPECT_EQ(p.counts.appsAdded, 5);
    // No allowed program is blocked by this file; its one blocked entry is new and counts as
    // added.
    EXPECT_EQ(p.counts.appsBlocked, 0);
    EXPECT_EQ(p.counts.appsPresent, 5);
    EXPECT_EQ(p.counts.rulesAdded, 2);
    EXPECT_EQ(p.counts.rulesPresent, 1);
    EXPECT_EQ(p.removed, 1);
    EXPECT_EQ(p.allowedInFile, 9);
    EXPECT_EQ(p.blockedInFile, 1);
    // Counts enabled rules whatever their action, so the blocking one is included.
    EXPECT_EQ(p.activeRulesInFile, 3);
    // Unsigned ordinary programs first, the rest in the file's order.
    EXPECT_EQ(Paths(p.gainsByMerge), (std::vector<std::wstring>{L"C:\\New\\unsigned.exe", L"System",
                                                                 L"C:\\New\\signed.exe", L"service:Dnscache"}));
    // A replace also allows what is blocked here.
    EXPECT_EQ(Paths(p.gainsByReplace),
              (std::vector<std::wstring>{L"C:\\New\\unsigned.exe", L"C:\\Known\\blocked.exe", L"System",
                                         L"C:\\New\\signed.exe", L"service:Dnscache"}));
    // Two rules are added, but the list shows those that open something, so "Block" is missing
    // from it.
    EXPECT_EQ(Names(p.rulesByMerge), (std::vector<std::wstring>{L"Web"}));
    EXPECT_EQ(Names(p.rulesByReplace), (std::vector<std::wstring>{L"Web"}));
}

TEST(PreviewTest, NothingNewWhenEverythingIsKnown) {
    Config current = Empty();
    current.apps = {App(L"C:\\A\\a.exe", true), App(L"C:\\A\\b.exe", false)};
    current.rules = {MakeRule(L"Mail", true, L"25")};
    // Compares a configuration with itself. The blocked entry makes sure that a program blocked on
    // both sides is no gain for either way.
    const ImportPreview p = BuildImportPreview(current, current);
    EXPECT_EQ(p.counts.appsAdded + p.counts.appsBlocked + p.counts.rulesAdded, 0);
    EXPECT_TRUE(p.gainsByMerge.empty());
    EXPECT_TRUE(p.gainsByReplace.empty());
    EXPECT_TRUE(p.rulesByMerge.empty());
    EXPECT_TRUE(p.rulesByReplace.empty());
    EXPECT_TRUE(p.changes.empty());
    EXPECT_EQ(p.removed, 0);
}

TEST(PreviewTest, AllowRulesThatAFileAddsAreShown) {
    Config current = Empty();
    // The same traffic as in the file, but switched off here; the merge therefore counts the rule
    // as present and leaves it off.
    Rule disabledHere = MakeRule(L"Remote desktop", true, L"3389");
    disabledHere.enabled = false;
    Rule forOneUser = MakeRule(L"Games", true, L"27015");
    forOneUser.user = L"S-1-5-21-1-2-3-1001";
    current.rules = {disabledHere, forOneUser};

    Config file = Empty();
    Rule enabled = disabledHere;
    enabled.enabled = true;
    Rule forEveryone = forOneUser;
    forEveryone.user.clear();
    // Added by a merge but left out of both lists, because a disabled rule lets nothing through.
    Rule offInFile = MakeRule(L"Off", true, L"1");
    offInFile.enabled = false;
    // "Chat" comes first in the file but names a program, so the rules without one are expected
    // ahead of it. Among themselves those keep the file's order.
    file.rules = {MakeRule(L"Chat", true, L"5222", L"C:\\Chat\\chat.exe"), enabled, forEveryone,
                  MakeRule(L"Everything", true, L""), offInFile, MakeRule(L"Deny", false, L"")};
    const ImportPreview p = BuildImportPreview(current, file);
    // The merge finds the two rules it has in another state present; what it
    // adds and allows is shown, rules for every program first.
    EXPECT_EQ(Names(p.rulesByMerge), (std::vector<std::wstring>{L"Everything", L"Chat"}));
    // A replace also switches the disabled rule on and widens the one for a
    // single user.
    EXPECT_EQ(Names(p.rulesByReplace),
              (std::vector<std::wstring>{L"Remote desktop", L"Games", L"Everything", L"Chat"}));
}

// The preview lists what each way would send: new rules under the name the
// merge gives them, and the allow rules of the configuration a replace puts
// in place, the presets' upgrade done.
TEST(PreviewTest, RulesAreListedAsTheyWouldBeSent) {
    Config current = Empty();
    current.rules = {MakeRule(L"DNS", true, L"53")};
    Config file = Empty();
    Rule downloads;
    // Looks the preset up by name so that the file's copy agrees with the built-in rule.
    for (const PresetRule& p : BuiltinPresets())
        if (p.rule.name == L"Windows downloads for the signed-in user") downloads = p.rule;
    // A renamed preset stops the test here, before an empty rule can confuse the checks below.
    ASSERT_FALSE(downloads.name.empty());
    downloads.enabled = true;
    // An older presets version, so a replace has an upgrade to do. A merge takes the file's rules
    // without that step, which is why the downloads show up in one list and not in the other.
    file.presets_version = 8;
    file.rules = {MakeRule(L"dns", true, L"853"), downloads};
    const ImportPreview p = BuildImportPreview(current, file);
    // The name is taken here by "DNS", so the merge marks it. A replace drops the current rules,
    // so "dns" stays as it is.
    EXPECT_EQ(Names(p.rulesByMerge), (std::vector<std::wstring>{L"dns (import)", downloads.name}));
    EXPECT_EQ(Names(p.rulesByReplace), (std::vector<std::wstring>{L"dns"})) << "the upgrade turns the downloads off";
}

TEST(PreviewTest, EverySwitchAReplaceChanges) {
    Config current = Empty();
    current.enabled = false;
    current.blocklists = {L"drop"};
    current.custom_blocklist = L"192.0.2.1, 192.0.2.2";
    current.log_allowed_apps = {L"C:\\A\\a.exe"};
    ModuleEntry on;
    on.id = L"lan-messages";
    on.enabled = true;
    on.grant = L"g";
    current.modules = {on};

    // Starts from a copy, so the differences are exactly the ones set below.
    Config file = current;
    file.enabled = true;
    // Written as the opposite of the current value, so the test does not depend on the defaults of
    // Config.
    file.allow_loopback = !current.allow_loopback;
    file.boot_time_filter = !current.boot_time_filter;
    file.notifications = !current.notifications;
    file.notify_system = !current.notify_system;
    file.log_allowed = !current.log_allowed;
    // The first path is the one already recorded, in another case, and the second is new.
    file.log_allowed_apps = {L"c:\\a\\A.EXE", L"C:\\B\\b.exe"};
    file.blocklists = {L"other"};
    file.blocklists_auto_update = !current.blocklists_auto_update;
    file.updates_auto_check = !current.updates_auto_check;
    file.custom_blocklist = L"192.0.2.2";
    ModuleEntry offered = on;
    // Only the id differs, so this module is enabled in the file but unknown here. The file no
    // longer has lan-messages, which a replace therefore switches off.
    offered.id = L"new-module";
    file.modules = {offered};

    const ImportPreview p = BuildImportPreview(current, file);
    using K = SettingChange;
    // In the order in which the preview has to list the changes. Switching loopback on weakens;
    // for the other switches it is switching them off. A blocklist that goes and one that comes
    // are two entries, and only the loss weakens.
    const struct {
        K::Kind kind;
        bool on;
        std::wstring name;
        bool weakens;
    } want[] = {
        {K::Protection, true, L"", false},
        {K::Loopback, file.allow_loopback, L"", file.allow_loopback},
        {K::BootTime, file.boot_time_filter, L"", !file.boot_time_filter},
        {K::Notifications, file.notifications, L"", !file.notifications},
        {K::NotifySystem, file.notify_system, L"", !file.notify_system},
        {K::LogAllowed, file.log_allowed, L"", !file.log_allowed},
        {K::LogAllowedApps, false, L"", false},
        {K::Blocklist, false, L"drop", true},
        {K::Blocklist, true, L"other", false},
        {K::BlocklistUpdates, file.blocklists_auto_update, L"", !file.blocklists_auto_update},
        {K::UpdateChecks, file.updates_auto_check, L"", !file.updates_auto_check},
        {K::OwnBlocklist, false, L"", true},
        {K::ModuleOff, false, L"lan-messages", false},
    };
    // Fatal, because the loop below indexes both lists by the same number.
    ASSERT_EQ(p.changes.size(), std::size(want));
    for (size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(p.changes[i].kind, want[i].kind) << i;
        EXPECT_EQ(p.changes[i].on, want[i].on) << i;
        EXPECT_EQ(p.changes[i].name, want[i].name) << i;
        EXPECT_EQ(p.changes[i].weakens, want[i].weakens) << i;
    }
    // A module that waits for approval is listed apart from the changes, since a replace does not
    // switch it on.
    EXPECT_EQ(p.needApproval, (std::vector<std::wstring>{L"new-module"}));

    // Protection on here stays on, so it is no change; an own list that only
    // grows weakens nothing.
    current.enabled = true;
    file.enabled = false;
    // Separated by spaces where the current list uses a comma, so the addresses have to be
    // compared and not the text. Both old ones are still there.
    file.custom_blocklist = L"192.0.2.1 192.0.2.2 192.0.2.3";
    const ImportPreview kept = BuildImportPreview(current, file);
    for (const SettingChange& c : kept.changes) {
        EXPECT_NE(c.kind, K::Protection);
        if (c.kind == K::OwnBlocklist) EXPECT_FALSE(c.weakens);
    }
}

}  // namespace
