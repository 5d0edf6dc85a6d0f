// Installing an update end to end on one machine: the download and its
// checks, the helper copy of the service program running the tests'
// installer, the result recorded by the service and the user interface
// reopened in the user's session.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include "platform/machine/machine.h"
#include "platform/sessions/sim_sessions.h"
#include "platform/trust/sim_trust.h"
#include "service/engine/hooks.h"
#include "service/host/host.h"
#include "service/host/modules.h"
#include "service/host/tests/support/pipe_client.h"
#include "service/host/tests/support/update_server.h"
#include "service/host/update.h"
#include "shared/paths.h"
#include "shared/text.h"
#include "shared/update_notice.h"

namespace {

// Takes a path of the build host, whereas ReadHostFile is given a Windows path of the simulated
// machine. Binary mode keeps each byte as it is, which matters because the result is hashed and
// signed as an installer. A file that cannot be opened gives an empty string and no failure here.
std::string HostFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The tests share one pattern: MakeInstaller gives some bytes a signer and a version, Offer serves
// them and records them as the update found, and Install runs the worker to its end. The helper
// and the programs it starts run on after that, so their effects are polled with WaitFor through
// stored values and the text files in C:\UpdTest.
class UpdateInstallTest : public UpdateServerTest {
protected:
    void SetUp() override {
        UpdateServerTest::SetUp();
        // Programs this test starts act as LocalSystem, as the service's do.
        const char* identity = getenv("WINSIM_IDENTITY");
        // Copied before setenv, which may invalidate the pointer getenv returned. The separate
        // flag tells an unset variable from an empty one, so that TearDown can unset it again
        // instead of leaving it set to nothing.
        savedIdentity_ = identity ? identity : "";
        hadIdentity_ = identity != nullptr;
        setenv("WINSIM_IDENTITY", "system", 1);
        SetUpdateHelperSourceForTesting(winsim::WindowsPathOf(BRACKMOOR_SVC));
        ServiceRestartPauseMs = 50;
    }
    void TearDown() override {
        PutFile(L"C:\\UpdTest\\release", "");
        // Null in the tests that never call RegisterService. ControlService only asks for the
        // stop, so the wait of up to 30 seconds keeps the service's process from running on into
        // the base class's clean-up and the next test. Its result is ignored because the service
        // may never have been started.
        if (service_) {
            SERVICE_STATUS status{};
            ControlService(service_, SERVICE_CONTROL_STOP, &status);
            WaitServiceState(service_, SERVICE_STOPPED, 30000);
            CloseServiceHandle(service_);
        }
        if (manager_) CloseServiceHandle(manager_);
        SetUpdateHelperSourceForTesting(L"");
        // Both waits are globals of the process, so a value shortened by one test would carry over
        // into the next. 1800000 ms is the usual half hour for an installer; one test lowers it to
        // 300.
        InstallerWaitMs = 1800000;
        ServiceRestartPauseMs = 2000;
        if (hadIdentity_)
            setenv("WINSIM_IDENTITY", savedIdentity_.c_str(), 1);
        else
            unsetenv("WINSIM_IDENTITY");
        UpdateServerTest::TearDown();
    }

    // "BrackmoorSvc" as a service of the machine that the helper can start.
    void RegisterService() {
        // An ASSERT in here leaves only this function, not the calling test. After a failure
        // service_ stays null, which ServiceRunning reports as not running, so the test then fails
        // at its wait for the service.
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        // Quoted because the service manager splits an unquoted path at its spaces when it looks
        // for the program.
        const std::wstring path = L"\"" + winsim::WindowsPathOf(TEST_SERVICE_PROGRAM) + L"\"";
        // Registered for start on demand and not started here. When ServiceRunning later turns
        // true, it is therefore the helper's doing, which is what the tests want to see.
        service_ = CreateServiceW(manager_, kServiceName, kServiceName, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                                  nullptr, nullptr);
        ASSERT_NE(service_, nullptr) << GetLastError();
    }
    bool ServiceRunning() {
        SERVICE_STATUS status{};
        return service_ && QueryServiceStatus(service_, &status) && status.dwCurrentState == SERVICE_RUNNING;
    }

    // An installer file of the machine: signed and with a version record as
    // asked; its bytes.
    std::string MakeInstaller(const std::wstring& path, const std::string& bytes, const std::wstring& signer,
                              uint16_t major, uint16_t minor, uint16_t patch, uint16_t build) {
        // Written as a download would be, so the machine lets it run.
        const size_t slash = path.rfind(L'\\');
        // Creates just the last folder of the path, for example C:\Dist for C:\Dist\setup.exe. The
        // result is ignored since the folder often exists already; if it is really missing, the
        // CreateFileW check below fails.
        CreateDirectoryW(path.substr(0, slash).c_str(), nullptr);
        HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(file, INVALID_HANDLE_VALUE);
        DWORD written = 0;
        EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
        CloseHandle(file);
        std::string error;
        // An empty signer leaves the file unsigned, which the mismatch table needs for its
        // unsigned row.
        if (!signer.empty()) {
            EXPECT_TRUE(winsim::SignFile(path, signer, &error)) << error;
        }
        winsim::VersionInfo info;
        info.fileVersion[0] = major;
        info.fileVersion[1] = minor;
        info.fileVersion[2] = patch;
        info.fileVersion[3] = build;
        EXPECT_TRUE(winsim::AttachVersionInfo(path, info, &error)) << error;
        // These are the bytes as written, before the signature and version record were added.
        // Callers serve them for download and expect the downloaded copy to carry the same signer
        // and version, so signing must not change the file's contents.
        return bytes;
    }
    // Serves the installer bytes at /dl/<name> and makes the signed manifest
    // the latest one found.
    UpdateManifest Offer(const std::string& name, const std::string& bytes, int64_t build = 49,
                         const std::string* sha = nullptr, int64_t size = -1) {
        winsim::TestResponse installer;
        installer.body = bytes;
        server_.Serve("/dl/" + name, installer);
        unsigned char digest[32];
        BCRYPT_ALG_HANDLE alg = nullptr;
        BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        // BCryptHash takes a pointer to non-const input, hence the copy.
        std::string copy = bytes;
        BCryptHash(alg, nullptr, 0, reinterpret_cast<PUCHAR>(copy.data()), static_cast<ULONG>(copy.size()), digest, 32);
        BCryptCloseAlgorithmProvider(alg, 0);
        UpdateManifest m;
        m.channel = L"stable";
        m.version = L"1.2.3";
        m.build = build;
        m.url = FromUtf8(Base() + name);
        // A negative size means the true size and a null sha means the true digest. A test passes
        // its own value only to make the manifest disagree with what is served.
        m.size = size >= 0 ? size : static_cast<int64_t>(bytes.size());
        m.sha256 = sha ? FromUtf8(*sha) : FromUtf8(winsim::HexOf(digest, 32));
        // Writes directly what a successful check would have left, so no manifest is fetched or
        // verified on this path. The three fields change under one lock, so that a reader holding
        // it cannot see "available" together with an old manifest.
        std::lock_guard<std::mutex> lock(UpdateStateLock());
        UpdateData().available = true;
        UpdateData().latest = m;
        UpdateData().state = L"available";
        return m;
    }
    // Folds each outcome into one string that a test can compare: "refused: " and the reason when
    // nothing was started, the worker's error text when the state is "error", otherwise the state
    // itself, such as "installing". The prefix keeps a refusal at the start from passing for an
    // error the worker reported with the same words.
    std::wstring Install(DWORD session = 0xFFFFFFFF, const std::wstring& language = L"") {
        std::wstring error;
        if (!StartUpdateInstall(session, language, WakeEvent.load(), error)) return L"refused: " + error;
        if (!WaitForWorker()) return L"worker did not end";
        return State() == L"error" ? Error() : State();
    }
    // Polls every 20 ms, so the default of 90 seconds is 4500 tries. Running out of time only
    // returns false; the caller has to wrap the call in EXPECT or ASSERT for the test to fail.
    bool WaitFor(const std::function<bool()>& done, int seconds = 90) {
        for (int i = 0; i < seconds * 50; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    void Tick() {
        // ConfigLock is held for the whole tick because UpdateTick works on the configuration that
        // ActiveConfig hands out.
        std::lock_guard<std::recursive_mutex> lock(ConfigLock());
        UpdateTick(ActiveConfig(), false);
    }
    std::string UiStarts() { return ReadHostFile(L"C:\\UpdTest\\ui-starts.txt"); }

    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    std::string savedIdentity_;
    bool hadIdentity_ = false;
};

// Three processes take turns here. Install returns when the worker has checked the download and
// started the helper; the helper runs the installer and leaves HelperExit; a tick of this process
// then turns HelperExit and the Pending values into the LastInstall values and reopens the window.
// Each wait below marks one of these handovers.
TEST_F(UpdateInstallTest, DownloadedInstallerRunsThroughTheHelperAndTheUiReopens) {
    RegisterService();
    winsim::SetUserAccountControl(true);
    const DWORD session = winsim::SignIn(L"alice");  // an administrator: her session token is limited
    ASSERT_NE(session, 0u);
    const std::string bytes = MakeInstaller(L"C:\\Dist\\setup.exe", HostFile(TEST_INSTALLER_PROGRAM),
                                            kMakerPublisherName, 1, 2, 3, 49);
    // The installer program ends with the code written here. Anything but 0 would do; 7 is easy to
    // recognise again in HelperExit and in the detail text.
    PutFile(L"C:\\UpdTest\\installer-exit.txt", "7");
    Offer("setup.exe", bytes);

    EXPECT_EQ(Install(session, L"pt-BR"), L"installing");
    const std::wstring folder = UpdateFolder();
    EXPECT_TRUE(Exists(folder + L"\\setup.exe"));
    // The download is written under the .part name, so a file with the final name is a complete
    // one.
    EXPECT_FALSE(Exists(folder + L"\\setup.exe.part"));
    DWORD pending = 0, pendingSession = 0;
    ASSERT_TRUE(ReadUpdateDword(L"PendingBuild", pending));
    EXPECT_EQ(pending, 49u);
    EXPECT_EQ(ReadUpdateString(L"PendingVersion"), L"1.2.3");
    ASSERT_TRUE(ReadUpdateDword(L"PendingSession", pendingSession));
    EXPECT_EQ(pendingSession, session);
    EXPECT_TRUE(Logged("Installing update 1.2.3 build 49 (verified: SHA-256 "));

    // The helper runs the installer, records its code and starts the service.
    DWORD helperExit = 0;
    ASSERT_TRUE(WaitFor([&] { return ReadUpdateDword(L"HelperExit", helperExit); }));
    EXPECT_EQ(helperExit, 7u);
    // The whole file is compared, so a second run of the installer would fail the test as well.
    // "pt-BR" arrives as /LANG=ptbr because SanitizeLanguage drops the hyphen and lowers the case.
    EXPECT_EQ(ReadHostFile(L"C:\\UpdTest\\installer-runs.txt"),
              "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /NOCANCEL /LANG=ptbr /LOG=C:\\ProgramData\\Brackmoor\\update\\"
              "install.log\n");
    EXPECT_TRUE(WaitFor([&] { return ServiceRunning(); }));

    // This service was not restarted: its tick finds the helper's result.
    Tick();
    EXPECT_EQ(ReadUpdateString(L"LastInstallResult"), L"failed");
    EXPECT_EQ(ReadUpdateString(L"LastInstallDetail"), L"the installer ended with code 7");
    // The tick consumes both values. If they stayed, a later tick or start would report the same
    // installation again.
    EXPECT_FALSE(ReadUpdateDword(L"PendingBuild", pending));
    EXPECT_FALSE(ReadUpdateDword(L"HelperExit", helperExit));
    EXPECT_EQ(State(), L"error");
    EXPECT_EQ(Error(), L"the update to 1.2.3 was not installed: the installer ended with code 7");
    const Json status = Status();
    EXPECT_EQ(status.Get("last_install").Get("result").AsWString(), L"failed");
    EXPECT_EQ(status.Get("last_install").keys, (std::vector<std::string>{"version", "result", "detail", "time"}));
    // The window's program is a process of its own and writes its line some time after the tick
    // has returned.
    ASSERT_TRUE(WaitFor([&] { return !UiStarts().empty(); }));
    // With the full token of the limited administrator (elevation type 2).
    EXPECT_EQ(UiStarts(), "--updated|session " + std::to_string(session) + "|elevation 2\n");
    EXPECT_TRUE(Logged("Reopened the Brackmoor window in session " + std::to_string(session) + " after the update"));
}

// What the user interface does: a check through the pipe finds the update
// in a manifest signed by the test key, and "install_update" starts it.
TEST_F(UpdateInstallTest, InstallUpdateThroughThePipeStartsWhatTheCheckFound) {
    RegisterService();
    // Small, so the download and its checks are quick; the helper cannot run
    // it, records that and starts the service again.
    const std::string bytes = MakeInstaller(L"C:\\Dist\\setup.exe", "MZ installer" + std::string(2000, 'i'),
                                            kMakerPublisherName, 1, 2, 3, 49);
    winsim::TestResponse installer;
    installer.body = bytes;
    server_.Serve("/dl/setup.exe", installer);
    unsigned char digest[32];
    std::string host;
    ASSERT_TRUE(winsim::HostPathOf(L"C:\\Dist\\setup.exe", host));
    // Hashed from the file on disk rather than through Offer, because here the manifest has to
    // travel the real way: served, signed, fetched by the check and verified.
    ASSERT_TRUE(winsim::Sha256OfHostFile(host, digest));
    ManifestFields fields;
    fields.size = std::to_string(bytes.size());
    fields.sha256 = winsim::HexOf(digest, 32);
    ServeManifest(fields.Text(Base()));
    ASSERT_TRUE(Start());

    TestPipeClient client;
    ASSERT_TRUE(client.Open());
    // Nothing found yet: the refusal names the reason.
    EXPECT_EQ(client.Ask(R"({"cmd":"install_update"})"), R"({"ok":false,"error":"no update is available"})");
    EXPECT_EQ(client.Ask(R"({"cmd":"check_update"})"), R"({"ok":true})");
    // The "ok" answer to check_update says only that the check has started. The result is in the
    // status once the worker has ended.
    ASSERT_TRUE(WaitForWorker());
    Json status;
    ASSERT_TRUE(Json::Parse(client.Ask(R"({"cmd":"status"})"), status));
    ASSERT_EQ(status.Get("update").Get("state").stringValue, "available") << status.Dump();

    EXPECT_EQ(client.Ask(R"({"cmd":"install_update","lang":"de"})"), R"({"ok":true})");
    ASSERT_TRUE(WaitForWorker());
    EXPECT_EQ(ToUtf8(State()), "installing") << ToUtf8(Error());
    // Exactly one request: the check itself does not fetch the installer, and the installation
    // fetches it once.
    EXPECT_EQ(server_.Requests("/dl/setup.exe"), 1u);
    EXPECT_TRUE(Logged("Installing update 1.2.3 build 49 (verified: SHA-256 " + fields.sha256));
    // While it installs, another request is refused as busy.
    EXPECT_EQ(client.Ask(R"({"cmd":"install_update"})"),
              R"({"ok":false,"error":"the update is already being installed"})");

    // The value of HelperExit is left open, only its presence counts. Waiting for it and for the
    // service also keeps the helper from still working while TearDown takes the machine apart.
    DWORD helperExit = 0;
    EXPECT_TRUE(WaitFor([&] { return ReadUpdateDword(L"HelperExit", helperExit); }));
    EXPECT_TRUE(WaitFor([&] { return ServiceRunning(); }));
}

TEST_F(UpdateInstallTest, EveryMismatchHasItsReasonAndLeavesNoInstaller) {
    const std::wstring maker = kMakerPublisherName;
    // Each row is right in all but one respect, so the expected reason belongs to exactly one
    // check. In the last row file and manifest agree on build 48, which is the build already
    // running as far as these tests are concerned; 49 counts as newer.
    struct Case {
        std::string name;
        std::wstring signer;
        uint16_t patch, build;
        int64_t manifestBuild;
        // For larger.exe the body is 13 + 10 + 3000 = 3023 bytes and the manifest says 3022, so
        // the download stops at the limit. For smaller.exe the manifest says 3024 and 3023 bytes
        // are sent; with no length announced the gap shows up only in the hash.
        int extraBytes;      // served beyond the manifest's size (negative: fewer, without a length)
        bool wrongHash;
        std::wstring reason;
    } cases[] = {
        {"larger.exe", maker, 3, 49, 49, 1, false, L"download failed: the file is larger than expected"},
        {"smaller.exe", maker, 3, 49, 49, -1, false,
         L"the downloaded file does not match the signed list of versions (SHA-256)"},
        {"hash.exe", maker, 3, 49, 49, 0, true,
         L"the downloaded file does not match the signed list of versions (SHA-256)"},
        {"other.exe", L"Someone Else", 3, 49, 49, 0, false,
         L"the installer is signed by Someone Else, not by " + maker},
        {"unsigned.exe", L"", 3, 49, 49, 0, false, L"the installer has no valid digital signature of " + maker},
        {"version.exe", maker, 4, 49, 49, 0, false, L"the installer is not version 1.2.3 (build 49)"},
        {"build.exe", maker, 3, 50, 49, 0, false, L"the installer is not version 1.2.3 (build 49)"},
        {"same.exe", maker, 3, 48, 48, 0, false, L"an older or the same version is never installed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name is part of the contents, so no two rows share a digest, and a signer or version
        // given to one row cannot apply to another.
        const std::string bytes = "MZ installer " + c.name + std::string(3000, 'i');
        MakeInstaller(L"C:\\Dist\\" + FromUtf8(c.name), bytes, c.signer, 1, 2, c.patch, c.build);
        // 64 characters long and all hexadecimal digits, so it has the form of a digest and fails
        // only when it is compared.
        const std::string other(64, '0');
        Offer(c.name, bytes, c.manifestBuild, c.wrongHash ? &other : nullptr,
              static_cast<int64_t>(bytes.size()) - (c.extraBytes > 0 ? c.extraBytes : 0));
        // Has to come after Offer, which serves the full body at the same address. Any negative
        // value cuts exactly one byte.
        if (c.extraBytes < 0) {
            winsim::TestResponse shorter;
            shorter.kind = winsim::TestResponse::Kind::NoLength;
            shorter.body = bytes.substr(0, bytes.size() - 1);
            server_.Serve("/dl/" + c.name, shorter);
        }
        EXPECT_EQ(Install(), c.reason);
        // Neither the finished file nor the partial one may stay behind, whichever check refused
        // it.
        EXPECT_FALSE(Exists(UpdateFolder() + L"\\" + FromUtf8(c.name)));
        EXPECT_FALSE(Exists(UpdateFolder() + L"\\" + FromUtf8(c.name) + L".part"));
        DWORD pending = 0;
        EXPECT_FALSE(ReadUpdateDword(L"PendingBuild", pending));
        EXPECT_TRUE(Logged("Update to 1.2.3 build " + std::to_string(c.manifestBuild) + " NOT installed: " +
                           ToUtf8(c.reason)));
    }
    // An older or the same build is refused before anything is downloaded.
    EXPECT_EQ(server_.Requests("/dl/same.exe"), 0u);
}

TEST_F(UpdateInstallTest, InstallRefusals) {
    std::wstring error;
    EXPECT_FALSE(StartUpdateInstall(0xFFFFFFFF, L"", nullptr, error));
    EXPECT_EQ(error, L"no update is available");
    Offer("setup.exe", "x");
    {
        // The inner block frees the lock before StartUpdateInstall is called, since one thread
        // must not lock a std::mutex twice.
        std::lock_guard<std::mutex> lock(UpdateStateLock());
        UpdateData().state = L"installing";
    }
    EXPECT_FALSE(StartUpdateInstall(0xFFFFFFFF, L"", nullptr, error));
    EXPECT_EQ(error, L"the update is already being installed");
    // The state is still "installing", yet the expected reason is now the other one: the busy
    // claim is tested before the state. The refusals above could therefore give their own reasons
    // only because UpdateBusy was free each time.
    UpdateBusy = true;
    EXPECT_FALSE(StartUpdateInstall(0xFFFFFFFF, L"", nullptr, error));
    EXPECT_EQ(error, L"an update check or download is already running");
    UpdateBusy = false;
    // The refusals gave the claim back.
    EXPECT_FALSE(UpdateBusy);
}

TEST_F(UpdateInstallTest, HelperRefusesInstallersOutsideTheFolderOrSignedByOthers) {
    RegisterService();
    const std::wstring folder = UpdateFolder();
    // The real installer program, not filler bytes. Had the helper run a refused file, it would
    // have left a line in installer-runs.txt, which is checked to be empty below.
    const std::string bytes = HostFile(TEST_INSTALLER_PROGRAM);
    MakeInstaller(L"C:\\Dist\\setup.exe", bytes, kMakerPublisherName, 1, 2, 3, 49);
    MakeInstaller(folder + L"\\setup.exe", bytes, kMakerPublisherName, 1, 2, 3, 49);
    MakeInstaller(folder + L"\\other.exe", bytes + "x", L"Someone Else", 1, 2, 3, 49);
    for (const std::wstring& installer :
         {std::wstring(L"C:\\Dist\\setup.exe"), folder + L"\\..\\..\\..\\Dist\\setup.exe", folder + L"\\other.exe",
          folder + L"\\missing.exe", folder})
        EXPECT_EQ(ApplyUpdateHelper(installer, L"en"), 9001) << ToUtf8(installer);
    DWORD exit = 0;
    ASSERT_TRUE(ReadUpdateDword(L"HelperExit", exit));
    EXPECT_EQ(exit, 9001u);
    // The service is started even after a refusal; otherwise a rejected installer would leave the
    // machine without it.
    EXPECT_TRUE(WaitFor([&] { return ServiceRunning(); }));
    EXPECT_TRUE(ReadHostFile(L"C:\\UpdTest\\installer-runs.txt").empty());

    // An installer that does not end in time: 9003, and the service starts.
    PutFile(L"C:\\UpdTest\\installer-exit.txt", "hang");
    InstallerWaitMs = 300;
    // The language has ten characters without its hyphens, more than the eight SanitizeLanguage
    // accepts, so the installer is given "en".
    EXPECT_EQ(ApplyUpdateHelper(folder + L"\\setup.exe", L"x-y-z-1234567"), 9003);
    ASSERT_TRUE(ReadUpdateDword(L"HelperExit", exit));
    EXPECT_EQ(exit, 9003u);
    // The installer is left running; on a busy machine it may write its
    // line only after the helper has given up on it.
    EXPECT_TRUE(WaitFor([&] {
        // The space after "en" keeps a longer code that begins with these letters from matching.
        return ReadHostFile(L"C:\\UpdTest\\installer-runs.txt").find("/LANG=en ") != std::string::npos;
    }));
}

TEST_F(UpdateInstallTest, PendingInstallationAtStart) {
    const DWORD session = winsim::SignIn(L"bob");
    // The build decides the result and HelperExit only the wording. The first row is "ok" in spite
    // of code 5, because build 48 is the one running; with 49 still pending the update failed,
    // with or without a code.
    struct Case {
        DWORD pendingBuild;
        bool helperExit;
        std::wstring result, detail, state;
    } cases[] = {
        {48, true, L"ok", L"", L"idle"},
        {48, false, L"ok", L"", L"idle"},
        {49, false, L"failed", L"the installation did not finish", L"error"},
        {49, true, L"failed", L"the installer ended with code 5", L"error"},
    };
    for (const Case& c : cases) {
        ResetUpdatesForTesting();
        SetUpdateDword(L"PendingBuild", c.pendingBuild);
        SetUpdateString(L"PendingVersion", L"1.2.3");
        SetUpdateDword(L"PendingSession", session);
        if (c.helperExit) SetUpdateDword(L"HelperExit", 5);
        // Called with true, a missing HelperExit already means that the installation did not
        // finish. The tick further down finds the same values while the state is "installing" and
        // leaves them for the helper to complete.
        FinishPendingUpdate(true);
        EXPECT_EQ(ReadUpdateString(L"LastInstallResult"), c.result);
        EXPECT_EQ(ReadUpdateString(L"LastInstallDetail"), c.detail);
        EXPECT_EQ(ReadUpdateString(L"LastInstallVersion"), L"1.2.3");
        EXPECT_EQ(State(), c.state);
        if (c.state == L"error") {
            EXPECT_EQ(Error(), L"the update to 1.2.3 was not installed: " + c.detail);
        }
        // The session is handed on after a failure too, so the user gets the window back either
        // way.
        EXPECT_EQ(PendingReopenSession.load(), session);
        DWORD left = 0;
        EXPECT_FALSE(ReadUpdateDword(L"PendingBuild", left));
    }
    // While "installing" without HelperExit each tick leaves it all alone.
    ResetUpdatesForTesting();
    SetUpdateDword(L"PendingBuild", 49);
    SetUpdateState(L"installing", L"");
    Tick();
    DWORD left = 0;
    EXPECT_TRUE(ReadUpdateDword(L"PendingBuild", left));
    EXPECT_EQ(State(), L"installing");

    // The service started after a successful installation reopens the
    // window at its first tick. Bob is a standard user: his session has no
    // administrator's token, without which Windows does not start the
    // window, so he is told instead, in the language his window had.
    ResetUpdatesForTesting();
    DeleteUpdateValue(L"PendingBuild");
    SetUpdateDword(L"PendingBuild", 48);
    SetUpdateDword(L"PendingSession", session);
    SetUpdateString(L"PendingLanguage", L"de");
    ASSERT_TRUE(Start());
    EXPECT_EQ(Status().Get("last_install").Get("result").AsWString(), L"ok");
    // Starting the service settles the result but does not yet contact the user; that is left to
    // the first tick.
    EXPECT_TRUE(winsim::SessionMessages().empty());
    Tick();
    const std::vector<winsim::SessionMessage> notices = winsim::SessionMessages();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].session, session);
    EXPECT_EQ(notices[0].title, L"Brackmoor");
    EXPECT_EQ(notices[0].text, UpdateNoticeText(L"de"));
    // Looks for a German word, since the comparison above would also hold if UpdateNoticeText gave
    // every language the same text.
    EXPECT_NE(notices[0].text.find(L"Startmenü"), std::wstring::npos);
    EXPECT_TRUE(Logged("The Brackmoor window needs an administrator: session " + std::to_string(session) +
                       " was told the update finished"));
    EXPECT_TRUE(UiStarts().empty());
    EXPECT_EQ(ReadUpdateString(L"PendingLanguage"), L"") << "kept no longer than the installation";
}

// The notice comes in each of the window's languages, English for an
// unknown or missing one.
TEST(UpdateNotice, EveryLanguageOfTheWindowHasItsOwnText) {
    const wchar_t* languages[] = {L"cs", L"de", L"es", L"fr", L"hi", L"hu", L"id", L"it", L"ja", L"ko",
                                  L"nl", L"pl", L"pt-BR", L"ro", L"ru", L"sk", L"tr", L"uk", L"vi", L"zh-Hans"};
    const std::wstring english = UpdateNoticeText(L"en");
    // The set starts with the English text, so a language that falls back to English fails the
    // insert below just like two languages sharing a text.
    std::set<std::wstring> texts{english};
    for (const wchar_t* language : languages) {
        const std::wstring text = UpdateNoticeText(language);
        EXPECT_NE(text.find(L"Brackmoor"), std::wstring::npos) << ToUtf8(language);
        EXPECT_TRUE(texts.insert(text).second) << ToUtf8(language) << " is no text of its own";
    }
    // Case does not matter, but the whole code has to match: "pt" and "zh" are not widened to
    // "pt-BR" or "zh-Hans" and get English.
    EXPECT_EQ(UpdateNoticeText(L"PT-br"), UpdateNoticeText(L"pt-BR"));
    for (const wchar_t* unknown : {L"", L"xx", L"pt", L"zh"}) EXPECT_EQ(UpdateNoticeText(unknown), english);
    for (const wchar_t* bad : {L"", L"de;rm", L"de DE", L"abcdefghijklmnopq"}) EXPECT_FALSE(PlausibleLanguageCode(bad));
    EXPECT_TRUE(PlausibleLanguageCode(L"zh-Hans"));
}

TEST_F(UpdateInstallTest, HelperPiecesByTable) {
    // Other characters than those of a code are dropped and the rest is lowered, so quotes and
    // spaces cannot reach the installer's command line. Eight characters pass, while nine, or
    // nothing left as with "--", give "en".
    struct Lang {
        const wchar_t* in;
        const wchar_t* out;
    } languages[] = {{L"", L"en"}, {L"pt-BR", L"ptbr"}, {L"DE", L"de"}, {L"abcdefghi", L"en"},
                     {L"abcdefgh", L"abcdefgh"}, {L"--", L"en"}, {L"\"a b\"", L"ab"}};
    for (const Lang& l : languages) EXPECT_EQ(SanitizeLanguage(l.in), l.out) << ToUtf8(l.in);

    const std::wstring file = L"C:\\Dist\\v.exe";
    // Unsigned on purpose: FileVersionMatches looks at the version record and not at the signer.
    MakeInstaller(file, "MZ v", L"", 1, 2, 3, 49);
    EXPECT_TRUE(FileVersionMatches(file, L"1.2.3", 49));
    EXPECT_FALSE(FileVersionMatches(file, L"1.2.3", 50));
    EXPECT_FALSE(FileVersionMatches(file, L"1.2.4", 49));
    // A version field has 16 bits, and 65536 + 49 cut to 16 bits is 49 again. The build must be
    // compared in full, or this one would match.
    EXPECT_FALSE(FileVersionMatches(file, L"1.2.3", 65536 + 49));
    PutFile(L"C:\\Dist\\none.exe", "MZ none");
    // A file without a version record must not pass as version 0.0.0 build 0.
    EXPECT_FALSE(FileVersionMatches(L"C:\\Dist\\none.exe", L"0.0.0", 0));

    const std::wstring folder = UpdateFolder();
    PutFile(folder + L"\\a.exe", "a");
    // Case is ignored, as in Windows paths. The folder's name followed by "x" is refused although
    // it starts with the same characters, so the match has to end at a separator, and the folder
    // does not count as lying inside itself.
    EXPECT_TRUE(PathInsideFolder(folder + L"\\a.exe", folder));
    EXPECT_TRUE(PathInsideFolder(ToLower(folder) + L"\\A.EXE", folder));
    EXPECT_FALSE(PathInsideFolder(folder + L"\\..\\a.exe", folder));
    EXPECT_FALSE(PathInsideFolder(folder + L"x\\a.exe", folder));
    EXPECT_FALSE(PathInsideFolder(folder, folder));
}

TEST_F(UpdateInstallTest, OnlyAnActiveSessionIsRecorded) {
    const DWORD session = winsim::SignIn(L"bob");
    winsim::SetSessionState(session, WTSDisconnected);
    // Build 48 is refused before any download, which keeps the test short. The session is judged
    // all the same, as the log line shows, so the result of Install is of no interest here.
    Offer("same.exe", "x", 48);
    Install(session);
    DWORD recorded = 0;
    EXPECT_FALSE(ReadUpdateDword(L"PendingSession", recorded));
    EXPECT_TRUE(Logged("Update: session " + std::to_string(session) + " is not an active session"));
}

}  // namespace
