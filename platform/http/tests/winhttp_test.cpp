// WinHTTP against the tests' own HTTPS server on 127.0.0.1: URL cracking,
// whole and failed transfers with their error codes and texts, certificate
// checks, time-outs on the machine's clock, redirects, the asynchronous mode
// with its cancellation by closing the request, and what Windows leaves
// undefined (a close that races a synchronous call, a closed handle used).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/sim_http.h"
#include "platform/machine/machine.h"
#include "platform/machine/sim_clock.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_fixture.h"
#include "platform/win.h"

namespace {

using winsim::TestCertificate;
using winsim::TestResponse;

// One row of the table below: a URL and what cracking it should give. When `error` is not 0 the
// test stops after checking the code, so such rows may leave `host` and `path` null; a row that
// cracks must set both, because they are compared as strings.
struct Crack {
    const wchar_t* url;
    DWORD error;  // 0: cracks
    INTERNET_SCHEME scheme;
    const wchar_t* host;
    INTERNET_PORT port;
    const wchar_t* path;
};

// The rows cover the default ports (443 for https, 80 for http), a scheme in capitals, brackets
// taken off an IPv6 host (`[::1]` gives `::1`), a user name and password kept out of the host, and
// an absent path that comes back empty. A port must be a number that fits 16 bits, so 99999 fails
// just as `x` does.
TEST(WinHttpCrackUrl, SplitsSchemeHostPortAndPath) {
    const std::vector<Crack> cases = {
        {L"https://lists.example/drop/drop_v4.json", 0, INTERNET_SCHEME_HTTPS, L"lists.example", 443,
         L"/drop/drop_v4.json"},
        {L"HTTPS://127.0.0.1:8443/a", 0, INTERNET_SCHEME_HTTPS, L"127.0.0.1", 8443, L"/a"},
        {L"http://host", 0, INTERNET_SCHEME_HTTP, L"host", 80, L""},
        {L"https://[::1]:9000/x?y=1", 0, INTERNET_SCHEME_HTTPS, L"::1", 9000, L"/x?y=1"},
        {L"https://user:pw@host/p", 0, INTERNET_SCHEME_HTTPS, L"host", 443, L"/p"},
        {L"ftp://host/file", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0, nullptr, 0, nullptr},
        {L"no scheme", ERROR_WINHTTP_UNRECOGNIZED_SCHEME, 0, nullptr, 0, nullptr},
        {L"https://host:99999/", ERROR_WINHTTP_INVALID_URL, 0, nullptr, 0, nullptr},
        {L"https://host:x/", ERROR_WINHTTP_INVALID_URL, 0, nullptr, 0, nullptr},
        {L"https:///path", ERROR_WINHTTP_INVALID_URL, 0, nullptr, 0, nullptr},
    };
    for (const Crack& c : cases) {
        WCHAR host[256] = {}, path[2048] = {};
        // Zeroed fields are parts not asked for. With no extra-info part requested, the query
        // stays in the path, which is why `/x?y=1` is expected whole here, while the next test
        // asks for that part and gets it split off.
        URL_COMPONENTS parts = {};
        parts.dwStructSize = sizeof parts;
        parts.lpszHostName = host;
        parts.dwHostNameLength = 256;
        parts.lpszUrlPath = path;
        parts.dwUrlPathLength = 2048;
        const BOOL ok = WinHttpCrackUrl(c.url, 0, 0, &parts);
        if (c.error) {
            EXPECT_FALSE(ok) << winsim::Narrow(c.url);
            // The last error is read right after the call it belongs to, before another call can
            // replace it.
            EXPECT_EQ(GetLastError(), c.error) << winsim::Narrow(c.url);
            continue;
        }
        ASSERT_TRUE(ok) << winsim::Narrow(c.url) << " " << GetLastError();
        EXPECT_EQ(parts.nScheme, c.scheme) << winsim::Narrow(c.url);
        EXPECT_EQ(std::wstring(host), c.host) << winsim::Narrow(c.url);
        // The length goes in as the buffer's capacity, 256, and comes out as the number of
        // characters without the terminator: 13 for `lists.example`.
        EXPECT_EQ(parts.dwHostNameLength, wcslen(c.host));
        EXPECT_EQ(parts.nPort, c.port) << winsim::Narrow(c.url);
        EXPECT_EQ(std::wstring(path), c.path) << winsim::Narrow(c.url);
    }
}

TEST(WinHttpCrackUrl, ShortBuffersAndPointersIntoTheUrl) {
    // The host name has 31 characters, so the buffer of 8 below cannot hold it and the call must
    // fail rather than cut the name short.
    const std::wstring url = L"https://a-rather-long-host-name.example/p?q#f";
    WCHAR host[8];
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 8;
    EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), 0, 0, &parts));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));

    // A length without a buffer points into the caller's text.
    URL_COMPONENTS refs = {};
    refs.dwStructSize = sizeof refs;
    // Any non-zero length with a null pointer requests the part; the 1 is no capacity. On return
    // the field holds the part's real length.
    refs.dwHostNameLength = 1;
    refs.dwUrlPathLength = 1;
    refs.dwExtraInfoLength = 1;
    ASSERT_TRUE(WinHttpCrackUrl(url.c_str(), 0, 0, &refs));
    // These pointers lead into `url` and the parts are not terminated there, so each string must
    // be built with its length. `url` has to outlive `refs`.
    EXPECT_EQ(std::wstring(refs.lpszHostName, refs.dwHostNameLength), L"a-rather-long-host-name.example");
    EXPECT_EQ(std::wstring(refs.lpszUrlPath, refs.dwUrlPathLength), L"/p");
    // The extra part runs from the question mark to the end, so the fragment `#f` belongs to it.
    EXPECT_EQ(std::wstring(refs.lpszExtraInfo, refs.dwExtraInfoLength), L"?q#f");

    URL_COMPONENTS bad = {};
    // The structure's size is checked before the URL is cracked: the same URL that just succeeded
    // is refused here with a parameter error.
    bad.dwStructSize = 3;
    EXPECT_FALSE(WinHttpCrackUrl(url.c_str(), 0, 0, &bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// One GET as a caller of the synchronous API makes it.
struct Fetch {
    bool ok = false;
    // The last error of the step that failed; stays 0 when the whole fetch succeeded.
    DWORD error = 0;
    // Which call failed: send, receive, status, available or read. Empty on success. It points to
    // string literals, so copies of the result need not own it.
    const char* step = "";
    DWORD status = 0;
    // The bytes read so far, kept on failure too; the cut-off test counts them.
    std::string body;
};

// Gives each test a running HTTPS server whose certificate authority the simulated machine trusts,
// so that a plain `Get` succeeds unless the test changes the certificate, the roots or the answer.
// Tests put answers on `server_` by path and fetch them through `Open` and `Run`, or through
// `Get`, which joins the two.
class WinHttp : public winsim::MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        std::string error;
        // The server must have started before its authority is read for the machine's roots. A
        // failed assertion in here makes the test body be skipped, so tests can rely on both
        // steps.
        ASSERT_TRUE(server_.Start(&error)) << error;
        ASSERT_TRUE(winsim::SetExtraTrustedRoots(server_.AuthorityPem(), &error)) << error;
    }
    void TearDown() override {
        server_.Stop();
        MachineTest::TearDown();
    }
    std::wstring Url(const std::string& path) { return winsim::Widen(server_.Origin() + path); }

    // Opens session, connection and request for the URL; the caller closes.
    struct Handles {
        HINTERNET session = nullptr, connect = nullptr, request = nullptr;
        // Closes the request before its connection and the connection before its session. Null
        // members are skipped, so a test that closes a handle itself must set the member to null;
        // otherwise this would be a second close, which ends the process.
        ~Handles() {
            if (request) WinHttpCloseHandle(request);
            if (connect) WinHttpCloseHandle(connect);
            if (session) WinHttpCloseHandle(session);
        }
    };
    // Fills `h` instead of returning handles, since the fatal assertions need a void function. If
    // a step fails, the later members stay null and the destructor closes what was opened. Passing
    // 0 as flags makes the request plain HTTP instead of TLS.
    void Open(Handles& h, const std::string& path, DWORD flags = WINHTTP_FLAG_SECURE) {
        h.session = WinHttpOpen(L"test agent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0);
        ASSERT_NE(h.session, nullptr);
        h.connect = WinHttpConnect(h.session, L"127.0.0.1", server_.Port(), 0);
        ASSERT_NE(h.connect, nullptr);
        h.request = WinHttpOpenRequest(h.connect, L"GET", winsim::Widen(path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, flags);
        ASSERT_NE(h.request, nullptr);
    }
    // Takes one request through the order the API demands: send, receive, query the status, then
    // read until the end. The first failing call ends it, and the result keeps the call's name,
    // its error, and the status and body gathered until then. The handle stays open for the caller
    // to close.
    Fetch Run(HINTERNET request) {
        Fetch f;
        auto fail = [&](const char* step) {
            // The error is fetched first, before anything else in here could overwrite it.
            f.error = GetLastError();
            f.step = step;
            return f;
        };
        if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
            return fail("send");
        if (!WinHttpReceiveResponse(request, nullptr)) return fail("receive");
        // Goes in as the size of the buffer in bytes; the query may write it, so it is set anew
        // for a call.
        DWORD size = sizeof f.status;
        if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &f.status, &size, WINHTTP_NO_HEADER_INDEX))
            return fail("status");
        for (;;) {
            DWORD available = 0;
            if (!WinHttpQueryDataAvailable(request, &available)) return fail("available");
            // A successful answer of 0 bytes is the end of the body. It is the sole way out of the
            // loop without an error, also for an answer that has no declared length.
            if (available == 0) break;
            std::string chunk(available, '\0');
            DWORD read = 0;
            if (!WinHttpReadData(request, chunk.data(), available, &read)) return fail("read");
            // A read that succeeds with 0 bytes, after some were announced, would add nothing to
            // the body. This is a non-fatal check because the fatal kind cannot be used in a
            // function that returns a value.
            EXPECT_GT(read, 0u);
            // A read may deliver fewer bytes than were announced, so the count it reported is
            // appended, not the size of the chunk. The rest is announced again in the next round.
            f.body.append(chunk.data(), read);
        }
        f.ok = true;
        return f;
    }
    // Uses a session of its own and closes it on return, so a fetch made after the certificate or
    // the roots changed does not reuse handles from the one before.
    Fetch Get(const std::string& path) {
        Handles h;
        Open(h, path);
        return Run(h.request);
    }

    winsim::TestHttpsServer server_;
};

TEST_F(WinHttp, ReadsWholeBodiesAndStatusCodes) {
    // 3,145,745 bytes, so the body spans many reads and does not end on a round block size. The
    // repeating alphabet makes a lost, doubled or misplaced block visible in the contents even
    // where the total length is right.
    std::string large(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    TestResponse ok;
    ok.body = "192.0.2.0/24\n";
    server_.Serve("/list", ok);
    TestResponse big;
    big.body = large;
    server_.Serve("/large", big);
    TestResponse unlimited;
    unlimited.kind = TestResponse::Kind::NoLength;
    unlimited.body = "until the end";
    server_.Serve("/nolength", unlimited);
    TestResponse gone;
    gone.status = 503;
    gone.body = "busy";
    server_.Serve("/busy", gone);

    struct Case {
        const char* path;
        DWORD status;
        std::string body;
    };
    for (const Case& c : std::vector<Case>{{"/list", 200, ok.body},
                                           {"/large", 200, large},
                                           {"/nolength", 200, "until the end"},
                                           {"/busy", 503, "busy"},
                                           {"/missing", 404, "not found"}}) {
        // An HTTP error status is not a failed transfer: for 503 and 404 `ok` is true as well, and
        // the body is read like that of a 200. `/missing` is not among the served paths, so the
        // server's own 404 answers it.
        Fetch f = Get(c.path);
        ASSERT_TRUE(f.ok) << c.path << " " << f.step << " " << f.error;
        EXPECT_EQ(f.status, c.status) << c.path;
        EXPECT_EQ(f.body.size(), c.body.size()) << c.path;
        // Compared as a plain condition, so a mismatch in the 3 MB body does not print both texts;
        // the size check above already tells a short body from a wrong one.
        EXPECT_TRUE(f.body == c.body) << c.path;
    }
    // The name given to `WinHttpOpen` goes out as the User-Agent header.
    EXPECT_NE(server_.LastRequest("/list").find("User-Agent: test agent"), std::string::npos);
}

// Changes the roots from a separate process, the command-line tool, and checks that this running
// process follows at once, both in what it reads back and in which certificates it accepts.
// Without the environment variable that names the tools' directory there is nothing to run, and
// the test is skipped.
TEST_F(WinHttp, TheToolSetsTheMachinesExtraRoots) {
    const char* tools = getenv("WINSIM_TEST_TOOLS");
    if (!tools) GTEST_SKIP() << "WINSIM_TEST_TOOLS is not set";
    const std::string winsim = std::string(tools) + "/winsim";
    TestResponse ok;
    ok.body = "x";
    server_.Serve("/x", ok);
    ASSERT_EQ(std::system((winsim + " trusted-roots none >/dev/null").c_str()), 0);
    // `SetUp` had set the server's authority, so an empty text here proves that the other
    // process's removal reached this one. The fetch after it must fail in the certificate check,
    // although the server and its certificate did not change.
    EXPECT_EQ(winsim::ExtraTrustedRoots(), "");
    EXPECT_EQ(Get("/x").error, static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE));
    const std::string file = Root() + "/authority.pem";
    FILE* f = fopen(file.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(server_.AuthorityPem().data(), 1, server_.AuthorityPem().size(), f);
    // Closing flushes the text to the file, which has to be complete before the tool opens it.
    fclose(f);
    ASSERT_EQ(std::system((winsim + " trusted-roots " + file + " >/dev/null").c_str()), 0);
    EXPECT_EQ(winsim::ExtraTrustedRoots(), server_.AuthorityPem());
    EXPECT_TRUE(Get("/x").ok);
    // A file that cannot be opened must give a non-zero exit status, so that scripts notice it.
    EXPECT_NE(std::system((winsim + " trusted-roots /nonexistent.pem 2>/dev/null").c_str()), 0);
}

TEST_F(WinHttp, QueriesContentLengthAsTextAndNumber) {
    TestResponse ok;
    ok.body = std::string(1234, 'x');
    server_.Serve("/sized", ok);
    // This kind of answer declares no length; the last part of the test uses it to show that the
    // query then fails instead of reporting 0.
    TestResponse open;
    open.kind = TestResponse::Kind::NoLength;
    server_.Serve("/open", open);

    Handles h;
    Open(h, "/sized");
    // Headers are there only after the response was received.
    DWORD status = 0, size = sizeof status;
    EXPECT_FALSE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                     &status, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
    DWORD length = 0;
    size = sizeof length;
    ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                    &length, &size, nullptr));
    EXPECT_EQ(length, 1234u);
    uint64_t length64 = 0;
    // The 64-bit form needs a buffer of eight bytes, so the size is set again from the wider
    // variable; the four left from the query before would be too small.
    size = sizeof length64;
    ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER64, nullptr,
                                    &length64, &size, nullptr));
    EXPECT_EQ(length64, 1234u);

    // Text: the size in bytes; a short buffer learns the size it needs.
    DWORD need = 0;
    EXPECT_FALSE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CONTENT_LENGTH, nullptr, nullptr, &need, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // `1234` needs four characters and a terminator, so five are asked for. On success the
    // reported size leaves the terminator out, which gives the four expected below.
    EXPECT_EQ(need, 5 * sizeof(WCHAR));
    WCHAR text[64];
    size = sizeof text;
    ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_CONTENT_LENGTH, nullptr, text, &size, nullptr));
    EXPECT_EQ(std::wstring(text), L"1234");
    EXPECT_EQ(size, 4 * sizeof(WCHAR));

    Handles n;
    Open(n, "/open");
    ASSERT_TRUE(WinHttpSendRequest(n.request, nullptr, 0, nullptr, 0, 0, 0));
    ASSERT_TRUE(WinHttpReceiveResponse(n.request, nullptr));
    // The text query changed `size`, so it is reset to fit the number. Otherwise the call could
    // fail over the buffer and hide the missing header that is meant to be tested.
    size = sizeof length;
    EXPECT_FALSE(WinHttpQueryHeaders(n.request, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER, nullptr,
                                     &length, &size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_HEADER_NOT_FOUND));
}

TEST_F(WinHttp, BodyCutOffFailsAfterTheBytesThatCame) {
    TestResponse cut;
    cut.kind = TestResponse::Kind::CutOff;
    cut.body = std::string(10000, 'c');
    // The answer's body is 10,000 bytes, but the connection ends after 4,000. The reader must get
    // those 4,000 and then an error; a normal end would pass a truncated body off as whole.
    cut.cutAt = 4000;
    server_.Serve("/cut", cut);
    Fetch f = Get("/cut");
    EXPECT_FALSE(f.ok);
    // The failing step is printed but not fixed, as the lost connection may show either when
    // asking for data or when reading it.
    EXPECT_EQ(f.error, static_cast<DWORD>(ERROR_WINHTTP_CONNECTION_ERROR)) << f.step;
    EXPECT_EQ(f.body.size(), 4000u);
}

TEST_F(WinHttp, CertificatesAreAlwaysChecked) {
    TestResponse ok;
    ok.body = "x";
    server_.Serve("/x", ok);
    for (TestCertificate bad : {TestCertificate::SelfSigned, TestCertificate::Expired, TestCertificate::WrongName}) {
        // Swaps the certificate of the running server. The next `Get` opens a new session and so
        // meets the new certificate.
        server_.UseCertificate(bad);
        Fetch f = Get("/x");
        EXPECT_FALSE(f.ok) << static_cast<int>(bad);
        EXPECT_EQ(f.error, static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE)) << static_cast<int>(bad);
        // The TLS handshake is part of sending, so a bad certificate fails there and not when the
        // response is awaited.
        EXPECT_STREQ(f.step, "send");
    }
    // The test authority counts only while the machine trusts it.
    server_.UseCertificate(TestCertificate::Trusted);
    EXPECT_TRUE(Get("/x").ok);
    ASSERT_TRUE(winsim::SetExtraTrustedRoots(""));
    Fetch untrusted = Get("/x");
    EXPECT_FALSE(untrusted.ok);
    EXPECT_EQ(untrusted.error, static_cast<DWORD>(ERROR_WINHTTP_SECURE_FAILURE));
    // Five fetches were tried: three with bad certificates, one trusted, one after the roots were
    // removed. The count of 1 is the trusted one.
    EXPECT_EQ(server_.Requests("/x"), 1u);  // no request ever went out over a failed check
    EXPECT_FALSE(winsim::SetExtraTrustedRoots("not a certificate"));
}

TEST_F(WinHttp, ConnectionRefusedAndPlainTextAnswer) {
    // A port nobody listens on: take one from a server that stopped.
    winsim::TestHttpsServer gone;
    // Starting and stopping a server yields a port that was free a moment ago, which is better
    // than guessing a fixed number that another program might use.
    ASSERT_TRUE(gone.Start());
    const INTERNET_PORT port = gone.Port();
    gone.Stop();
    HINTERNET session = WinHttpOpen(L"t", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, L"127.0.0.1", port, 0);
    HINTERNET request = WinHttpOpenRequest(connect, L"GET", L"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    ASSERT_NE(request, nullptr);
    Fetch f = Run(request);
    // `Run` stops at the send, since the connection is made there; the receive below is then tried
    // on the same failed request.
    EXPECT_EQ(f.error, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
    // The handle stays unusable after the failure.
    EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
    WinHttpCloseHandle(request);
    WinHttpCloseHandle(connect);
    WinHttpCloseHandle(session);

    // A plain-text request to the TLS server gets no HTTP answer.
    Handles h;
    // Flags of 0 leave out TLS while the port still belongs to the HTTPS server.
    Open(h, "/x", 0);
    Fetch plain = Run(h.request);
    EXPECT_FALSE(plain.ok);
    // Both codes are accepted: the client may get bytes that are not an HTTP answer, or see the
    // connection end without any.
    EXPECT_TRUE(plain.error == static_cast<DWORD>(ERROR_WINHTTP_INVALID_SERVER_RESPONSE) ||
                plain.error == static_cast<DWORD>(ERROR_WINHTTP_CONNECTION_ERROR))
        << plain.error;
}

TEST_F(WinHttp, TimeOutsRunOnTheMachineClock) {
    winsim::FreezeClock(true);
    TestResponse stall;
    stall.kind = TestResponse::Kind::Stall;
    server_.Serve("/stall", stall);
    Handles h;
    Open(h, "/stall");
    // The values are for resolving, connecting, sending and receiving, in this order. The last
    // one, 30,000 ms, is what the stalled answer runs into.
    ASSERT_TRUE(WinHttpSetTimeouts(h.request, 15000, 15000, 30000, 30000));
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0));

    // `done` is the one variable read while the waiter still runs, hence atomic. `received` and
    // `error` are plain and may be read after the join alone.
    std::atomic<bool> done{false};
    BOOL received = TRUE;
    DWORD error = 0;
    std::thread waiter([&] {
        received = WinHttpReceiveResponse(h.request, nullptr);
        // Each thread has its own last error, so it must be fetched on the thread that made the
        // call.
        error = GetLastError();
        done = true;
    });
    ASSERT_TRUE(server_.WaitForRequests("/stall", 1));
    // Frozen time never runs out; moved past the receive time-out, it does.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(done);
    // The guard runs on the real steady clock, because the machine's clock stands still except
    // where this loop moves it.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && std::chrono::steady_clock::now() < limit) {
        // Each step of 31,000 ms exceeds the 30,000 ms time-out. It is repeated because a jump
        // made before the waiter began to count its time would not shorten the wait.
        winsim::AdvanceClock(31000);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    waiter.join();
    EXPECT_FALSE(received);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_WINHTTP_TIMEOUT));
    EXPECT_FALSE(WinHttpSetTimeouts(h.request, -2, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

// The notifications of one asynchronous request. The callback only records
// them; the test's thread makes every call, as a program must: no call may
// race the close of its handle.
struct Notifications {
    // Guards the fields below, which the callback writes on another thread. The test reads
    // `count`, `failure` and `thread` without it, after `Next` has returned the notification they
    // belong to and before it starts another operation that could change them.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<DWORD> seen;
    // Index of the first entry in `seen` not yet handed out. Entries are not removed, so `Count`
    // also includes those already taken.
    size_t taken = 0;
    DWORD count = 0;  // of the latest DATA_AVAILABLE or READ_COMPLETE
    // Has meaning after a REQUEST_ERROR: which call failed and with what error.
    WINHTTP_ASYNC_RESULT failure{};
    // The thread of the latest callback, to show that completions do not run on the caller's
    // thread.
    std::thread::id thread;

    static void CALLBACK OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
        auto* self = reinterpret_cast<Notifications*>(context);
        // Handles that were given no context report 0, such as the session and the connection, and
        // a request before its send. Their notifications are dropped here, so `seen` holds those
        // of the one request.
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->seen.push_back(status);
        self->thread = std::this_thread::get_id();
        // The two completions deliver their count in different places: here `information` points
        // to it, while for a finished read `information` is the buffer and `length` the count. The
        // values are copied because the pointer to them is good just during the callback.
        if (status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) self->count = *static_cast<DWORD*>(information);
        if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) self->count = length;
        if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR)
            self->failure = *static_cast<WINHTTP_ASYNC_RESULT*>(information);
        self->changed.notify_all();
    }
    // The next notification, or 0 when none comes within a minute.
    DWORD Next() {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition compares counts, so a notification that came before the wait began is not
        // lost: with two seen and one taken, the second is returned at once.
        if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() > taken; })) return 0;
        return seen[taken++];
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex);
        return seen.size();
    }
};

class WinHttpAsync : public WinHttp {
protected:
    // Opens the three handles for asynchronous use. A `port` of 0 means the fixture's server. The
    // request has no context yet; the send passes it, or a test sets it as an option.
    void OpenAsync(Handles& h, const std::string& path, INTERNET_PORT port = 0) {
        h.session = WinHttpOpen(L"test agent", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
        ASSERT_NE(h.session, nullptr);
        // Set on the session before the connection and the request are opened, since handles take
        // over the callback their parent has at that moment. The call returns the previous
        // callback, so null means success with none set before.
        ASSERT_EQ(WinHttpSetStatusCallback(h.session, Notifications::OnStatus,
                                           WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES, 0),
                  nullptr);
        h.connect = WinHttpConnect(h.session, L"127.0.0.1", port ? port : server_.Port(), 0);
        ASSERT_NE(h.connect, nullptr);
        h.request = WinHttpOpenRequest(h.connect, L"GET", winsim::Widen(path).c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
        ASSERT_NE(h.request, nullptr);
    }
    // Sends and waits for the response's headers.
    void SendAndReceive(Handles& h, Notifications& n) {
        ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(&n)));
        ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
        ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
        ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));
    }
    // Closes the request: the handle's last notification follows, also
    // after the close returned.
    void CloseAndExpectTheLast(Handles& h, Notifications& n) {
        ASSERT_TRUE(WinHttpCloseHandle(h.request));
        // Keeps the destructor of `Handles` from closing the request again.
        h.request = nullptr;
        EXPECT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING));
        const size_t after = n.Count();
        // A short real wait gives a stray late notification the time to show up in the count.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(n.Count(), after) << "a notification after the handle's last one";
    }
};

TEST_F(WinHttpAsync, EachStepCompletesThroughTheCallback) {
    std::string large(200000, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
    TestResponse whole;
    whole.body = large;
    server_.Serve("/large", whole);

    Handles h;
    OpenAsync(h, "/large");
    Notifications n;
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(&n)));
    ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
    // Completions must come from another thread; a program that holds a lock during its calls
    // depends on knowing this.
    EXPECT_NE(n.thread, std::this_thread::get_id());
    ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
    ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE));
    DWORD status = 0, size = sizeof status;
    ASSERT_TRUE(WinHttpQueryHeaders(h.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                    WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX));
    EXPECT_EQ(status, 200u);

    std::string body;
    std::vector<char> buffer(8192);
    for (;;) {
        // The count pointer is null in asynchronous calls, as the result arrives with the
        // notification and `OnStatus` stores it in `n.count`.
        ASSERT_TRUE(WinHttpQueryDataAvailable(h.request, nullptr));
        ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE));
        if (n.count == 0) break;
        // The call returns before the data is there, so `buffer` must stay alive and untouched
        // until the completion. With 8,192 bytes a read, the 200,000 bytes take at least 25
        // rounds.
        ASSERT_TRUE(WinHttpReadData(h.request, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr));
        ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_READ_COMPLETE));
        ASSERT_GT(n.count, 0u);
        body.append(buffer.data(), n.count);
    }
    EXPECT_EQ(body.size(), large.size());
    EXPECT_TRUE(body == large);
    CloseAndExpectTheLast(h, n);
}

TEST_F(WinHttpAsync, FailuresArriveAsRequestErrorsNamingTheCall) {
    // A port nobody listens on.
    const INTERNET_PORT closed = [] {
        winsim::TestHttpsServer other;
        EXPECT_TRUE(other.Start());
        const INTERNET_PORT port = other.Port();
        other.Stop();
        return port;
    }();
    Handles h;
    OpenAsync(h, "/", closed);
    Notifications n;
    // The start succeeds although nobody listens; the refusal arrives later through the callback.
    // Checking just the return value would miss it.
    ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(&n)));
    ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR));
    EXPECT_EQ(n.failure.dwResult, static_cast<DWORD_PTR>(API_SEND_REQUEST));
    EXPECT_EQ(n.failure.dwError, static_cast<DWORD>(ERROR_WINHTTP_CANNOT_CONNECT));
    // A failed request is still open and still owes its closing notification.
    CloseAndExpectTheLast(h, n);
}

// Closing a request is the cancellation of its pending operation, at any
// step; the machine's clock stands still, so no time-out ends it instead.
TEST_F(WinHttpAsync, ClosingTheRequestCancelsWhatIsPending) {
    winsim::FreezeClock(true);
    TestResponse stall;
    stall.kind = TestResponse::Kind::Stall;
    server_.Serve("/stall", stall);
    TestResponse slow;
    slow.kind = TestResponse::Kind::Slow;
    slow.body = std::string(1000, 's');
    slow.piece = 10;
    // The pause of one hour after the first 10 bytes leaves the second read pending for as long as
    // the test needs.
    slow.pauseMs = 3600 * 1000;
    server_.Serve("/slow", slow);

    struct Case {
        const char* path;
        DWORD_PTR pendingCall;
    };
    // Two states to cancel from: waiting for the headers, and waiting for more of a body that has
    // already begun.
    for (const Case& c : {Case{"/stall", API_RECEIVE_RESPONSE}, Case{"/slow", API_READ_DATA}}) {
        SCOPED_TRACE(c.path);
        Handles h;
        OpenAsync(h, c.path);
        Notifications n;
        std::vector<char> buffer(4096);
        if (c.pendingCall == API_RECEIVE_RESPONSE) {
            ASSERT_TRUE(WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, reinterpret_cast<DWORD_PTR>(&n)));
            ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE));
            ASSERT_TRUE(WinHttpReceiveResponse(h.request, nullptr));
            // Makes sure the request has reached the server, so the close below meets a wait for
            // the answer and not a request still on its way.
            ASSERT_TRUE(server_.WaitForRequests(c.path, 1));
            // One operation at a time: nothing else while the headers are
            // awaited (a server that never answers keeps them awaited).
            EXPECT_FALSE(WinHttpQueryDataAvailable(h.request, nullptr));
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
        } else {
            SendAndReceive(h, n);
            ASSERT_TRUE(WinHttpReadData(h.request, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr));
            ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_READ_COMPLETE));
            EXPECT_EQ(n.count, 10u);
            // The first read took the 10 bytes that came. This one finds nothing more and stays
            // pending, which is the state to be cancelled.
            ASSERT_TRUE(WinHttpReadData(h.request, buffer.data(), static_cast<DWORD>(buffer.size()), nullptr));
        }
        ASSERT_TRUE(WinHttpCloseHandle(h.request));
        h.request = nullptr;
        // The order matters to programs that free their state on the closing notification: the
        // cancelled call is reported first, naming itself, and the closing comes after it.
        ASSERT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_REQUEST_ERROR));
        EXPECT_EQ(n.failure.dwResult, c.pendingCall);
        EXPECT_EQ(n.failure.dwError, static_cast<DWORD>(ERROR_WINHTTP_OPERATION_CANCELLED));
        EXPECT_EQ(n.Next(), static_cast<DWORD>(WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING));
    }

    // A request never sent still ends with its last notification, given a
    // context of its own.
    Handles h;
    OpenAsync(h, "/stall");
    Notifications n;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&n);
    // Normally the send passes the context. Without a send it has to be set here, or the callback
    // would get 0 and drop the closing notification.
    ASSERT_TRUE(WinHttpSetOption(h.request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context));
    CloseAndExpectTheLast(h, n);
}

// What Windows leaves undefined, and where it may crash, ends the process
// here with a message, so a test that relies on it fails.
TEST_F(WinHttp, WhatWindowsLeavesUndefinedEndsTheProcess) {
    // The fixture's server has threads, and a plain fork would copy the process in the middle of
    // their work. This style runs the test binary anew for each death check, so the child does its
    // own `SetUp` with its own server.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestResponse stall;
    stall.kind = TestResponse::Kind::Stall;
    server_.Serve("/stall", stall);
    // Looked for in what the dying process writes to its error output. Some checks below expect a
    // more exact text, to show that the misused call is named.
    const char* undefined = "this is undefined on Windows";

    // A close that races a synchronous call on another thread: whether the
    // close comes while the reader waits or before it began, it is undefined.
    EXPECT_DEATH(
        {
            Handles h;
            Open(h, "/stall");
            std::thread reader([&] {
                // The server receives the request but does not answer, so the reader gets stuck in
                // the receive call while the main thread closes the handle.
                WinHttpSendRequest(h.request, nullptr, 0, nullptr, 0, 0, 0);
                WinHttpReceiveResponse(h.request, nullptr);
            });
            server_.WaitForRequests("/stall", 1);
            WinHttpCloseHandle(h.request);
            reader.join();
        },
        undefined);

    // Any call on a closed handle, a second close among them.
    EXPECT_DEATH(
        {
            Handles h;
            Open(h, "/stall");
            HINTERNET request = h.request;
            h.request = nullptr;
            WinHttpCloseHandle(request);
            DWORD available = 0;
            WinHttpQueryDataAvailable(request, &available);
        },
        "WinHttpQueryDataAvailable used a handle after it was closed");
    // The double close is tried on a session here, without any request or network traffic, so the
    // rule does not hang on an operation being pending.
    EXPECT_DEATH(
        {
            HINTERNET session = WinHttpOpen(L"t", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
            WinHttpCloseHandle(session);
            WinHttpCloseHandle(session);
        },
        "closed a handle a second time");

    // Asynchronous counts come with the completion; a pointer given to be
    // filled later may be written after it went away.
    EXPECT_DEATH(
        {
            Handles h;
            h.session = WinHttpOpen(L"t", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, WINHTTP_FLAG_ASYNC);
            h.connect = WinHttpConnect(h.session, L"127.0.0.1", server_.Port(), 0);
            h.request = WinHttpOpenRequest(h.connect, nullptr, L"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
            char buffer[16];
            DWORD read = 0;
            WinHttpReadData(h.request, buffer, sizeof buffer, &read);
        },
        undefined);
}

TEST_F(WinHttp, RedirectsFollowUnlessThePolicySaysNever) {
    TestResponse target;
    target.body = "moved here";
    server_.Serve("/new", target);
    TestResponse moved;
    moved.status = 302;
    moved.body = "see elsewhere";
    // The target is on the same server and also HTTPS, so the redirect needs no other certificate
    // and does not change the scheme.
    moved.headers = {{"Location", server_.Origin() + "/new"}};
    server_.Serve("/old", moved);

    Fetch followed = Get("/old");
    ASSERT_TRUE(followed.ok) << followed.step << " " << followed.error;
    EXPECT_EQ(followed.status, 200u);
    EXPECT_EQ(followed.body, "moved here");

    // Sets the policy on the session in the first round and directly on the request in the second;
    // both must have the same effect.
    for (bool onSession : {true, false}) {
        Handles h;
        Open(h, "/old");
        DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        ASSERT_TRUE(WinHttpSetOption(onSession ? h.session : h.request, WINHTTP_OPTION_REDIRECT_POLICY, &never,
                                     sizeof never));
        if (onSession) {
            // The session's policy reaches requests opened after it was set.
            WinHttpCloseHandle(h.request);
            // The connection was opened before the policy was set, yet a request opened on it now
            // follows the policy. The new handle replaces the closed one in `h`, so the destructor
            // closes it.
            h.request = WinHttpOpenRequest(h.connect, L"GET", L"/old", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
        }
        Fetch f = Run(h.request);
        ASSERT_TRUE(f.ok);
        // With the policy at "never" the 302 is the final answer, body included, and not an error.
        EXPECT_EQ(f.status, 302u);
        EXPECT_EQ(f.body, "see elsewhere");
    }
    Handles h;
    Open(h, "/old");
    // 7 is none of the policies, so a known option with a bad value is refused. The next call has
    // an unknown option and must fail with a code that says so.
    DWORD bad = 7;
    EXPECT_FALSE(WinHttpSetOption(h.request, WINHTTP_OPTION_REDIRECT_POLICY, &bad, sizeof bad));
    EXPECT_FALSE(WinHttpSetOption(h.request, 12345, &bad, sizeof bad));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INVALID_OPTION));
}

TEST_F(WinHttp, ErrorTextsComeFromWinHttpsTable) {
    HINTERNET session = WinHttpOpen(L"t", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    // This looks up a module that is already loaded and adds no reference, so the handle must not
    // be freed.
    HMODULE module = GetModuleHandleW(L"winhttp.dll");
    ASSERT_NE(module, nullptr);
    struct Text {
        DWORD code;
        const wchar_t* text;
    };
    for (const Text& t : std::vector<Text>{{12002, L"The operation timed out"},
                                           {12017, L"The operation was canceled"},
                                           {12029, L"A connection with the server could not be established"},
                                           {12030, L"The connection with the server was terminated abnormally"},
                                           {12152, L"The server returned an invalid or unrecognized response"},
                                           {12175, L"A security error occurred"}}) {
        LPWSTR buffer = nullptr;
        // With the allocate flag the function writes the address of a new buffer into `buffer`,
        // hence the cast of its address and the `LocalFree` below. The inserts are ignored because
        // no arguments are passed.
        DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 module, t.code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
        ASSERT_GT(n, 0u) << t.code;
        // The returned length counts the line break that ends each text but not the terminator, so
        // a program that logs the text has to trim it.
        EXPECT_EQ(std::wstring(buffer, n), std::wstring(t.text) + L"\r\n");
        LocalFree(buffer);
        // Not in the system's own table.
        EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, t.code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr),
                  0u);
    }
    WinHttpCloseHandle(session);
}

TEST_F(WinHttp, HandlesOfTheWrongKindAreRefused) {
    HINTERNET session = WinHttpOpen(L"t", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, nullptr, nullptr, 0);
    HINTERNET connect = WinHttpConnect(session, L"127.0.0.1", server_.Port(), 0);
    // Each call checks the kind of handle it gets: here a connection stands where a session
    // belongs, then a session in place of a request, then a connection where time-outs cannot be
    // set.
    EXPECT_EQ(WinHttpConnect(connect, L"127.0.0.1", 1, 0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    EXPECT_FALSE(WinHttpSendRequest(session, nullptr, 0, nullptr, 0, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    EXPECT_FALSE(WinHttpSetTimeouts(connect, 1, 1, 1, 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE));
    HINTERNET request = WinHttpOpenRequest(connect, nullptr, L"/", nullptr, nullptr, nullptr, WINHTTP_FLAG_SECURE);
    ASSERT_NE(request, nullptr);
    // Out of order: no response before the request went out.
    EXPECT_FALSE(WinHttpReceiveResponse(request, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
    DWORD available = 0;
    EXPECT_FALSE(WinHttpQueryDataAvailable(request, &available));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_WINHTTP_INCORRECT_HANDLE_STATE));
    // The refused calls above did no harm to the handles: each still closes normally, the request
    // first and the session last.
    EXPECT_TRUE(WinHttpCloseHandle(request));
    EXPECT_TRUE(WinHttpCloseHandle(connect));
    EXPECT_TRUE(WinHttpCloseHandle(session));
    // A value that never was a handle is refused.
    EXPECT_FALSE(WinHttpCloseHandle(reinterpret_cast<HINTERNET>(static_cast<uintptr_t>(0x7FFC))));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

}  // namespace
