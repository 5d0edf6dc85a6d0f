// WinHTTP on libcurl. Each request owns one easy handle in a multi handle of
// its own, driven only while an operation waits: by the thread inside a
// WinHttp* call in synchronous mode, by the request's own worker thread in
// asynchronous mode, which reports each completion to the status callback.
// Time-outs run on the machine's tick count (a test moves the clock instead
// of waiting). Closing an asynchronous request cancels its operation at once;
// what Windows leaves undefined (a close racing a call on another thread, a
// closed handle used) ends the process.
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/loaded_modules.h"
#include "platform/base/win_errors.h"
#include "platform/http/sim_http.h"
#include "platform/http/win_winhttp.h"
#include "platform/machine/machine.h"
#include "platform/machine/win_time.h"
#include "platform/trust/libcrypto.h"

namespace {

// libcurl's functions. The library is loaded at the first WinHttpOpen, as
// winhttp.dll would be: a program that never opens a session (the service
// while it checks nothing online) maps neither it nor the many libraries it
// needs.
struct CurlApi {
    CURLcode (*global_init)(long flags);
    CURL* (*easy_init)();
    void (*easy_cleanup)(CURL* easy);
    CURLcode (*easy_setopt)(CURL* easy, CURLoption option, ...);
    CURLM* (*multi_init)();
    CURLMcode (*multi_cleanup)(CURLM* multi);
    CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy);
    CURLMcode (*multi_perform)(CURLM* multi, int* running);
    CURLMsg* (*multi_info_read)(CURLM* multi, int* left);
    CURLMcode (*multi_poll)(CURLM* multi, struct curl_waitfd fds[], unsigned int count, int timeoutMs, int* ready);
    CURLMcode (*multi_wakeup)(CURLM* multi);
    struct curl_slist* (*slist_append)(struct curl_slist* list, const char* text);
    void (*slist_free_all)(struct curl_slist* list);
};

const CurlApi* g_curl = nullptr;

template <class F>
bool Bind(void* library, F& function, const char* name) {
    function = reinterpret_cast<F>(dlsym(library, name));
    return function != nullptr;
}

// Loads and initializes libcurl once; false when it cannot be loaded.
bool GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (!library) return;
        static CurlApi api;
        const bool bound = Bind(library, api.global_init, "curl_global_init") &&
                           Bind(library, api.easy_init, "curl_easy_init") &&
                           Bind(library, api.easy_cleanup, "curl_easy_cleanup") &&
                           Bind(library, api.easy_setopt, "curl_easy_setopt") &&
                           Bind(library, api.multi_init, "curl_multi_init") &&
                           Bind(library, api.multi_cleanup, "curl_multi_cleanup") &&
                           Bind(library, api.multi_add_handle, "curl_multi_add_handle") &&
                           Bind(library, api.multi_remove_handle, "curl_multi_remove_handle") &&
                           Bind(library, api.multi_perform, "curl_multi_perform") &&
                           Bind(library, api.multi_info_read, "curl_multi_info_read") &&
                           Bind(library, api.multi_poll, "curl_multi_poll") &&
                           Bind(library, api.multi_wakeup, "curl_multi_wakeup") &&
                           Bind(library, api.slist_append, "curl_slist_append") &&
                           Bind(library, api.slist_free_all, "curl_slist_free_all");
        if (!bound || api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return;
        // Never unloaded: its threads and handles may outlive any one session.
        g_curl = &api;
    });
    return g_curl != nullptr;
}

// Only once a session exists, which GlobalInit succeeded for.
const CurlApi& Curl() { return *g_curl; }

// Values of the documentation: resolve without limit, 60 s to connect, 30 s
// to send and to receive.
struct Timeouts {
    int resolve = 0, connect = 60000, send = 30000, receive = 30000;
};

// A handle's callback and notification flags come from its parent when it
// is made; later changes of the parent's do not reach it.
struct HttpObject {
    virtual ~HttpObject() = default;
    uintptr_t handle = 0;
    bool async = false;
    std::mutex callbackMutex;
    WINHTTP_STATUS_CALLBACK callback = nullptr;
    DWORD notifications = 0;
    // API calls now inside on each thread (under g_tableMutex): a close from
    // another thread meanwhile is undefined on Windows.
    std::map<std::thread::id, int> inCall;

    void Inherit(HttpObject& parent) {
        async = parent.async;
        std::lock_guard<std::mutex> lock(parent.callbackMutex);
        callback = parent.callback;
        notifications = parent.notifications;
    }
};

struct Session : HttpObject {
    std::string agent;
    std::mutex mutex;
    Timeouts timeouts;
    DWORD redirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
};

struct Connection : HttpObject {
    std::shared_ptr<Session> session;
    std::string host;
    INTERNET_PORT port = 0;
};

struct Request : HttpObject {
    enum State { Opened, Sent, Received };

    std::shared_ptr<Connection> connection;
    std::string verb, path;
    DWORD flags = 0;
    std::mutex optionMutex;  // timeouts and policy, settable from any thread
    Timeouts timeouts;
    DWORD redirectPolicy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;

    // Set once by WinHttpCloseHandle; the multi handle lives as long as the
    // object, so the closing thread may wake a blocked transfer through it.
    std::atomic<bool> cancelled{false};
    CURLM* multi = nullptr;
    CURL* easy = nullptr;

    // Everything below belongs to the thread inside a call, or to the worker
    // of an asynchronous request while it runs an operation (callMutex).
    std::mutex callMutex;
    State state = Opened;
    curl_slist* headerList = nullptr;
    std::string roots;          // extra trusted roots for this transfer
    bool follow = true;
    bool connected = false;     // the request is about to be sent
    bool headersDone = false;   // the final response's headers are complete
    bool finished = false;
    CURLcode result = CURLE_OK;
    DWORD failure = 0;          // a failed call leaves the request unusable
    long status = 0;
    bool locationSeen = false;
    std::vector<std::pair<std::string, std::string>> headers;  // of the latest response
    std::string buffer;         // body bytes received and not yet read
    size_t bufferPos = 0;
    uint64_t bytesIn = 0;       // header and body bytes seen, for receive time-outs
    int connectLimit = 0;       // ms for name resolution and connection, 0 for none

    // Asynchronous mode: one operation at a time runs on the request's own
    // worker thread, which reports it to the callback and, after the close,
    // sends the handle's last notification.
    enum class Op { None, Send, Receive, Query, Read };
    std::mutex asyncMutex;
    std::condition_variable asyncWake;
    Op pending = Op::None;
    LPVOID readBuffer = nullptr;
    DWORD readSize = 0;
    bool closing = false;
    DWORD_PTR context = 0;  // of WinHttpSendRequest; notifications need one

    ~Request() override {
        if (multi && easy) Curl().multi_remove_handle(multi, easy);
        if (easy) Curl().easy_cleanup(easy);
        if (multi) Curl().multi_cleanup(multi);
        if (headerList) Curl().slist_free_all(headerList);
    }
    size_t Buffered() const { return buffer.size() - bufferPos; }
};

std::mutex g_tableMutex;
uintptr_t g_nextHandle = 0x00CC0004;  // never reused, so a stale handle stays recognisable
std::map<uintptr_t, std::shared_ptr<HttpObject>>& Table() {
    static auto* table = new std::map<uintptr_t, std::shared_ptr<HttpObject>>;
    return *table;
}
std::set<uintptr_t>& Closed() {
    static auto* closed = new std::set<uintptr_t>;
    return *closed;
}

// What Windows leaves undefined (it may crash there) ends the process here,
// so that a test finds it instead of passing.
[[noreturn]] void Undefined(const char* api, const char* what) {
    std::fprintf(stderr, "WinHTTP: %s %s; this is undefined on Windows\n", api, what);
    std::fflush(stderr);
    std::abort();
}

HINTERNET NewHandle(std::shared_ptr<HttpObject> object) {
    std::lock_guard<std::mutex> lock(g_tableMutex);
    const uintptr_t value = g_nextHandle;
    g_nextHandle += 4;
    object->handle = value;
    Table()[value] = std::move(object);
    return reinterpret_cast<HINTERNET>(value);
}

// One API call on a handle: the object while the call runs, null for an
// unknown handle. A handle that was closed ends the process.
class Call {
public:
    Call(HINTERNET handle, const char* api) {
        std::lock_guard<std::mutex> lock(g_tableMutex);
        const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
        auto it = Table().find(value);
        if (it == Table().end()) {
            if (Closed().count(value)) Undefined(api, "used a handle after it was closed");
            return;
        }
        object_ = it->second;
        ++object_->inCall[std::this_thread::get_id()];
    }
    ~Call() {
        if (!object_) return;
        std::lock_guard<std::mutex> lock(g_tableMutex);
        auto it = object_->inCall.find(std::this_thread::get_id());
        if (--it->second == 0) object_->inCall.erase(it);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    const std::shared_ptr<HttpObject>& object() const { return object_; }

    // The object as type T; sets the Windows error when the handle is
    // unknown or of another type.
    template <class T>
    std::shared_ptr<T> As() const {
        if (!object_) {
            SetLastError(ERROR_INVALID_HANDLE);
            return nullptr;
        }
        auto typed = std::dynamic_pointer_cast<T>(object_);
        if (!typed) SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
        return typed;
    }

private:
    std::shared_ptr<HttpObject> object_;
};

BOOL Fail(DWORD code) {
    SetLastError(code);
    return FALSE;
}

std::string Narrow(const wchar_t* text, size_t length) {
    return winsim::Narrow(std::wstring(text, length));
}
std::string Narrow(const wchar_t* text) { return text ? winsim::Narrow(text) : std::string(); }

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// ---- URL cracking -----------------------------------------------------------

// Copies one component into the caller's buffer, or points into the URL when
// the caller gave a length without a buffer. False when the buffer is short.
bool Deliver(const wchar_t* start, size_t length, LPWSTR& buffer, DWORD& bufferLength) {
    if (!buffer) {
        if (bufferLength != 0) {
            buffer = const_cast<LPWSTR>(start);
            bufferLength = static_cast<DWORD>(length);
        }
        return true;
    }
    if (bufferLength <= length) {
        bufferLength = static_cast<DWORD>(length + 1);
        return false;
    }
    std::memcpy(buffer, start, length * sizeof(WCHAR));
    buffer[length] = 0;
    bufferLength = static_cast<DWORD>(length);
    return true;
}

bool IsDigits(const std::wstring& text) {
    if (text.empty()) return false;
    for (wchar_t c : text)
        if (c < L'0' || c > L'9') return false;
    return true;
}

// ---- the transfer -----------------------------------------------------------

size_t OnHeader(char* data, size_t size, size_t count, void* context) {
    Request& r = *static_cast<Request*>(context);
    const size_t length = size * count;
    r.bytesIn += length;
    std::string line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new response (after an interim answer or a followed redirect).
        r.headers.clear();
        r.locationSeen = false;
        r.status = 0;
        const size_t space = line.find(' ');
        if (space != std::string::npos) r.status = std::strtol(line.c_str() + space + 1, nullptr, 10);
    } else if (line.empty()) {
        if (r.status >= 100 && r.status < 200) return length;
        const bool redirect = r.status == 301 || r.status == 302 || r.status == 303 || r.status == 307 ||
                              r.status == 308;
        if (!(r.follow && redirect && r.locationSeen)) r.headersDone = true;
    } else {
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            size_t at = colon + 1;
            while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
            std::string value = line.substr(at);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
            if (Lower(name) == "location") r.locationSeen = true;
            r.headers.emplace_back(std::move(name), std::move(value));
        }
    }
    return length;
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
    Request& r = *static_cast<Request*>(context);
    const size_t length = size * count;
    r.bytesIn += length;
    r.headersDone = true;
    if (r.bufferPos == r.buffer.size()) {
        r.buffer.clear();
        r.bufferPos = 0;
    }
    r.buffer.append(data, length);
    return length;
}

int OnPrereq(void* context, char*, char*, int, int) {
    static_cast<Request*>(context)->connected = true;
    return CURL_PREREQFUNC_OK;
}

// Adds the machine's extra roots to the store curl has filled from the host's.
CURLcode OnSslContext(CURL*, void* sslContext, void* context) {
    const std::string& pem = *static_cast<const std::string*>(context);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio || !store) {
        if (bio) BIO_free(bio);
        return CURLE_SSL_CERTPROBLEM;
    }
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(store, cert);
        X509_free(cert);
    }
    BIO_free(bio);
    return CURLE_OK;
}

// WinHTTP's code for the way a transfer failed.
DWORD ErrorOf(CURLcode code) {
    switch (code) {
    case CURLE_OK:
        return ERROR_SUCCESS;
    case CURLE_URL_MALFORMAT:
        return ERROR_WINHTTP_INVALID_URL;
    case CURLE_COULDNT_RESOLVE_HOST:
        return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return ERROR_WINHTTP_TIMEOUT;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
        return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
        return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_TOO_MANY_REDIRECTS:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_OUT_OF_MEMORY:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_WINHTTP_INTERNAL_ERROR;
    }
}

// Runs the transfer until `ready` holds or the transfer ends; 0 or the error
// that ended the wait. `timeout` (ms, 0 for none) counts from the last byte
// that arrived.
template <class Ready>
DWORD Drive(Request& r, Ready ready, int timeout) {
    uint64_t deadline = timeout > 0 ? GetTickCount64() + static_cast<uint64_t>(timeout) : UINT64_MAX;
    uint64_t seen = r.bytesIn;
    for (;;) {
        if (r.cancelled) return ERROR_WINHTTP_OPERATION_CANCELLED;
        if (ready() || r.finished) return 0;
        int running = 0;
        if (Curl().multi_perform(r.multi, &running) != CURLM_OK) return ERROR_WINHTTP_INTERNAL_ERROR;
        int left = 0;
        while (CURLMsg* message = Curl().multi_info_read(r.multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                r.finished = true;
                r.result = message->data.result;
            }
        }
        if (r.cancelled) return ERROR_WINHTTP_OPERATION_CANCELLED;
        if (ready() || r.finished) return 0;
        const uint64_t now = GetTickCount64();
        if (r.bytesIn != seen) {
            seen = r.bytesIn;
            if (timeout > 0) deadline = now + static_cast<uint64_t>(timeout);
        }
        if (now >= deadline) return ERROR_WINHTTP_TIMEOUT;
        // Short real-time slices, so a moved clock is noticed soon.
        Curl().multi_poll(r.multi, nullptr, 0, 50, nullptr);
    }
}

// The result of a finished transfer as WinHTTP reports it. A redirect that
// may not be followed (HTTPS to HTTP) is the answer itself, as on Windows.
DWORD FinishedError(Request& r) {
    if (r.result == CURLE_UNSUPPORTED_PROTOCOL && r.status >= 300 && r.status < 400) {
        r.headersDone = true;
        r.result = CURLE_OK;
    }
    if (r.result != CURLE_OK) return ErrorOf(r.result);
    if (!r.headersDone || r.status == 0) return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    return ERROR_SUCCESS;
}

DWORD FailRequest(Request& r, DWORD code) {
    r.failure = code;
    return code;
}

int ReceiveTimeout(Request& r) {
    std::lock_guard<std::mutex> lock(r.optionMutex);
    return r.timeouts.receive;
}

// Waits until body bytes are buffered or the body ended; 0 with nothing
// buffered is the end of the body.
DWORD WaitForBody(Request& r) {
    if (r.failure) return r.failure;
    if (r.state != Request::Received) return ERROR_WINHTTP_INCORRECT_HANDLE_STATE;
    if (r.Buffered() > 0) return 0;
    if (DWORD error = Drive(r, [&] { return r.Buffered() > 0; }, ReceiveTimeout(r))) return FailRequest(r, error);
    if (r.Buffered() > 0) return 0;
    if (DWORD error = FinishedError(r)) return FailRequest(r, error);
    return 0;
}

// The parts of the calls that wait for the network; each runs on the
// caller's thread in synchronous mode and on the request's worker in
// asynchronous mode, with callMutex held. 0 or the error.
DWORD CompleteSend(Request& r) {
    // Name resolution, connection and the TLS handshake until the request
    // goes out.
    if (DWORD error = Drive(r, [&] { return r.connected; }, r.connectLimit)) return FailRequest(r, error);
    if (!r.connected && r.finished) {
        if (DWORD error = FinishedError(r)) return FailRequest(r, error);
    }
    return 0;
}

DWORD CompleteReceive(Request& r) {
    if (DWORD error = Drive(r, [&] { return r.headersDone; }, ReceiveTimeout(r))) return FailRequest(r, error);
    // A transfer that failed after the headers fails when its body is read.
    if (r.finished && !r.headersDone) {
        if (DWORD error = FinishedError(r)) return FailRequest(r, error);
    }
    r.state = Request::Received;
    return 0;
}

DWORD CompleteRead(Request& r, LPVOID buffer, DWORD bytesToRead, DWORD& read) {
    read = 0;
    if (bytesToRead == 0) return r.failure;
    if (DWORD error = WaitForBody(r)) return error;
    const size_t n = std::min<size_t>(bytesToRead, r.Buffered());
    std::memcpy(buffer, r.buffer.data() + r.bufferPos, n);
    r.bufferPos += n;
    read = static_cast<DWORD>(n);
    return 0;
}

void Notify(Request& r, DWORD status, LPVOID information, DWORD length) {
    WINHTTP_STATUS_CALLBACK callback;
    DWORD notifications;
    {
        std::lock_guard<std::mutex> lock(r.callbackMutex);
        callback = r.callback;
        notifications = r.notifications;
    }
    if (callback && (notifications & status)) {
        DWORD_PTR context;
        {
            std::lock_guard<std::mutex> lock(r.asyncMutex);
            context = r.context;
        }
        callback(reinterpret_cast<HINTERNET>(r.handle), context, status, information, length);
    }
}

// The worker of an asynchronous request: runs what the calls queue, one at
// a time, reports each to the callback (no lock held, so the callback may
// queue the next), and ends after the close with the handle's last
// notification.
void AsyncWorker(std::shared_ptr<Request> request) {
    Request& r = *request;
    for (;;) {
        Request::Op op;
        LPVOID buffer;
        DWORD size;
        {
            std::unique_lock<std::mutex> lock(r.asyncMutex);
            r.asyncWake.wait(lock, [&] { return r.pending != Request::Op::None || r.closing; });
            op = r.pending;
            buffer = r.readBuffer;
            size = r.readSize;
            if (op == Request::Op::None) break;
        }
        DWORD error = 0, count = 0;
        DWORD_PTR api = 0;
        {
            std::lock_guard<std::mutex> call(r.callMutex);
            switch (op) {
                case Request::Op::Send:
                    api = API_SEND_REQUEST;
                    error = CompleteSend(r);
                    break;
                case Request::Op::Receive:
                    api = API_RECEIVE_RESPONSE;
                    error = CompleteReceive(r);
                    break;
                case Request::Op::Query:
                    api = API_QUERY_DATA_AVAILABLE;
                    error = WaitForBody(r);
                    if (!error) count = static_cast<DWORD>(std::min<size_t>(r.Buffered(), 0x7FFFFFFF));
                    break;
                case Request::Op::Read:
                    api = API_READ_DATA;
                    error = CompleteRead(r, buffer, size, count);
                    break;
                case Request::Op::None:
                    break;
            }
        }
        {
            std::lock_guard<std::mutex> lock(r.asyncMutex);
            r.pending = Request::Op::None;
        }
        if (error) {
            WINHTTP_ASYNC_RESULT result{api, error};
            Notify(r, WINHTTP_CALLBACK_STATUS_REQUEST_ERROR, &result, sizeof result);
        } else if (op == Request::Op::Send) {
            Notify(r, WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, nullptr, 0);
        } else if (op == Request::Op::Receive) {
            Notify(r, WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, nullptr, 0);
        } else if (op == Request::Op::Query) {
            Notify(r, WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, &count, sizeof count);
        } else {
            Notify(r, WINHTTP_CALLBACK_STATUS_READ_COMPLETE, buffer, count);
        }
    }
    bool withContext;
    {
        std::lock_guard<std::mutex> lock(r.asyncMutex);
        withContext = r.context != 0;
    }
    HINTERNET handle = reinterpret_cast<HINTERNET>(r.handle);
    if (withContext) Notify(r, WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING, &handle, sizeof handle);
}

// Queues an operation of an asynchronous request; FALSE while another runs.
BOOL Queue(Request& r, Request::Op op, LPVOID buffer = nullptr, DWORD size = 0) {
    std::lock_guard<std::mutex> lock(r.asyncMutex);
    if (r.pending != Request::Op::None || r.closing) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    r.pending = op;
    r.readBuffer = buffer;
    r.readSize = size;
    r.asyncWake.notify_all();
    return TRUE;
}

bool ValidTimeout(int value) { return value >= -1; }
int Effective(int value) { return value == -1 ? 0 : value; }

std::string StatePathOfRoots() { return winsim::StatePath("http_trusted_roots.pem"); }

}  // namespace

// ---- simulation controls ------------------------------------------------------

namespace winsim {

bool SetExtraTrustedRoots(const std::string& pem, std::string* error) {
    const std::string path = StatePathOfRoots();
    if (pem.empty()) {
        std::remove(path.c_str());
        return true;
    }
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    const bool any = cert != nullptr;
    if (cert) X509_free(cert);
    if (bio) BIO_free(bio);
    if (!any) {
        if (error) *error = "no PEM certificate in the text";
        return false;
    }
    if (!WriteFileWhole(path, pem)) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

std::string ExtraTrustedRoots() {
    FILE* f = fopen(StatePathOfRoots().c_str(), "rbe");
    if (!f) return {};
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
    fclose(f);
    return text;
}

}  // namespace winsim

// ---- the API ------------------------------------------------------------------

BOOL WinHttpCrackUrl(LPCWSTR url, DWORD urlLength, DWORD flags, LPURL_COMPONENTS c) {
    if (!url || !c || c->dwStructSize != sizeof(URL_COMPONENTS) || flags != 0) return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring text = urlLength ? std::wstring(url, urlLength) : std::wstring(url);
    const size_t schemeEnd = text.find(L"://");
    if (schemeEnd == std::wstring::npos || schemeEnd == 0) return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::wstring scheme = text.substr(0, schemeEnd);
    for (wchar_t& ch : scheme)
        if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch - L'A' + L'a');
    INTERNET_SCHEME nScheme;
    INTERNET_PORT defaultPort;
    if (scheme == L"http") {
        nScheme = INTERNET_SCHEME_HTTP;
        defaultPort = INTERNET_DEFAULT_HTTP_PORT;
    } else if (scheme == L"https") {
        nScheme = INTERNET_SCHEME_HTTPS;
        defaultPort = INTERNET_DEFAULT_HTTPS_PORT;
    } else {
        return Fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }

    const size_t authorityStart = schemeEnd + 3;
    size_t authorityEnd = text.find_first_of(L"/?#", authorityStart);
    if (authorityEnd == std::wstring::npos) authorityEnd = text.size();
    const size_t pathEnd = std::min(text.find_first_of(L"?#", authorityEnd), text.size());

    // [user[:password]@]host[:port], the host possibly a bracketed IPv6 literal.
    size_t hostStart = authorityStart;
    size_t userEnd = std::wstring::npos, passwordStart = std::wstring::npos, passwordEnd = std::wstring::npos;
    const size_t at = text.rfind(L'@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at != std::wstring::npos && at >= authorityStart) {
        const size_t colon = text.find(L':', authorityStart);
        userEnd = colon != std::wstring::npos && colon < at ? colon : at;
        if (userEnd < at) {
            passwordStart = userEnd + 1;
            passwordEnd = at;
        }
        hostStart = at + 1;
    }
    size_t hostEnd = authorityEnd, portStart = std::wstring::npos;
    size_t nameStart = hostStart, nameEnd;
    if (hostStart < authorityEnd && text[hostStart] == L'[') {
        const size_t close = text.find(L']', hostStart);
        if (close == std::wstring::npos || close >= authorityEnd) return Fail(ERROR_WINHTTP_INVALID_URL);
        nameStart = hostStart + 1;
        nameEnd = close;
        if (close + 1 < authorityEnd) {
            if (text[close + 1] != L':') return Fail(ERROR_WINHTTP_INVALID_URL);
            portStart = close + 2;
        }
    } else {
        const size_t colon = text.find(L':', hostStart);
        if (colon != std::wstring::npos && colon < authorityEnd) {
            hostEnd = colon;
            portStart = colon + 1;
        }
        nameEnd = hostEnd;
    }
    if (nameEnd <= nameStart) return Fail(ERROR_WINHTTP_INVALID_URL);
    INTERNET_PORT port = defaultPort;
    if (portStart != std::wstring::npos) {
        const std::wstring portText = text.substr(portStart, authorityEnd - portStart);
        if (!IsDigits(portText) || portText.size() > 5) return Fail(ERROR_WINHTTP_INVALID_URL);
        const unsigned long value = std::wcstoul(portText.c_str(), nullptr, 10);
        if (value == 0 || value > 65535) return Fail(ERROR_WINHTTP_INVALID_URL);
        port = static_cast<INTERNET_PORT>(value);
    }

    // Without a buffer for the extra information, the path keeps it.
    const bool wantExtra = c->lpszExtraInfo != nullptr || c->dwExtraInfoLength != 0;
    const size_t pathStop = wantExtra ? pathEnd : text.size();

    bool ok = true;
    ok &= Deliver(text.c_str(), schemeEnd, c->lpszScheme, c->dwSchemeLength);
    ok &= Deliver(text.c_str() + nameStart, nameEnd - nameStart, c->lpszHostName, c->dwHostNameLength);
    const size_t userStop = userEnd == std::wstring::npos ? authorityStart : userEnd;
    ok &= Deliver(text.c_str() + authorityStart, userStop - authorityStart, c->lpszUserName, c->dwUserNameLength);
    const size_t pwStart = passwordStart == std::wstring::npos ? authorityStart : passwordStart;
    const size_t pwEnd = passwordEnd == std::wstring::npos ? authorityStart : passwordEnd;
    ok &= Deliver(text.c_str() + pwStart, pwEnd - pwStart, c->lpszPassword, c->dwPasswordLength);
    ok &= Deliver(text.c_str() + authorityEnd, pathStop - authorityEnd, c->lpszUrlPath, c->dwUrlPathLength);
    if (wantExtra) ok &= Deliver(text.c_str() + pathEnd, text.size() - pathEnd, c->lpszExtraInfo, c->dwExtraInfoLength);
    c->nScheme = nScheme;
    c->nPort = port;
    if (!ok) return Fail(ERROR_INSUFFICIENT_BUFFER);
    return TRUE;
}

HINTERNET WinHttpOpen(LPCWSTR agent, DWORD accessType, LPCWSTR, LPCWSTR, DWORD flags) {
    // No proxy is configured on the simulated machine; a named one is not
    // offered.
    if ((flags & ~static_cast<DWORD>(WINHTTP_FLAG_ASYNC)) != 0 ||
        (accessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY && accessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
         accessType != WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!GlobalInit()) {
        SetLastError(ERROR_WINHTTP_INTERNAL_ERROR);
        return nullptr;
    }
    winsim::NoteModuleLoaded(L"winhttp.dll");
    auto session = std::make_shared<Session>();
    session->agent = Narrow(agent);
    session->async = (flags & WINHTTP_FLAG_ASYNC) != 0;
    return NewHandle(session);
}

WINHTTP_STATUS_CALLBACK WinHttpSetStatusCallback(HINTERNET handle, WINHTTP_STATUS_CALLBACK callback,
                                                 DWORD notificationFlags, DWORD_PTR reserved) {
    Call call(handle, "WinHttpSetStatusCallback");
    if (!call.object()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WINHTTP_INVALID_STATUS_CALLBACK;
    }
    if (reserved != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WINHTTP_INVALID_STATUS_CALLBACK;
    }
    HttpObject& object = *call.object();
    std::lock_guard<std::mutex> lock(object.callbackMutex);
    WINHTTP_STATUS_CALLBACK previous = object.callback;
    object.callback = callback;
    object.notifications = callback ? notificationFlags : 0;
    return previous;
}

BOOL WinHttpSetTimeouts(HINTERNET handle, int resolveTimeout, int connectTimeout, int sendTimeout,
                        int receiveTimeout) {
    Call call(handle, "WinHttpSetTimeouts");
    if (!ValidTimeout(resolveTimeout) || !ValidTimeout(connectTimeout) || !ValidTimeout(sendTimeout) ||
        !ValidTimeout(receiveTimeout))
        return Fail(ERROR_INVALID_PARAMETER);
    const Timeouts t{Effective(resolveTimeout), Effective(connectTimeout), Effective(sendTimeout),
                     Effective(receiveTimeout)};
    const std::shared_ptr<HttpObject>& object = call.object();
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (auto session = std::dynamic_pointer_cast<Session>(object)) {
        std::lock_guard<std::mutex> lock(session->mutex);
        session->timeouts = t;
        return TRUE;
    }
    if (auto request = std::dynamic_pointer_cast<Request>(object)) {
        std::lock_guard<std::mutex> lock(request->optionMutex);
        request->timeouts = t;
        return TRUE;
    }
    return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
}

BOOL WinHttpSetOption(HINTERNET handle, DWORD option, LPVOID buffer, DWORD bufferLength) {
    Call call(handle, "WinHttpSetOption");
    const std::shared_ptr<HttpObject>& object = call.object();
    if (!object) return Fail(ERROR_INVALID_HANDLE);
    if (option == WINHTTP_OPTION_CONTEXT_VALUE) {
        if (!buffer || bufferLength != sizeof(DWORD_PTR)) return Fail(ERROR_INVALID_PARAMETER);
        // Only a request's notifications are delivered with their context.
        if (auto request = std::dynamic_pointer_cast<Request>(object)) {
            std::lock_guard<std::mutex> lock(request->asyncMutex);
            std::memcpy(&request->context, buffer, sizeof request->context);
        }
        return TRUE;
    }
    if (option != WINHTTP_OPTION_REDIRECT_POLICY) return Fail(ERROR_WINHTTP_INVALID_OPTION);
    if (!buffer || bufferLength != sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
    DWORD policy;
    std::memcpy(&policy, buffer, sizeof policy);
    if (policy > WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS) return Fail(ERROR_INVALID_PARAMETER);
    if (auto session = std::dynamic_pointer_cast<Session>(object)) {
        std::lock_guard<std::mutex> lock(session->mutex);
        session->redirectPolicy = policy;
        return TRUE;
    }
    if (auto request = std::dynamic_pointer_cast<Request>(object)) {
        std::lock_guard<std::mutex> lock(request->optionMutex);
        request->redirectPolicy = policy;
        return TRUE;
    }
    return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
}

HINTERNET WinHttpConnect(HINTERNET sessionHandle, LPCWSTR serverName, INTERNET_PORT serverPort, DWORD reserved) {
    Call call(sessionHandle, "WinHttpConnect");
    auto session = call.As<Session>();
    if (!session) return nullptr;
    if (!serverName || !*serverName || reserved != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto connection = std::make_shared<Connection>();
    connection->Inherit(*session);
    connection->session = session;
    std::string host = Narrow(serverName);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    connection->host = host;
    connection->port = serverPort;
    return NewHandle(connection);
}

HINTERNET WinHttpOpenRequest(HINTERNET connectHandle, LPCWSTR verb, LPCWSTR objectName, LPCWSTR version, LPCWSTR,
                             LPCWSTR*, DWORD flags) {
    Call call(connectHandle, "WinHttpOpenRequest");
    auto connection = call.As<Connection>();
    if (!connection) return nullptr;
    if ((flags & ~static_cast<DWORD>(WINHTTP_FLAG_SECURE | WINHTTP_FLAG_REFRESH)) != 0 ||
        (version && std::wstring(version) != L"HTTP/1.1")) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto request = std::make_shared<Request>();
    request->Inherit(*connection);
    request->connection = connection;
    request->verb = verb && *verb ? Narrow(verb) : "GET";
    request->path = objectName && *objectName ? Narrow(objectName) : "/";
    if (request->path.front() != '/') request->path.insert(request->path.begin(), '/');
    request->flags = flags;
    {
        std::lock_guard<std::mutex> lock(connection->session->mutex);
        request->timeouts = connection->session->timeouts;
        request->redirectPolicy = connection->session->redirectPolicy;
    }
    request->multi = Curl().multi_init();
    request->easy = Curl().easy_init();
    if (!request->multi || !request->easy) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HINTERNET handle = NewHandle(request);
    if (request->async) std::thread(AsyncWorker, request).detach();
    return handle;
}

BOOL WinHttpSendRequest(HINTERNET handle, LPCWSTR headers, DWORD headersLength, LPVOID optional,
                        DWORD optionalLength, DWORD totalLength, DWORD_PTR context) {
    Call guard(handle, "WinHttpSendRequest");
    auto request = guard.As<Request>();
    if (!request) return FALSE;
    Request& r = *request;
    std::unique_lock<std::mutex> call(r.callMutex, std::try_to_lock);
    if (!call.owns_lock() || r.state != Request::Opened || r.failure)
        return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // Only requests without a body are offered.
    if ((optional && optionalLength) || totalLength) return Fail(ERROR_INVALID_PARAMETER);

    Timeouts timeouts;
    DWORD policy;
    {
        std::lock_guard<std::mutex> lock(r.optionMutex);
        timeouts = r.timeouts;
        policy = r.redirectPolicy;
    }
    const bool secure = (r.flags & WINHTTP_FLAG_SECURE) != 0;
    INTERNET_PORT port = r.connection->port;
    if (port == INTERNET_DEFAULT_PORT) port = secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    const std::string& host = r.connection->host;
    const std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    const std::string url = (secure ? "https://" : "http://") + authority + ":" + std::to_string(port) + r.path;

    if (headers) {
        const std::wstring text = headersLength == static_cast<DWORD>(-1) ? std::wstring(headers)
                                                                         : std::wstring(headers, headersLength);
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find(L"\r\n", start);
            if (end == std::wstring::npos) end = text.size();
            if (end > start) r.headerList = Curl().slist_append(r.headerList, Narrow(text.c_str() + start, end - start).c_str());
            start = end + 2;
        }
    }
    r.roots = winsim::ExtraTrustedRoots();
    r.follow = policy != WINHTTP_OPTION_REDIRECT_POLICY_NEVER;

    CURL* e = r.easy;
    Curl().easy_setopt(e, CURLOPT_URL, url.c_str());
    Curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    Curl().easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    if (r.verb == "HEAD")
        Curl().easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (r.verb != "GET")
        Curl().easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.verb.c_str());
    if (!r.connection->session->agent.empty())
        Curl().easy_setopt(e, CURLOPT_USERAGENT, r.connection->session->agent.c_str());
    Curl().easy_setopt(e, CURLOPT_PROXY, "");  // the machine has no proxy, whatever the host's environment says
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    Curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    Curl().easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    if (!r.roots.empty()) {
        Curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
        Curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, &r.roots);
    }
    Curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow ? 1L : 0L);
    Curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    Curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                     policy == WINHTTP_OPTION_REDIRECT_POLICY_ALWAYS ? "http,https" : (secure ? "https" : "http,https"));
    if (r.headerList) Curl().easy_setopt(e, CURLOPT_HTTPHEADER, r.headerList);
    Curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    Curl().easy_setopt(e, CURLOPT_HEADERDATA, &r);
    Curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
    Curl().easy_setopt(e, CURLOPT_WRITEDATA, &r);
    Curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, OnPrereq);
    Curl().easy_setopt(e, CURLOPT_PREREQDATA, &r);
    if (Curl().multi_add_handle(r.multi, e) != CURLM_OK) return Fail(FailRequest(r, ERROR_WINHTTP_INTERNAL_ERROR));
    r.state = Request::Sent;
    r.connectLimit = 0;
    if (timeouts.connect > 0) r.connectLimit = timeouts.connect + (timeouts.resolve > 0 ? timeouts.resolve : 0);

    if (r.async) {
        {
            std::lock_guard<std::mutex> lock(r.asyncMutex);
            r.context = context;
        }
        call.unlock();
        return Queue(r, Request::Op::Send);
    }
    if (DWORD error = CompleteSend(r)) return Fail(error);
    return TRUE;
}

BOOL WinHttpReceiveResponse(HINTERNET handle, LPVOID reserved) {
    Call guard(handle, "WinHttpReceiveResponse");
    auto request = guard.As<Request>();
    if (!request) return FALSE;
    Request& r = *request;
    if (reserved) return Fail(ERROR_INVALID_PARAMETER);
    std::unique_lock<std::mutex> call(r.callMutex, std::try_to_lock);
    if (!call.owns_lock() || r.state != Request::Sent) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (r.failure) return Fail(r.failure);
    if (r.async) {
        call.unlock();
        return Queue(r, Request::Op::Receive);
    }
    if (DWORD error = CompleteReceive(r)) return Fail(error);
    return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET handle, DWORD infoLevel, LPCWSTR, LPVOID buffer, LPDWORD bufferLength,
                         LPDWORD index) {
    Call guard(handle, "WinHttpQueryHeaders");
    auto request = guard.As<Request>();
    if (!request) return FALSE;
    Request& r = *request;
    std::unique_lock<std::mutex> call(r.callMutex, std::try_to_lock);
    if (!call.owns_lock() || r.state != Request::Received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (!bufferLength) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD modifiers = infoLevel & 0xFFFF0000u;
    const DWORD level = infoLevel & 0x0000FFFFu;
    if (modifiers & ~static_cast<DWORD>(WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64))
        return Fail(ERROR_INVALID_PARAMETER);

    std::string value;
    bool found = false;
    if (index && *index != 0) {
        found = false;  // one value of each kind
    } else if (level == WINHTTP_QUERY_STATUS_CODE) {
        value = std::to_string(r.status);
        found = true;
    } else if (level == WINHTTP_QUERY_CONTENT_LENGTH) {
        for (const auto& [name, text] : r.headers)
            if (Lower(name) == "content-length") {
                value = text;
                found = true;
            }
    } else {
        return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);
    }
    if (!found) return Fail(ERROR_WINHTTP_HEADER_NOT_FOUND);

    if (modifiers & (WINHTTP_QUERY_FLAG_NUMBER | WINHTTP_QUERY_FLAG_NUMBER64)) {
        const bool wide = (modifiers & WINHTTP_QUERY_FLAG_NUMBER64) != 0;
        const DWORD need = wide ? sizeof(uint64_t) : sizeof(DWORD);
        uint64_t number = std::strtoull(value.c_str(), nullptr, 10);
        if (*bufferLength < need || !buffer) {
            *bufferLength = need;
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        if (wide) {
            std::memcpy(buffer, &number, sizeof number);
        } else {
            const DWORD narrow = static_cast<DWORD>(number);
            std::memcpy(buffer, &narrow, sizeof narrow);
        }
        *bufferLength = need;
        if (index) *index = 1;
        return TRUE;
    }
    const std::wstring text = winsim::Widen(value);
    const DWORD need = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
    if (!buffer || *bufferLength < need) {
        *bufferLength = need;
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), need);
    *bufferLength = static_cast<DWORD>(text.size() * sizeof(WCHAR));
    if (index) *index = 1;
    return TRUE;
}

BOOL WinHttpQueryDataAvailable(HINTERNET handle, LPDWORD available) {
    Call guard(handle, "WinHttpQueryDataAvailable");
    auto request = guard.As<Request>();
    if (!request) return FALSE;
    Request& r = *request;
    // The count arrives with the completion; WinHTTP may write a pointer
    // given here after the call returned.
    if (r.async && available) Undefined("WinHttpQueryDataAvailable", "was given a count to fill in asynchronous mode");
    std::unique_lock<std::mutex> call(r.callMutex, std::try_to_lock);
    if (!call.owns_lock()) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    if (r.async) {
        if (r.failure) return Fail(r.failure);
        if (r.state != Request::Received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        call.unlock();
        return Queue(r, Request::Op::Query);
    }
    if (DWORD error = WaitForBody(r)) return Fail(error);
    if (available) *available = static_cast<DWORD>(std::min<size_t>(r.Buffered(), 0x7FFFFFFF));
    return TRUE;
}

BOOL WinHttpReadData(HINTERNET handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead) {
    Call guard(handle, "WinHttpReadData");
    auto request = guard.As<Request>();
    if (!request) return FALSE;
    Request& r = *request;
    if (r.async) {
        if (bytesRead) Undefined("WinHttpReadData", "was given a count to fill in asynchronous mode");
        if (!buffer && bytesToRead) return Fail(ERROR_INVALID_PARAMETER);
        std::unique_lock<std::mutex> call(r.callMutex, std::try_to_lock);
        if (!call.owns_lock()) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        if (r.failure) return Fail(r.failure);
        if (r.state != Request::Received) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
        call.unlock();
        return Queue(r, Request::Op::Read, buffer, bytesToRead);
    }
    if (!bytesRead || (!buffer && bytesToRead)) return Fail(ERROR_INVALID_PARAMETER);
    *bytesRead = 0;
    std::unique_lock<std::mutex> call(r.callMutex, std::try_to_lock);
    if (!call.owns_lock()) return Fail(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    DWORD read = 0;
    if (DWORD error = CompleteRead(r, buffer, bytesToRead, read)) return Fail(error);
    *bytesRead = read;
    return TRUE;
}

BOOL WinHttpCloseHandle(HINTERNET handle) {
    std::shared_ptr<HttpObject> object;
    {
        std::lock_guard<std::mutex> lock(g_tableMutex);
        const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
        auto it = Table().find(value);
        if (it == Table().end()) {
            if (Closed().count(value)) Undefined("WinHttpCloseHandle", "closed a handle a second time");
            return Fail(ERROR_INVALID_HANDLE);
        }
        // Closing is the cancellation of asynchronous operations only; a
        // synchronous call that another thread is inside may crash on Windows.
        for (const auto& [thread, count] : it->second->inCall)
            if (thread != std::this_thread::get_id() && count > 0)
                Undefined("WinHttpCloseHandle", "closed a handle that a call on another thread is using");
        object = std::move(it->second);
        Table().erase(it);
        Closed().insert(value);
    }
    if (auto request = std::dynamic_pointer_cast<Request>(object)) {
        request->cancelled = true;
        if (request->multi) Curl().multi_wakeup(request->multi);
        if (request->async) {
            std::lock_guard<std::mutex> lock(request->asyncMutex);
            request->closing = true;
            request->asyncWake.notify_all();
        }
    }
    return TRUE;
}
