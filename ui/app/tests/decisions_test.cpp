// Decisions on one program against a stand-in service that keeps what it
// accepts: what each sends (the entry or the kernel's rule, as set_config
// carries it), the banner it leaves, and what it does without sending.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/machine/sim_clock.h"
#include "shared/config.h"
#include "ui/app/temporary.h"
#include "ui/app/tests/support/keeping_service.h"
#include "ui/dialogs/confirm.h"

namespace {

// Drives decisions through the App and checks the outcome in up to three places: the bool handed
// to the callback, the configuration the service kept, and the window's copy with its banner. A
// test seeds the service with StartKeeping and mostly goes through Run, which waits for the
// callback. Choices made in the confirmation take no callback, so those tests wait for applyBusy
// to clear. Times are compared exactly, which needs the simulated clock to stand still between Now
// and the decision.
class Decisions : public KeepingTest {
protected:
    // Runs a decision and waits for its outcome.
    std::optional<bool> Run(const std::function<void(std::function<void(bool)>)>& decide) {
        // Stays empty until the decision calls back. An empty optional equals neither true nor
        // false, so a decision that does not report fails the caller's comparison as well as the
        // wait.
        std::optional<bool> outcome;
        decide([&](bool ok) { outcome = ok; });
        EXPECT_TRUE(Until([&] { return outcome.has_value(); }));
        EXPECT_TRUE(Settle());
        return outcome;
    }
    int64_t Now() {
        FILETIME ft;
        GetSystemTimeAsFileTime(&ft);
        return static_cast<int64_t>(winsim::FileTimeValue(ft));
    }
    // The apps or rules member of the last set_config, as sent.
    std::string Sent(const char* member) {
        // With no set_config recorded the result is an empty string, which differs from a list
        // that was sent empty.
        Json last = service_->Last("set_config");
        return last.kind == Json::Null ? std::string() : last.Get("config").Get(member).Dump();
    }
    static Config NoRules() {
        Config c;
        c.rules.clear();
        return c;
    }
    // Fields not set here keep their defaults. The fixed time of 1 lies far before the machine's
    // present, which the test of ended permissions relies on.
    static AppEntry Entry(const std::wstring& path, bool allow) {
        AppEntry e;
        e.path = path;
        e.action = allow;
        e.added = 1;
        return e;
    }
    // Direction 0 is outbound and 1 inbound; protocol is the IP number (6 TCP, 17 UDP, 1 ICMP). A
    // decision on the kernel as a whole looks for this app together with this reason, so a test
    // replaces one of them to make an event that must be passed over.
    BlockedEvent Event(int32_t direction, int32_t protocol, const std::wstring& remote, int32_t local, int32_t remotePort) {
        BlockedEvent e;
        e.app = L"System";
        e.direction = direction;
        e.protocol = protocol;
        e.remote_addr = remote;
        e.local_port = local;
        e.remote_port = remotePort;
        e.reason = L"default";
        return e;
    }
};

TEST_F(Decisions, AllowingAnUnknownProgramAddsItsEntry) {
    StartKeeping();
    const int64_t now = Now();
    EXPECT_EQ(Run([&](auto done) { app_->AllowApp(L"C:\\Tools\\fetch.exe", done); }), true);
    // Comparing the whole text pins the order of the members and the defaults of a new entry: no
    // inbound, no signer or product, updates trusted. A permanent permission carries no expiry
    // member.
    EXPECT_EQ(Sent("apps"), R"([{"path":"C:\\Tools\\fetch.exe","action":"allow","inbound":false,"added":)" +
                                std::to_string(now) + R"(,"signer":"","product":"","trust_updates":true}])");
    EXPECT_EQ(app_->view.config.apps.size(), 1u) << "the accepted copy";
    EXPECT_EQ(app_->view.bannerKind, kBannerSuccess);
    EXPECT_EQ(app_->view.bannerTitle, L"fetch.exe can now connect.");
}

TEST_F(Decisions, AllowingWhatIsAllowedSendsNothingAndBlockedOnesAreConfirmedFirst) {
    Config c;
    c.apps = {Entry(L"C:\\Tools\\*", true), Entry(L"C:\\Bad\\bad.exe", false)};
    StartKeeping(c);
    service_->Forget();
    // The folder entry covers this program although the case differs. The callback reports true
    // because what was asked for already holds.
    EXPECT_EQ(Run([&](auto done) { app_->AllowApp(L"c:\\tools\\x.exe", done); }), true);
    EXPECT_EQ(Run([&](auto done) { app_->AllowTemporarily(L"C:\\Tools\\y.exe", 3, done); }), true);
    EXPECT_EQ(service_->Count("set_config"), 0u);

    // The decision is over for its caller as soon as the question opens, so false arrives without
    // an answer from the user.
    EXPECT_EQ(Run([&](auto done) { app_->AllowApp(L"C:\\Bad\\bad.exe", done); }), false);
    EXPECT_NE(app_->dialog, nullptr) << "\"Allow this application?\" takes over";
    app_->dialog.reset();
    EXPECT_EQ(Run([&](auto done) { app_->AllowTemporarily(L"C:\\Bad\\bad.exe", 0, done); }), false);
    EXPECT_NE(app_->dialog, nullptr);
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

TEST_F(Decisions, BlockingEndsATemporaryPermissionAndKeepsTheRest) {
    Config c;
    AppEntry temp = Entry(L"C:\\Apps\\chat.exe", true);
    temp.expires = Now() + 10 * kFileTimeMinute;
    temp.until_reboot = true;
    // Inbound and signer are set away from their defaults, so that a block which rebuilt the entry
    // instead of changing it would lose them and be noticed.
    temp.inbound = true;
    temp.signer = L"Contoso";
    c.apps = {temp};
    StartKeeping(c);
    EXPECT_EQ(Run([&](auto done) { app_->BlockApp(L"C:\\APPS\\chat.exe", done); }), true);
    ASSERT_EQ(Kept().apps.size(), 1u);
    const AppEntry e = Kept().apps[0];
    EXPECT_FALSE(e.action);
    EXPECT_EQ(e.expires, 0);
    EXPECT_FALSE(e.until_reboot);
    EXPECT_TRUE(e.inbound);
    EXPECT_EQ(e.signer, L"Contoso");
    EXPECT_EQ(e.path, L"C:\\Apps\\chat.exe") << "the entry's own spelling";
    EXPECT_EQ(app_->view.bannerTitle, L"chat.exe is blocked.");
}

// Walks one entry through the durations: index 3 is an hour, 6 lasts until restart, and -1, which
// ChangeTemporary takes but AllowTemporarily refuses, makes the permission permanent.
TEST_F(Decisions, TemporaryPermissions) {
    StartKeeping();
    const int64_t now = Now();
    EXPECT_EQ(Run([&](auto done) { app_->AllowTemporarily(L"C:\\Apps\\a.exe", 3, done); }), true);
    ASSERT_EQ(Kept().apps.size(), 1u);
    EXPECT_EQ(Kept().apps[0].expires, now + 60 * kFileTimeMinute);
    EXPECT_EQ(app_->view.bannerTitle, L"a.exe can connect for 1 hour.");

    // Refused without a word: the kernel, and choices outside the table.
    service_->Forget();
    EXPECT_EQ(Run([&](auto done) { app_->AllowTemporarily(L"system", 1, done); }), false);
    EXPECT_EQ(Run([&](auto done) { app_->AllowTemporarily(L"C:\\Apps\\b.exe", 7, done); }), false);
    EXPECT_EQ(Run([&](auto done) { app_->AllowTemporarily(L"C:\\Apps\\b.exe", -1, done); }), false);
    EXPECT_EQ(service_->Count("set_config"), 0u);

    EXPECT_EQ(Run([&](auto done) { app_->ChangeTemporary(L"C:\\Apps\\a.exe", 6, done); }), true);
    EXPECT_TRUE(Kept().apps[0].until_reboot);
    EXPECT_EQ(app_->view.bannerTitle, L"a.exe can connect until the computer restarts.");
    EXPECT_EQ(Run([&](auto done) { app_->ChangeTemporary(L"C:\\Apps\\a.exe", -1, done); }), true);
    // Both ways of ending must be cleared, or a permission announced as permanent would still run
    // out.
    EXPECT_EQ(Kept().apps[0].expires, 0);
    EXPECT_FALSE(Kept().apps[0].until_reboot);
    EXPECT_EQ(app_->view.bannerTitle, L"a.exe is now allowed permanently.");
}

TEST_F(Decisions, ChangingAPermissionThatRanOutShowsTheErrorInstead) {
    Config c;
    AppEntry gone = Entry(L"C:\\Apps\\old.exe", true);
    gone.expires = Now() - 1;
    c.apps = {gone, Entry(L"C:\\Apps\\blocked.exe", false)};
    StartKeeping(c);
    service_->Forget();
    // Ended, blocked and unlisted programs are answered alike, since none of them holds a
    // temporary permission that could be changed.
    for (const wchar_t* path : {L"C:\\Apps\\old.exe", L"C:\\Apps\\blocked.exe", L"C:\\Apps\\missing.exe"}) {
        SCOPED_TRACE(winsim::Narrow(path));
        EXPECT_EQ(Run([&](auto done) { app_->ChangeTemporary(path, -1, done); }), false);
        EXPECT_EQ(app_->view.bannerKind, kBannerError);
        EXPECT_EQ(app_->view.bannerTitle, L"The application is no longer on the list.");
        EXPECT_EQ(app_->view.bannerText, path);
        EXPECT_FALSE(app_->view.bannerAutoHide);
    }
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

// The window's copy may still hold a permission that ran out (the tick has
// not come, the service's word neither): no change sent brings it back.
TEST_F(Decisions, NoChangeSendsAPermissionThatRanOut) {
    // Two of the four entries have ended, one by time and one by a restart; the added time of 1
    // from Entry places the second before the machine's start. The blocked entry has no end and
    // must survive.
    AppEntry gone = Entry(L"C:\\Apps\\old.exe", true);
    gone.expires = Now() - 1;
    AppEntry restart = Entry(L"C:\\Apps\\restart.exe", true);
    restart.until_reboot = true;  // decided before this start of the computer
    AppEntry hour = Entry(L"C:\\Apps\\hour.exe", true);
    hour.expires = Now() + 60 * kFileTimeMinute;
    Config c = NoRules();
    c.apps = {gone, restart, hour, Entry(L"C:\\Apps\\kept.exe", false)};
    StartKeeping(c);
    // Overwrites the window's copy, whatever loading made of it, so that the decision starts from
    // a list that holds the ended entries.
    app_->view.config = c;  // as received, before any tick
    EXPECT_EQ(Run([&](auto done) { app_->AllowApp(L"C:\\Tools\\fetch.exe", done); }), true);
    std::vector<std::wstring> paths;
    for (const AppEntry& e : Kept().apps) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"C:\\Apps\\hour.exe", L"C:\\Apps\\kept.exe",
                                                L"C:\\Tools\\fetch.exe"}));
}

// The rule is derived from the event. For inbound traffic the local port 445 is kept and the
// sender's port 50000 is dropped; for outbound traffic the remote port counts. When allowing, a
// remote address in a local range is widened to the local ranges, while a public one is kept as it
// is.
TEST_F(Decisions, TheKernelGetsARuleForTheOneBlockedConnection) {
    StartKeeping(NoRules());
    // Inbound SMB from the local network: the five local ranges.
    EXPECT_EQ(Run([&](auto done) { app_->AddSystemRule(Event(1, 6, L"192.168.1.20", 445, 50000), true, done); }),
              true);
    ASSERT_EQ(Kept().rules.size(), 1u);
    Rule smb = Kept().rules[0];
    EXPECT_TRUE(smb.enabled && smb.action);
    EXPECT_EQ(smb.direction, kDirectionIn);
    EXPECT_EQ(smb.protocol, 6);
    EXPECT_EQ(smb.local_ports, L"445");
    EXPECT_EQ(smb.remote_ports, L"");
    EXPECT_EQ(smb.remote, L"10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, fe80::/10, fc00::/7");
    EXPECT_EQ(smb.app, L"System");
    EXPECT_EQ(smb.name.rfind(L"Windows kernel: ", 0), 0u) << winsim::Narrow(smb.name);
    EXPECT_EQ(app_->view.bannerTitle, L"Allowed: " + smb.name);

    // Turned off, then allowed again: the same rule comes back on.
    Config off = Kept();
    off.rules[0].enabled = false;
    SetKept(off);
    app_->RequestConfig();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(Run([&](auto done) { app_->AddSystemRule(Event(1, 6, L"192.168.1.21", 445, 50001), true, done); }),
              true);
    // The second event has another address and another sender port, yet it leads to the same port
    // and ranges, so the existing rule is switched on and the count stays at one.
    ASSERT_EQ(Kept().rules.size(), 1u);
    EXPECT_TRUE(Kept().rules[0].enabled);

    // Outbound UDP to a public address: that address only.
    EXPECT_EQ(Run([&](auto done) { app_->AddSystemRule(Event(0, 17, L"203.0.113.9", 1234, 5000), true, done); }),
              true);
    ASSERT_EQ(Kept().rules.size(), 2u);
    EXPECT_EQ(Kept().rules[1].remote, L"203.0.113.9");
    EXPECT_EQ(Kept().rules[1].remote_ports, L"5000");
    EXPECT_EQ(Kept().rules[1].name, L"Windows kernel: UDP 5000");

    // Blocking always adds a rule for every remote address, even twice.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(Run([&](auto done) { app_->AddSystemRule(Event(0, 17, L"203.0.113.9", 1234, 5000), false, done); }),
                  true);
    // Two rules from before and one from each pass of the loop: neither the allowing rule for the
    // same port nor the first blocking one is reused.
    ASSERT_EQ(Kept().rules.size(), 4u);
    EXPECT_FALSE(Kept().rules[3].action);
    EXPECT_EQ(Kept().rules[3].remote, L"");
    EXPECT_EQ(app_->view.bannerTitle, L"Blocked: Windows kernel: UDP 5000");

    // ICMP: no port list, the protocol's name alone.
    EXPECT_EQ(Run([&](auto done) { app_->AddSystemRule(Event(0, 1, L"203.0.113.9", 8, 0), true, done); }), true);
    EXPECT_EQ(Kept().rules.back().name, L"Windows kernel: ICMP");
    EXPECT_EQ(Kept().rules.back().remote_ports, L"");
}

TEST_F(Decisions, TheKernelAsAWholeIsDecidedThroughItsLastBlockedConnection) {
    StartKeeping(NoRules());
    service_->Forget();
    EXPECT_EQ(Run([&](auto done) { app_->AllowApp(L"SYSTEM", done); }), false);
    EXPECT_EQ(app_->view.bannerKind, kBannerWarning);
    EXPECT_EQ(app_->view.bannerTitle, L"Nothing to decide for the Windows kernel yet.");
    EXPECT_EQ(service_->Count("set_config"), 0u);

    // Each later event fails one condition: the second was blocked by a rule, the third belongs to
    // another program. The choice therefore falls back to the first, and its port 53 ends up in
    // the rule.
    BlockedEvent older = Event(0, 17, L"203.0.113.1", 0, 53);
    BlockedEvent ruled = Event(0, 6, L"203.0.113.2", 0, 80);
    ruled.reason = L"rule";
    BlockedEvent unrelated = Event(0, 6, L"203.0.113.3", 0, 443);
    unrelated.app = L"C:\\x.exe";
    app_->view.log = {older, ruled, unrelated};
    EXPECT_EQ(Run([&](auto done) { app_->BlockApp(L"System", done); }), true);
    ASSERT_EQ(Kept().rules.size(), 1u);
    EXPECT_EQ(Kept().rules[0].remote_ports, L"53") << "the newest \"default\" block of the kernel";
    EXPECT_TRUE(Kept().apps.empty());
}

// A choice for one program changes only that program's own entry: an entry
// for a whole folder that covers it, blocking or allowing, stays as it was
// and the program gets an entry of its own at the end.
TEST_F(Decisions, AChoiceForOneProgramLeavesFolderEntriesAsTheyWere) {
    // Both folder entries carry a value away from the default, inbound or an expiry, so that the
    // comparisons below notice a rewritten entry. The second covers C:\Open only once
    // %SystemDrive% is expanded. Positions matter: folders at 0 and 1, the program's own entry at
    // 2.
    Config start;
    AppEntry blockedFolder = Entry(L"C:\\Blocked\\*\\*.exe", false);
    blockedFolder.inbound = true;
    AppEntry openFolder = Entry(L"%SystemDrive%\\Open\\*.exe", true);
    openFolder.expires = Now() + 90 * kFileTimeMinute;
    start.apps = {blockedFolder, openFolder, Entry(L"C:\\Open\\own.exe", true)};
    const wchar_t* inBlocked = L"C:\\Blocked\\Tool\\tool.exe";
    struct Case {
        const char* name;
        std::function<void(std::function<void(bool)>)> decide;
        std::wstring program;   // the entry the choice must leave or make
        bool allow;
        bool appended;          // a new entry; else the program's own one changed
        bool asks;              // "Allow this application?" opens instead
    };
    // AllowBlockedChoice takes no callback, so its two cases report done themselves at once. What
    // Run returns says nothing about them, and the loop ignores it.
    const Case cases[] = {
        {"Block on a program in an allowed folder", [&](auto done) { app_->BlockApp(L"c:\\open\\x.exe", done); },
         L"c:\\open\\x.exe", false, true, false},
        {"Block on a program with its own entry in an allowed folder",
         [&](auto done) { app_->BlockApp(L"C:\\OPEN\\own.exe", done); }, L"C:\\Open\\own.exe", false, false,
         false},
        {"Allow for good on the question, in a blocked folder",
         [&](auto done) {
             app_->AllowBlockedChoice(inBlocked, 0);
             done(true);
         },
         inBlocked, true, true, false},
        {"Allow for an hour on the question, in a blocked folder",
         [&](auto done) {
             app_->AllowBlockedChoice(inBlocked, 1);
             done(true);
         },
         inBlocked, true, true, false},
        {"Allow in a blocked folder asks about the program", [&](auto done) { app_->AllowApp(inBlocked, done); },
         inBlocked, true, true, true},
        {"Allow for a while in a blocked folder asks about the program",
         [&](auto done) { app_->AllowTemporarily(inBlocked, 3, done); }, inBlocked, true, true, true},
    };
    StartKeeping(start);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same list: the service's copy is put back, the window fetches
        // it, and only then are the recorded commands and a dialog from the case before dropped.
        SetKept(start);
        app_->RequestConfig();
        ASSERT_TRUE(Settle());
        service_->Forget();
        app_->dialog.reset();
        Run(c.decide);
        ASSERT_TRUE(Until([&] { return !app_->view.applyBusy; }) && Settle());
        if (c.asks) {
            const ConfirmSpec* spec = ConfirmSpecOf(app_->dialog.get());
            ASSERT_NE(spec, nullptr);
            EXPECT_EQ(spec->path, c.program) << "the question names the program, not its folder";
            EXPECT_EQ(service_->Count("set_config"), 0u);
            continue;
        }
        const Config kept = Kept();
        EXPECT_EQ(kept.apps.size(), start.apps.size() + (c.appended ? 1 : 0)) << Sent("apps");
        // Protects the fixed indexes below; the size check above has already recorded the failure.
        if (kept.apps.size() < start.apps.size()) continue;
        EXPECT_TRUE(kept.apps[0] == blockedFolder) << Sent("apps");
        EXPECT_TRUE(kept.apps[1] == openFolder) << Sent("apps");
        const AppEntry& own = c.appended ? kept.apps.back() : kept.apps[2];
        EXPECT_EQ(own.path, c.program);
        EXPECT_EQ(own.action, c.allow);
    }
}

TEST_F(Decisions, ARefusedChangeLeavesTheCopyAsItWas) {
    StartKeeping();
    Refuse(true);
    EXPECT_EQ(Run([&](auto done) { app_->AllowApp(L"C:\\Apps\\a.exe", done); }), false);
    // The window's copy follows what the service accepted, so an entry here would show a
    // permission that is not in force.
    EXPECT_TRUE(app_->view.config.apps.empty());
    EXPECT_EQ(app_->view.bannerKind, kBannerError);
}

}  // namespace

namespace {

// "Allow this application?" for a program listed as blocked: what each
// choice of how long writes into its entry, and the banner's phrase.
TEST_F(Decisions, TheConfirmationsChoicesOfHowLong) {
    Config c;
    AppEntry blocked;
    blocked.path = L"C:\\Apps\\bad.exe";
    blocked.action = false;
    blocked.added = 1;
    // A leftover end on a blocked entry. Each choice has to overwrite it; beside a permanent
    // permission it would count as long past.
    blocked.expires = 5;
    c.apps = {blocked};
    StartKeeping(c);
    struct Case {
        int index;
        int64_t minutes;  // -1 until restart, 0 permanently
        const wchar_t* banner;
    };
    // The rounds build on each other, as the entry is not reset. After the hour, the restart
    // choice must clear the expiry; after that, index 0 must clear the restart mark. Index 7 lies
    // outside the choices and falls back to permanent, where AllowTemporarily refuses the same
    // number.
    const Case cases[] = {
        {1, 60, L"bad.exe can connect for 1 hour."},
        {2, -1, L"bad.exe can connect until the computer restarts."},
        {0, 0, L"bad.exe can now connect."},
        {7, 0, L"bad.exe can now connect."},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.index);
        const int64_t now = Now();
        app_->AllowBlockedChoice(L"C:\\Apps\\bad.exe", k.index);
        ASSERT_TRUE(Until([&] { return !app_->view.applyBusy; }) && Settle());
        ASSERT_EQ(Kept().apps.size(), 1u);
        const AppEntry e = Kept().apps[0];
        EXPECT_TRUE(e.action);
        EXPECT_EQ(e.until_reboot, k.minutes < 0);
        // 60 minutes gives now plus 60 times kFileTimeMinute; both -1 and 0 give 0, and
        // until_reboot tells those two apart.
        EXPECT_EQ(e.expires, k.minutes > 0 ? now + k.minutes * kFileTimeMinute : 0);
        EXPECT_EQ(app_->view.bannerTitle, k.banner);
    }
}

// With no entry to change, the choice creates one, with the chosen end and updates trusted.
TEST_F(Decisions, TheConfirmationAddsAnEntryForAnUnlistedProgram) {
    StartKeeping();
    const int64_t now = Now();
    app_->AllowBlockedChoice(L"C:\\Apps\\new.exe", 1);
    ASSERT_TRUE(Until([&] { return !app_->view.applyBusy; }) && Settle());
    ASSERT_EQ(Kept().apps.size(), 1u);
    EXPECT_EQ(Kept().apps[0].expires, now + 60 * kFileTimeMinute);
    EXPECT_TRUE(Kept().apps[0].trust_updates);
}

}  // namespace
