/*
 * Points the service's update checks at a loopback HTTPS server owned by the test. SetUp starts
 * the server, makes the machine trust its authority and then passes its address and the test keys
 * to the update settings. ServeManifest publishes a manifest with its signature beside it, and
 * after a check WaitForWorker lets the test read the outcome through State, Error or Status.
 */
#include "service/host/tests/support/update_server.h"

#include <thread>

#include "platform/http/sim_http.h"
#include "service/engine/hooks.h"
#include "service/host/host.h"
#include "service/host/update.h"
#include "shared/text.h"

void UpdateServerTest::SetUp() {
    HostTest::SetUp();
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    ASSERT_TRUE(winsim::SetExtraTrustedRoots(server_.AuthorityPem(), &error)) << error;
    // Comes after the base SetUp, which sets a dead address and no keys, and after the server's
    // start, since Base() is built from its origin.
    SetUpdateSettingsForTesting(FromUtf8(Base()), {TestUpdateKey(), TestBackupKey()});
    // No automatic check comes due unless a test moves the clock.
    ServiceStartTick = GetTickCount64();
    FirstCheckDelay = 600000;
    // The download rule counts as in force unless a test says otherwise.
    UpdateRuleReady = true;
}

void UpdateServerTest::TearDown() {
    // Done while the server still runs; the base class resets the updates again after it stops the
    // core.
    ResetUpdatesForTesting();
    server_.Stop();
    HostTest::TearDown();
}

void UpdateServerTest::ServeManifest(const std::string& text, const std::string& channel,
                                     const std::string* signature) {
    // Any channel other than "test" is served at the stable address.
    const std::string path = channel == "test" ? "/dl/update/test/latest.json" : "/dl/update/latest.json";
    winsim::TestResponse manifest;
    manifest.body = text;
    server_.Serve(path, manifest);
    winsim::TestResponse sig;
    // A given signature is served unchanged, even an empty or wrong one, so that tests can offer a
    // bad signature.
    sig.body = signature ? *signature : SignatureFileFor(text);
    server_.Serve(path + ".sig", sig);
}

bool UpdateServerTest::WaitForWorker() {
    // 6000 rounds of 10 ms give about a minute. A call made before the worker is marked busy
    // returns true at once.
    for (int i = 0; i < 6000; ++i) {
        if (!UpdateBusy) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::wstring UpdateServerTest::State() {
    std::lock_guard<std::mutex> lock(UpdateStateLock());
    return UpdateData().state;
}

std::wstring UpdateServerTest::Error() {
    std::lock_guard<std::mutex> lock(UpdateStateLock());
    return UpdateData().error;
}

Json UpdateServerTest::Status() {
    // The configuration lock is held because the status is built from the active configuration.
    std::lock_guard<std::recursive_mutex> lock(ConfigLock());
    return UpdateStatusToJson(ActiveConfig());
}
