#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/win.h"
#include "platform/testing/machine_fixture.h"
#include "shared/appspec.h"
#include "shared/netparse.h"

namespace {

TEST(AppSpec, TheFormsAreToldApart) {
    struct Case {
        std::wstring spec;
        bool system, service, package;
        std::wstring serviceName, packageName;
    };
    const Case cases[] = {
        {L"System", true, false, false, L"", L""},
        {L"SYSTEM", true, false, false, L"", L""},
        {L"system", true, false, false, L"", L""},
        {L" System", false, false, false, L"", L""},  // no trimming here
        {L"System32", false, false, false, L"", L""},
        {L"service:  Dnscache \t", false, true, false, L"Dnscache", L""},
        {L"SERVICE:wuauserv", false, true, false, L"wuauserv", L""},
        {L"service:", false, false, false, L"", L""},       // the prefix alone
        {L"service: ", false, true, false, L"", L""},       // a blank after it is a character
        {L"serviceDnscache", false, false, false, L"", L""},
        {L"service Dnscache", false, false, false, L"", L""},
        {L"package:microsoft.windowsstore_8wekyb3d8bbwe", false, false, true, L"",
         L"microsoft.windowsstore_8wekyb3d8bbwe"},
        {L"Package: Contoso.App_abc ", false, false, true, L"", L"Contoso.App_abc"},
        {L"package:", false, false, false, L"", L""},
        {L"C:\\Program Files\\Tool\\tool.exe", false, false, false, L"", L""},
        {L"%ProgramFiles%\\*\\app?.exe", false, false, false, L"", L""},
        {L"", false, false, false, L"", L""},
        {L"sERVICE:x", false, true, false, L"x", L""},
        {L"pACKAGE:x", false, false, true, L"", L"x"},
        {L"rervice:x", false, false, false, L"", L""},
        {L"Sackage:x", false, false, false, L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(winsim::Narrow(c.spec));
        EXPECT_EQ(IsSystemSpec(c.spec), c.system);
        EXPECT_EQ(IsServiceSpec(c.spec), c.service);
        EXPECT_EQ(IsPackageSpec(c.spec), c.package);
        EXPECT_EQ(ServiceNameOf(c.spec), c.serviceName);
        EXPECT_EQ(PackageNameOf(c.spec), c.packageName);
    }
    // A first character beyond ASCII is judged as the ordinal comparison
    // without regard to case judges it (a long s is an S in upper case).
    for (const std::wstring spec : {L"\u017Fervice:x", L"\u0131service:x", L"\u00DEackage:x", L"\u212Aervice:x"}) {
        SCOPED_TRACE(winsim::Narrow(spec));
        auto prefixed = [&spec](const wchar_t* prefix) {
            return CompareStringOrdinal(spec.c_str(), 8, prefix, 8, TRUE) == CSTR_EQUAL;
        };
        EXPECT_EQ(IsServiceSpec(spec), prefixed(L"service:"));
        EXPECT_EQ(IsPackageSpec(spec), prefixed(L"package:"));
    }
}

class AppSpecMachine : public winsim::MachineTest {};

TEST_F(AppSpecMachine, SystemImageIsTheKernelFile) {
    EXPECT_EQ(SystemImagePath(), L"C:\\Windows\\System32\\ntoskrnl.exe");
}

TEST(AppSpec, DnsTokenIsAWholeItemOfAnyCase) {
    struct Case {
        std::wstring list;
        bool has;
    };
    const Case cases[] = {
        {L"10.0.0.1, $DNS", true},
        {L"$dns", true},
        {L" ;$Dns\t", true},
        {L"10.0.0.1;$dns;10.0.0.2", true},
        {L"$dnsx", false},
        {L"x$dns", false},
        {L"$dns1, 10.0.0.1", false},
        {L"", false},
        {L"10.0.0.0/8", false},
    };
    for (const Case& c : cases) EXPECT_EQ(HasDnsToken(c.list), c.has) << winsim::Narrow(c.list);
}

TEST(AppSpec, DnsTokenExpansion) {
    struct Case {
        std::wstring list, replacement, result;
    };
    const Case cases[] = {
        {L"$dns;10.0.0.1", L"192.0.2.1, 2001:db8::53", L"192.0.2.1, 2001:db8::53, 10.0.0.1"},
        {L"$dns", L"", L""},
        {L"10.0.0.1 $DNS  10.0.0.2", L"", L"10.0.0.1, 10.0.0.2"},
        {L"10.0.0.1;10.0.0.2\t10.0.0.3", L"192.0.2.1", L"10.0.0.1, 10.0.0.2, 10.0.0.3"},
        {L"$dns, $dns", L"192.0.2.1", L"192.0.2.1, 192.0.2.1"},
        {L"", L"192.0.2.1", L""},
        {L"$dns, 10.0.0.1 - 10.0.0.5", L"192.0.2.1", L"192.0.2.1, 10.0.0.1-10.0.0.5"},
        {L"10.0.0.1\t-\t10.0.0.5;$dns", L"", L"10.0.0.1-10.0.0.5"},
    };
    for (const Case& c : cases) {
        const std::wstring expanded = ExpandDnsToken(c.list, c.replacement);
        EXPECT_EQ(expanded, c.result) << winsim::Narrow(c.list);
        // A list that loads still parses once the token is replaced.
        std::vector<AddressEntry> entries;
        std::wstring error;
        EXPECT_TRUE(ParseAddressList(c.list, entries) && ParseAddressList(expanded, entries, &error))
            << winsim::Narrow(c.list) << ": " << winsim::Narrow(error);
    }
}

TEST(AppSpec, PathStemDropsVersionCharacters) {
    EXPECT_EQ(AppPathStem(L"1.2.3"), L"");
    EXPECT_EQ(AppPathStem(L"Tool-1.2_beta"), L"toolbeta");
    EXPECT_EQ(AppPathStem(L"app-64"), L"app");
    EXPECT_EQ(AppPathStem(L"\u00C9dition 2"), L"\u00E9dition ");
}

TEST(AppSpec, SameProgramAfterAnUpdate) {
    struct Case {
        std::wstring before, after;
        bool same;
    };
    const Case cases[] = {
        {L"C:\\Apps\\Tool\\1.2.3\\tool.exe", L"C:\\Apps\\Tool\\1.2.4\\tool.exe", true},
        {L"C:\\Apps\\tool-1.2\\bin\\tool.exe", L"C:\\Apps\\TOOL-1.3\\bin\\tool.exe", true},
        {L"C:\\Apps\\app-1.0\\app.exe", L"C:\\Apps\\app_2.0\\app.exe", true},
        {L"C:/Apps/Tool/1.2.3/tool.exe", L"c:\\apps\\tool\\1.2.4\\TOOL.EXE", true},
        {L"C:\\Apps\\\\Tool\\1.0\\tool.exe", L"C:\\Apps\\Tool\\2.0\\tool.exe", true},  // empty parts dropped
        {L"C:\\Apps\\v1\\tool.exe", L"C:\\Apps\\beta\\tool.exe", false},   // no digit in beta
        {L"C:\\Apps\\a1\\tool.exe", L"C:\\Apps\\b2\\tool.exe", false},     // other stems
        {L"C:\\Apps\\1.0\\tool-1.exe", L"C:\\Apps\\1.0\\tool-2.exe", false},  // file name differs
        {L"C:\\Apps\\1.0\\x\\tool.exe", L"C:\\Apps\\2.0\\y\\tool.exe", false},  // two folders differ
        {L"C:\\Apps\\1.0\\tool.exe", L"C:\\Apps\\2.0\\1\\tool.exe", false},  // other depth
        {L"C:\\tool.exe", L"C:\\tool.exe", false},                         // fewer than three parts
        {L"C:\\1\\t.exe", L"C:\\2\\t.exe", true},                          // three parts suffice
        {L"C:\\Apps\\1.0\\tool.exe", L"C:\\Apps\\1.0\\tool.exe", false},   // equal paths
        {L"", L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SameAppAfterUpdate(c.before, c.after), c.same)
            << winsim::Narrow(c.before) << " -> " << winsim::Narrow(c.after);
}

TEST(AppSpec, ExpiredEntriesAreRemovedInOrder) {
    const int64_t now = 133000000000000000;
    const int64_t boot = now - 3600LL * 10000000;
    struct Entry {
        const wchar_t* path;
        int64_t added, expires;
        bool untilReboot;
        bool ends;
    };
    const Entry entries[] = {
        {L"C:\\ends-now.exe", 0, now, false, true},
        {L"C:\\one-unit-left.exe", 0, now + 1, false, false},
        {L"C:\\past.exe", 5, 1, false, true},
        {L"C:\\reboot-unknown-time.exe", 0, 0, true, true},
        {L"C:\\reboot-before-boot.exe", boot - 1, 0, true, true},
        {L"C:\\reboot-at-boot.exe", boot, 0, true, false},
        {L"C:\\reboot-after-boot.exe", boot + 1, 0, true, false},
        {L"C:\\permanent.exe", 0, 0, false, false},
        {L"C:\\reboot-and-expired.exe", now, now - 1, true, true},
    };
    Config config;
    std::vector<std::wstring> expectEnded, expectKept;
    for (const Entry& e : entries) {
        AppEntry app;
        app.path = e.path;
        app.added = e.added;
        app.expires = e.expires;
        app.until_reboot = e.untilReboot;
        config.apps.push_back(app);
        (e.ends ? expectEnded : expectKept).push_back(e.path);
    }
    const std::vector<AppEntry> ended = ExpiredApps(config, now, boot);
    std::vector<std::wstring> gotEnded, gotKept;
    for (const AppEntry& a : ended) gotEnded.push_back(a.path);
    for (const AppEntry& a : config.apps) gotKept.push_back(a.path);
    EXPECT_EQ(gotEnded, expectEnded);
    EXPECT_EQ(gotKept, expectKept);
    EXPECT_EQ(ended[0].expires, now);  // the removed entries are whole copies

    // A second call finds nothing more.
    EXPECT_TRUE(ExpiredApps(config, now, boot).empty());
    EXPECT_EQ(config.apps.size(), expectKept.size());
}

}  // namespace
