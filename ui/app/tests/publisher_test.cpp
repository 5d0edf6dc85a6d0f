// The publisher cache against a stand-in service: one "file_info" per file
// whatever its spelling, the answer's members read with care, nothing asked
// while disconnected, app packages answered without asking (verified only
// when the machine has them installed), and the lines drawn from it.
#include <gtest/gtest.h>

#include "platform/machine/machine.h"
#include "platform/packages/sim_packages.h"
#include "shared/text.h"
#include "ui/app/publisher.h"
#include "ui/app/tests/support/keeping_service.h"
#include "ui/foundation/lang.h"

namespace {

class Publisher : public KeepingTest {
protected:
    // Asks and waits for the answer to be in the cache.
    const PubInfo& Answer(const std::wstring& path) {
        app_->PublisherOf(path);
        EXPECT_TRUE(Until([&] { return app_->PublisherOf(path).done; }));
        return app_->PublisherOf(path);
    }
};

TEST_F(Publisher, OneRequestPerFileWhateverTheSpelling) {
    StartKeeping();
    service_->Answer("file_info", R"({"ok":true,"exists":true,"signed":true,"signer":"Contoso Ltd"})");
    service_->Forget();
    const PubInfo& first = app_->PublisherOf(L"C:\\Apps\\Tool.exe");
    EXPECT_FALSE(first.done) << "waiting";
    app_->PublisherOf(L"c:\\apps\\TOOL.EXE");
    const PubInfo& info = Answer(L"C:\\APPS\\tool.exe");
    EXPECT_TRUE(info.ok && info.exists && info.signed_);
    EXPECT_EQ(info.signer, L"Contoso Ltd");
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("file_info"), 1u);
    EXPECT_EQ(service_->Last("file_info").Get("path").Dump(), R"("C:\\Apps\\Tool.exe")") << "as first passed";
    EXPECT_EQ(app_->publishers.count(L"c:\\apps\\tool.exe"), 1u);
}

TEST_F(Publisher, RepliesAreReadWithCare) {
    StartKeeping();
    struct Case {
        const char* reply;
        bool ok, exists, isSigned;
        const wchar_t* signer;
    };
    const Case cases[] = {
        {R"({"ok":true,"exists":true,"signed":true,"signer":""})", true, true, false, L""},
        {R"({"ok":true,"exists":"yes","signed":1,"signer":7})", true, false, false, L""},
        {R"({"ok":true})", true, false, false, L""},
        {R"({"ok":false,"error":"access denied","exists":true,"signed":true,"signer":"X"})", false, false, false, L""},
        {R"({"ok":true,"exists":false,"signed":false,"signer":"Only Claimed"})", true, false, false, L"Only Claimed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        service_->Answer("file_info", c.reply);
        const PubInfo& info = Answer(L"C:\\Apps\\case" + std::to_wstring(n++) + L".exe");
        EXPECT_EQ(info.ok, c.ok);
        EXPECT_EQ(info.exists, c.exists);
        EXPECT_EQ(info.signed_, c.isSigned);
        EXPECT_EQ(info.signer, c.signer);
    }
}

TEST_F(Publisher, AFailedAnswerStaysAndAWaitingOneIsAskedAgainAfterAReconnection) {
    StartKeeping();
    service_->Answer("file_info", R"({"ok":false,"error":"boom"})");
    EXPECT_FALSE(Answer(L"C:\\Apps\\failed.exe").ok);
    service_->Hold("file_info");
    app_->PublisherOf(L"C:\\Apps\\waiting.exe");
    ASSERT_TRUE(Until([&] { return service_->Count("file_info") == 2; }));
    Post(kStreamConnected);
    EXPECT_EQ(app_->publishers.count(L"c:\\apps\\waiting.exe"), 0u) << "asked again on the next call";
    EXPECT_EQ(app_->publishers.count(L"c:\\apps\\failed.exe"), 1u) << "answered: kept, not retried";
    service_->Release();
    ASSERT_TRUE(Settle());
    EXPECT_TRUE(app_->PublisherOf(L"C:\\Apps\\waiting.exe").done) << "the late answer makes its record again";
}

// Ever new programs do not grow the cache past its bound: the least recently
// looked up answers go, those drawn lately and those still asked stay.
TEST_F(Publisher, TheCacheKeepsTheMostRecentlyLookedUp) {
    StartKeeping();
    PubInfo answered;
    answered.done = answered.ok = true;
    auto key = [](size_t i) { return L"c:\\many\\p" + std::to_wstring(i) + L".exe"; };
    for (size_t i = 0; i < kMaxPublishers; ++i) {
        answered.used = ++app_->publisherUses;
        app_->publishers[key(i)] = answered;
    }
    EXPECT_TRUE(app_->PublisherOf(L"C:\\Many\\p0.exe").done) << "looked up again";
    service_->Hold("file_info");
    app_->PublisherOf(L"C:\\New\\asked.exe");
    EXPECT_LT(app_->publishers.size(), kMaxPublishers);
    EXPECT_EQ(app_->publishers.count(key(0)), 1u);
    EXPECT_EQ(app_->publishers.count(key(1)), 0u) << "the oldest";
    EXPECT_EQ(app_->publishers.count(key(kMaxPublishers - 1)), 1u);
    for (size_t i = 0; i < kMaxPublishers; ++i) app_->PublisherOf(L"C:\\Newer\\p" + std::to_wstring(i) + L".exe");
    EXPECT_LE(app_->publishers.size(), kMaxPublishers);
    EXPECT_EQ(app_->publishers.count(L"c:\\new\\asked.exe"), 1u) << "its answer is on its way";
    service_->Release();
    EXPECT_TRUE(Until([&] { return app_->PublisherOf(L"C:\\New\\asked.exe").done; }));
}

TEST_F(Publisher, NothingIsAskedOrKeptWhileDisconnected) {
    StartKeeping();
    Post(kStreamLost, ERROR_BROKEN_PIPE, L"gone");
    service_->Forget();
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(app_->PublisherOf(L"C:\\Apps\\x.exe").done);
    EXPECT_EQ(app_->publishers.count(L"c:\\apps\\x.exe"), 0u);
    EXPECT_FALSE(app_->PublisherOf(L"").done);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("file_info"), 0u);
}

TEST_F(Publisher, AppPackagesAreVerifiedOnlyWhenTheMachineHasThemInstalled) {
    std::string error;
    ASSERT_TRUE(winsim::packages::InstallPackage({L"Contoso.Notes_2.1.0.0_x64__pub1", {}}, &error)) << error;
    StartKeeping();
    service_->Forget();
    const PubInfo& installed = app_->PublisherOf(L"package:Contoso.Notes_pub1");
    EXPECT_TRUE(installed.done && installed.ok && installed.exists && installed.signed_);
    EXPECT_EQ(installed.signer, L"App package (Microsoft Store / MSIX)");
    // Only named in the user's own registry: what it claims, not verified.
    ASSERT_TRUE(winsim::packages::AddAppContainerMapping(L"HKCU", L"Fake.Bank_pub9", L"Bank", &error)) << error;
    const PubInfo& claimed = app_->PublisherOf(L"PACKAGE:Fake.Bank_pub9");
    EXPECT_TRUE(claimed.done);
    EXPECT_FALSE(claimed.signed_);
    EXPECT_FALSE(claimed.ok);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(service_->Count("file_info"), 0u);
    // "package:" alone names no package: the service is asked.
    Answer(L"package:");
    EXPECT_EQ(service_->Count("file_info"), 1u);
}

// The line's width is what the caller lays the rest of the row out by.
TEST_F(Publisher, TheBadgeNeverTakesMoreThanItIsGiven) {
    StartKeeping();
    Ui& ui = app_->ui;
    ui.layoutPass = true;
    const std::wstring wide(200, L'W');
    EXPECT_LE(PublisherBadge(ui, wide, 0, 10, 120, 13), 120.0f);
    EXPECT_NEAR(PublisherBadge(ui, wide, 0, 10, 120, 13), 120.0f, 0.01f) << "cut to available - (s + 4)";
    EXPECT_FLOAT_EQ(PublisherBadge(ui, L"", 0, 10, 120, 13), MeasureText(L"Unsigned", 400, 13));

    service_->Answer("file_info", R"({"ok":true,"exists":true,"signed":false})");
    Answer(L"C:\\Apps\\plain.exe");
    EXPECT_FLOAT_EQ(PublisherLine(*app_, ui, 1, L"C:\\Apps\\plain.exe", true, 0, 10, 400, 13),
                    13 + 6 + MeasureText(L"Unknown publisher (not signed)", 600, 13))
        << "no claim without a company in the file";
    ui.layoutPass = false;
}

}  // namespace

namespace {

// A program's publisher is judged in one place: what the service recorded
// for its entry, else the service's check of its file, which the pop-up and
// the questions show too. A Windows service's entry is not called unsigned
// while the check of its program says Microsoft Windows signed it.
TEST_F(Publisher, AnEntrysPublisherIsTheOneTheCheckOfItsFileGives) {
    Config c;
    auto entry = [](const wchar_t* path, const wchar_t* signer) {
        AppEntry e;
        e.path = path;
        e.signer = signer;
        return e;
    };
    c.apps = {entry(L"service:BITS", L""), entry(L"C:\\Apps\\signed.exe", L"Fabrikam Inc."),
              entry(L"C:\\Apps\\plain.exe", L""), entry(L"C:\\Apps\\failed.exe", L"")};
    for (const wchar_t* file : {L"C:\\Apps\\signed.exe", L"C:\\Apps\\plain.exe", L"C:\\Apps\\failed.exe"})
        PutFile(file, "MZ");
    StartKeeping(c);
    service_->Answer("file_info", [](const Json& request) {
        const std::string path = request.Get("path").stringValue;
        if (path == "service:BITS" || path == "C:\\Windows\\System32\\svchost.exe")
            return std::string(R"({"ok":true,"exists":true,"signed":true,"signer":"Microsoft Windows"})");
        if (path == "C:\\Apps\\failed.exe") return std::string(R"({"ok":false,"error":"unreadable"})");
        return std::string(R"({"ok":true,"exists":true,"signed":false,"signer":""})");
    });
    service_->Forget();

    // The page shows the entries: it asks about those without a recorded
    // signer, as the pop-up asks about the program it shows.
    app_->SetPage(kPageApplications);
    InvalidateRect(app_->hwnd, nullptr, FALSE);
    UpdateWindow(app_->hwnd);
    auto answered = [&](const wchar_t* path) {
        auto it = app_->publishers.find(ToLower(path));
        return it != app_->publishers.end() && it->second.done;
    };
    ASSERT_TRUE(Until([&] {
        return answered(L"service:BITS") && answered(L"C:\\Apps\\plain.exe") && answered(L"C:\\Apps\\failed.exe");
    }) && Settle());
    UpdateWindow(app_->hwnd);

    struct Case {
        size_t entry;
        bool known;
        const wchar_t* signer;
    };
    const Case cases[] = {{0, true, L"Microsoft Windows"}, {1, true, L"Fabrikam Inc."}, {2, true, L""},
                          {3, false, L""}};
    for (const Case& k : cases) {
        const AppEntry& e = app_->view.config.apps[k.entry];
        SCOPED_TRACE(winsim::Narrow(e.path));
        std::wstring signer = L"?";
        EXPECT_EQ(EntrySigner(*app_, e, signer), k.known);
        if (k.known) EXPECT_EQ(signer, k.signer);
    }
    // The same judgement as the pop-up's for the program behind the service.
    const PubInfo& svchost = Answer(L"C:\\Windows\\System32\\svchost.exe");
    EXPECT_TRUE(svchost.signed_);
    EXPECT_EQ(svchost.signer, L"Microsoft Windows");
}

}  // namespace
