// Update checks and downloads against the tests' own HTTPS endpoint: the
// downloader's limits, redirects and cancellation, the check's outcome in
// the update state, the registry and the status, and the update folder.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/machine/sim_clock.h"
#include "platform/registry/sim_registry.h"
#include "service/engine/hooks.h"
#include "service/host/host.h"
#include "service/host/tests/support/update_server.h"
#include "service/host/update.h"
#include "shared/paths.h"
#include "shared/text.h"

namespace {

// Serves answers from a local HTTPS endpoint, then either calls the downloader directly or forces
// an update check, and compares what the caller, the registry, the status and the log show. The
// check runs on a worker, so a test serves its manifest first, calls Check, and waits with
// WaitForWorker before it reads any outcome. Direct downloads return their result at once.
class UpdateCheckTest : public UpdateServerTest {
protected:
    // Downloads the path; the error text, or "ok" with the bytes the sink got.
    std::wstring Download(const std::string& path, int64_t max, std::string* got = nullptr) {
        std::string received;
        std::wstring error;
        const bool ok = HttpsDownload(
            FromUtf8(server_.Origin() + path), max,
            [&received](const BYTE* bytes, DWORD count) {
                // Chunks are appended in arrival order. Returning true lets the download go on; a
                // false return ends it.
                received.append(reinterpret_cast<const char*>(bytes), count);
                return true;
            },
            nullptr, error);
        // Copied on failure too, so a test can see how much reached the sink, and what an earlier
        // call left in the string is replaced.
        if (got) *got = received;
        return ok ? L"ok" : error;
    }
    // Starts a forced check, logged as "manual". The configuration lock is held only for the tick
    // and is free again before the caller waits for the worker.
    void Check() {
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        UpdateTick(ActiveConfig(), true);
    }
};

TEST_F(UpdateCheckTest, DownloaderLimitsAndAnswers) {
    const std::string body(100000, 'b');
    winsim::TestResponse redirect;
    redirect.status = 302;
    // Points at a path that would answer with the full body, so a followed redirect would show up
    // as "ok".
    redirect.headers = {{"Location", server_.Origin() + "/whole"}};
    server_.Serve("/redirect", redirect);
    winsim::TestResponse whole;
    whole.body = body;
    server_.Serve("/whole", whole);
    winsim::TestResponse noLength;
    noLength.kind = winsim::TestResponse::Kind::NoLength;
    noLength.body = body;
    server_.Serve("/nolength", noLength);
    winsim::TestResponse cut;
    cut.kind = winsim::TestResponse::Kind::CutOff;
    cut.body = body;
    // Only 5000 of the 100000 bytes are sent before the connection ends.
    cut.cutAt = 5000;
    server_.Serve("/cut", cut);
    winsim::TestResponse exact;
    // 65536 bytes, exactly the limit used below, while "/over" has one byte more. Together they
    // pin the limit as inclusive.
    exact.body = std::string(0x10000, 'e');
    server_.Serve("/exact", exact);
    winsim::TestResponse over;
    over.body = std::string(0x10001, 'e');
    server_.Serve("/over", over);
    winsim::TestResponse missing;
    missing.status = 404;
    server_.Serve("/missing", missing);

    std::string got;
    EXPECT_EQ(Download("/whole", 100000, &got), L"ok");
    EXPECT_EQ(got, body);
    EXPECT_EQ(Download("/redirect", 100000), L"HTTP 302");
    // The one request is the direct download above; following the redirect would have made it two.
    EXPECT_EQ(server_.Requests("/whole"), 1u);  // the location was not followed
    EXPECT_EQ(Download("/missing", 100000), L"HTTP 404");
    EXPECT_EQ(Download("/nolength", 100000, &got), L"ok");
    EXPECT_EQ(got, body);
    // WinHTTP itself reports a body that ends before its declared length.
    EXPECT_EQ(Download("/cut", 100000), WinHttpErrorText(ERROR_WINHTTP_CONNECTION_ERROR));
    EXPECT_EQ(Download("/exact", 0x10000), L"ok");
    // A declared length above the limit ends it before any byte is taken.
    EXPECT_EQ(Download("/over", 0x10000, &got), L"the file is larger than expected");
    EXPECT_TRUE(got.empty());
    // Without a length the body is read until it crosses the limit; the sink
    // has the chunks before that one only.
    EXPECT_EQ(Download("/nolength", 99999, &got), L"the file is larger than expected");
    // The limit is one byte short of the 100000-byte body, so the chunk that crosses it is
    // withheld whole, not trimmed to fit.
    EXPECT_LT(got.size(), 99999u);
    // What did arrive must be an unbroken start of the body, with no chunk lost or out of order.
    EXPECT_EQ(got, body.substr(0, got.size()));

    std::wstring error;
    auto sink = [](const BYTE*, DWORD) { return true; };
    // The host and port are right and only the scheme is plain http, which is refused as an
    // address before the limit of 10 can matter.
    EXPECT_FALSE(HttpsDownload(FromUtf8("http://127.0.0.1:" + std::to_string(server_.Port()) + "/whole"), 10, sink,
                               nullptr, error));
    EXPECT_EQ(error, L"invalid address");
    EXPECT_FALSE(HttpsDownload(L"not an address", 10, sink, nullptr, error));
    EXPECT_EQ(error, L"invalid address");
    // The limit of 1 MiB is well above the 100000-byte body, so only the refusing sink can end
    // this download.
    EXPECT_FALSE(HttpsDownload(FromUtf8(server_.Origin() + "/whole"), 1 << 20,
                               [](const BYTE*, DWORD) { return false; }, nullptr, error));
    EXPECT_EQ(error, L"cannot save the file");
}

// The stop ends a download at any step: before the answer and while the
// body trickles. The machine's clock stands still, so no time-out can end it
// instead.
TEST_F(UpdateCheckTest, StoppingEndsADownloadPromptly) {
    winsim::FreezeClock(true);
    winsim::TestResponse slow;
    slow.kind = winsim::TestResponse::Kind::Slow;
    slow.body = std::string(100000, 's');
    // Pieces of 10 bytes make 10000 pieces, and with 100 ms between them the body takes about 1000
    // seconds, far too long to finish before the stop.
    slow.piece = 10;
    slow.pauseMs = 100;
    server_.Serve("/slow", slow);
    winsim::TestResponse stall;
    stall.kind = winsim::TestResponse::Kind::Stall;
    server_.Serve("/stall", stall);
    for (const char* path : {"/slow", "/stall"}) {
        SCOPED_TRACE(path);
        // StopUpdateWorker leaves the stop set, so the second round would be refused at its start
        // without this reset.
        SetUpdateStopping(false);
        std::wstring result;
        std::thread worker([&] { result = Download(path, 1 << 20); });
        // The stop must hit a download already under way; sent earlier, it would only test the
        // refusal at the start.
        ASSERT_TRUE(server_.WaitForRequests(path, 1));
        StopUpdateWorker();
        // The result is written on the worker thread, so it may be read only after the join.
        worker.join();
        EXPECT_EQ(result, L"the service is stopping");
    }
    // A download asked for once the stop began does not start.
    EXPECT_EQ(Download("/slow", 1 << 20), L"the service is stopping");
    // Still the single request from the loop: the refusal comes before the server is contacted.
    EXPECT_EQ(server_.Requests("/slow"), 1u);
    // The stop outlives the test body and would refuse downloads started later in the same
    // process.
    SetUpdateStopping(false);
}

TEST_F(UpdateCheckTest, CheckFindsANewerBuildAndReportsIt) {
    ManifestFields fields;
    // The text goes into the manifest's JSON as it stands, hence the leading comma.
    fields.extra = ",\"notes_en\":\"Fixes\"";
    ServeManifest(fields.Text(Base()));
    Check();
    ASSERT_TRUE(WaitForWorker());
    EXPECT_EQ(State(), L"available");
    const Json status = Status();
    EXPECT_EQ(status.Get("state").AsWString(), L"available");
    EXPECT_EQ(status.Get("channel").AsWString(), L"stable");
    EXPECT_GT(status.Get("last_check").AsInt64(), 0);
    EXPECT_FALSE(status.Has("error"));
    EXPECT_FALSE(status.Has("progress"));
    const Json& latest = status.Get("latest");
    EXPECT_EQ(latest.Get("version").AsWString(), L"1.2.3");
    EXPECT_EQ(latest.Get("build").AsInt64(), 49);
    EXPECT_EQ(latest.Get("notes_en").AsWString(), L"Fixes");
    // Compares names and order exactly, so a field added to or dropped from the reported build
    // fails here.
    EXPECT_EQ(latest.keys, (std::vector<std::string>{"version", "build", "date", "size", "notes_sk", "notes_en"}));
    uint64_t lastCheck = 0;
    ASSERT_TRUE(ReadUpdateQword(L"LastCheck", lastCheck));
    EXPECT_EQ(static_cast<int64_t>(lastCheck), status.Get("last_check").AsInt64());
    EXPECT_TRUE(Logged("Update check (stable, manual): latest 1.2.3 build 49 - available"));
    EXPECT_TRUE(server_.LastRequest("/dl/update/latest.json").find("no-cache") != std::string::npos);

    // The same build as the running one is no update.
    fields.build = "48";
    ServeManifest(fields.Text(Base()));
    Check();
    ASSERT_TRUE(WaitForWorker());
    EXPECT_EQ(State(), L"idle");
    // The build found by the first check must vanish from the status, not linger beside the idle
    // state.
    EXPECT_FALSE(Status().Has("latest"));
    EXPECT_TRUE(Logged("Update check (stable, manual): latest 1.2.3 build 48 - this version is up to date"));
}

TEST_F(UpdateCheckTest, FailedCheckKeepsWhatTheLastGoodOneFound) {
    ServeManifest(ManifestFields().Text(Base()));
    Check();
    ASSERT_TRUE(WaitForWorker());
    const Json before = Status();
    ASSERT_TRUE(before.Has("latest"));

    // The first case adds one space after signing, which shows that the signature covers the exact
    // bytes and not the parsed content. In the third, the manifest of 65537 bytes fails on its
    // size, so its meaningless signature is never the reported reason.
    struct Case {
        std::string manifest, signature;
        std::wstring error;
    } cases[] = {
        {ManifestFields().Text(Base()) + " ", SignatureFileFor(ManifestFields().Text(Base())),
         L"the manifest signature is not valid"},
        {ManifestFields().Text(Base()), "ES256 nobody x", L"the manifest is signed with an unknown key"},
        {std::string(0x10001, ' '), "x", L"the file is larger than expected"},
    };
    for (const Case& c : cases) {
        ServeManifest(c.manifest, "stable", &c.signature);
        Check();
        ASSERT_TRUE(WaitForWorker());
        const Json after = Status();
        EXPECT_EQ(after.Get("state").AsWString(), L"error");
        EXPECT_EQ(after.Get("error").AsWString(), c.error);
        // The time of the last check moves only when a check succeeds.
        EXPECT_EQ(after.Get("last_check").AsInt64(), before.Get("last_check").AsInt64());
        EXPECT_EQ(after.Get("latest").Dump(), before.Get("latest").Dump());
        EXPECT_TRUE(Logged("Update check failed (stable): " + ToUtf8(c.error)));
    }
    // No signature file at all.
    ServeManifest(ManifestFields().Text(Base()));
    // Must follow ServeManifest, which puts a valid signature at this address.
    server_.Serve("/dl/update/latest.json.sig", winsim::TestResponse{404});
    Check();
    ASSERT_TRUE(WaitForWorker());
    EXPECT_EQ(Error(), L"HTTP 404");
}

TEST_F(UpdateCheckTest, ChannelComesFromTheRegistry) {
    struct Case {
        const wchar_t* value;
        const char* channel;
    } cases[] = {{L"test", "test"}, {L"Test", "stable"}, {L"beta", "stable"}};
    for (const Case& c : cases) {
        const std::wstring value = c.value;
        ASSERT_EQ(RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"UpdateChannel", REG_SZ, value.c_str(),
                                  static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR))),
                  ERROR_SUCCESS);
        EXPECT_EQ(ReadUpdateChannel(), FromUtf8(c.channel)) << ToUtf8(value);
    }
    // A manifest published for "test" fetched on "stable".
    ManifestFields fields;
    // The loop left "beta" in the registry, which reads as "stable", so this manifest is served
    // and fetched there. Its signature is valid and only the channel differs.
    fields.channel = "test";
    ServeManifest(fields.Text(Base()));
    Check();
    ASSERT_TRUE(WaitForWorker());
    EXPECT_EQ(Error(), L"the manifest is for another channel (test)");
    // On the test channel the test address is asked.
    const std::wstring test = L"test";
    RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Brackmoor", L"UpdateChannel", REG_SZ, test.c_str(),
                    static_cast<DWORD>((test.size() + 1) * sizeof(WCHAR)));
    ServeManifest(fields.Text(Base()), "test");
    Check();
    ASSERT_TRUE(WaitForWorker());
    EXPECT_EQ(State(), L"available");
    EXPECT_EQ(Status().Get("channel").AsWString(), L"test");
}

TEST_F(UpdateCheckTest, CheckWaitsForTheRuleAtMostAboutFiveSeconds) {
    ServeManifest(ManifestFields().Text(Base()));
    UpdateRuleReady = false;
    const uint64_t start = GetTickCount64();
    Check();
    // The wait passes on the machine's clock, moved here in steps of 100 ms.
    for (int i = 0; i < 6000 && UpdateBusy; ++i) {
        winsim::AdvanceClock(100);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(WaitForWorker());
    // At least 53 steps of 100 ms must pass, so a check that skips the wait fails here.
    EXPECT_GE(GetTickCount64() - start, 5300u);
    // The rule never became ready, yet the check goes ahead and succeeds once the wait runs out.
    EXPECT_EQ(State(), L"available");
    EXPECT_FALSE(UpdateRuleRequested);
}

TEST_F(UpdateCheckTest, FolderCleaningKeepsTheLogAndSubfolders) {
    const std::wstring folder = UpdateFolder();
    PutFile(folder + L"\\setup.exe", "x");
    PutFile(folder + L"\\setup.exe.part", "x");
    PutFile(folder + L"\\INSTALL.LOG", "log");
    // Cleaning must neither delete files inside a subfolder nor remove the subfolder.
    PutFile(folder + L"\\sub\\keep.txt", "k");
    CleanUpdateFolder();
    EXPECT_FALSE(Exists(folder + L"\\setup.exe"));
    EXPECT_FALSE(Exists(folder + L"\\setup.exe.part"));
    EXPECT_TRUE(Exists(folder + L"\\INSTALL.LOG"));
    EXPECT_TRUE(Exists(folder + L"\\sub\\keep.txt"));
    RemoveDirectoryW(folder.c_str());  // not empty: stays
    CleanUpdateFolder();               // a missing folder is no fault either
}

TEST_F(UpdateCheckTest, WinHttpErrorTexts) {
    // Three paths: a code with its own text, a WinHTTP code without one, which falls back to the
    // bare number, and a code below the WinHTTP range, which gets the ordinary system error text.
    EXPECT_EQ(WinHttpErrorText(12002), L"The operation timed out (12002)");
    EXPECT_EQ(WinHttpErrorText(12199), L"network error 12199");
    EXPECT_EQ(WinHttpErrorText(5), ErrorText(5));
}

}  // namespace
