// A host test with the tests' own update endpoint: a loopback HTTPS server
// the machine trusts, the update settings pointing at it with the test keys,
// and helpers that serve signed manifests and wait for the update worker.
#pragma once

#include <string>

#include "platform/testing/https_server.h"
#include "service/host/tests/support/host_fixture.h"
#include "service/host/tests/support/update_support.h"

class UpdateServerTest : public HostTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // "https://127.0.0.1:<port>/dl/"
    std::string Base() const { return server_.Origin() + "/dl/"; }
    // Serves the manifest text (and its signature unless one is given) at
    // the channel's address.
    void ServeManifest(const std::string& text, const std::string& channel = "stable",
                       const std::string* signature = nullptr);
    // Waits (generously) until no update worker runs.
    bool WaitForWorker();
    std::wstring State();
    std::wstring Error();
    Json Status();

    winsim::TestHttpsServer server_;
};
