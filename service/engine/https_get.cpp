#include "service/engine/https_get.h"

#include "shared/text.h"

HttpsGet::HttpsGet(HANDLE cancel) : cancel_(cancel) {
    done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    closed_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

HttpsGet::~HttpsGet() {
    CloseRequest();
    if (connection_) WinHttpCloseHandle(connection_);
    if (session_) WinHttpCloseHandle(session_);
    if (done_) CloseHandle(done_);
    if (closed_) CloseHandle(closed_);
}

bool HttpsGet::Fail(DWORD code) {
    error_ = code ? code : ERROR_WINHTTP_INTERNAL_ERROR;
    return false;
}

void CALLBACK HttpsGet::OnStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID information, DWORD length) {
    // The session's and the connection's notifications carry no context.
    auto* self = reinterpret_cast<HttpsGet*>(context);
    if (!self) return;
    if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
        // The last notification: nothing of this object is touched after it.
        SetEvent(self->closed_);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(self->lock_);
        self->status_ = status;
        self->stepError_ = 0;
        self->count_ = 0;
        if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && information)
            self->stepError_ = static_cast<WINHTTP_ASYNC_RESULT*>(information)->dwError;
        else if (status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE && information)
            self->count_ = *static_cast<DWORD*>(information);
        else if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE)
            self->count_ = length;
    }
    SetEvent(self->done_);
}

bool HttpsGet::Open(const std::wstring& host, INTERNET_PORT port, const std::wstring& path,
                    const HttpsGetOptions& options) {
    if (!done_ || !closed_) return Fail(GetLastError());
    if (WaitForSingleObject(cancel_, 0) == WAIT_OBJECT_0) return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
    session_ = WinHttpOpen(options.agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session_) return Fail(GetLastError());
    // Set before the other handles exist, so they inherit it.
    if (WinHttpSetStatusCallback(session_, OnStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK)
        return Fail(GetLastError());
    WinHttpSetTimeouts(session_, options.resolveTimeout, options.connectTimeout, options.sendTimeout,
                       options.receiveTimeout);
    if (!options.followRedirects) {
        DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
        WinHttpSetOption(session_, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    }
    connection_ = WinHttpConnect(session_, host.c_str(), port, 0);
    if (!connection_) return Fail(GetLastError());
    request_ = WinHttpOpenRequest(connection_, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, options.requestFlags);
    if (!request_) return Fail(GetLastError());
    // The context from the start, so that the close of a request that was
    // never sent still ends with its last notification.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
    if (!WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        const DWORD error = GetLastError();
        WinHttpCloseHandle(request_);
        request_ = nullptr;
        return Fail(error);
    }
    headers_ = options.headers ? options.headers : L"";
    return true;
}

bool HttpsGet::Wait(DWORD wanted, DWORD* count) {
    HANDLE events[2] = {done_, cancel_};
    const DWORD which = WaitForMultipleObjects(2, events, FALSE, INFINITE);
    if (which != WAIT_OBJECT_0) {
        CloseRequest();
        return Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
    }
    std::lock_guard<std::mutex> guard(lock_);
    if (status_ == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) return Fail(stepError_);
    if (status_ != wanted) return Fail(ERROR_WINHTTP_INTERNAL_ERROR);
    if (count) *count = count_;
    return true;
}

bool HttpsGet::CancelNow() {
    if (WaitForSingleObject(cancel_, 0) != WAIT_OBJECT_0) return false;
    CloseRequest();
    Fail(ERROR_WINHTTP_OPERATION_CANCELLED);
    return true;
}

bool HttpsGet::Send() {
    if (!request_) return Fail(ERROR_INVALID_HANDLE);
    if (CancelNow()) return false;
    if (!WinHttpSendRequest(request_, headers_.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers_.c_str(),
                            headers_.empty() ? 0 : static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0, 0,
                            reinterpret_cast<DWORD_PTR>(this)))
        return Fail(GetLastError());
    if (!Wait(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE)) return false;
    if (!WinHttpReceiveResponse(request_, nullptr)) return Fail(GetLastError());
    return Wait(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE);
}

DWORD HttpsGet::StatusCode() {
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!request_ || !WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                          WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
        return 0;
    return status;
}

std::wstring HttpsGet::ContentLength() {
    WCHAR text[64 / sizeof(WCHAR)] = {};
    DWORD size = sizeof text;
    if (!request_ || !WinHttpQueryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text,
                                          &size, WINHTTP_NO_HEADER_INDEX))
        return L"";
    return text;
}

bool HttpsGet::QueryAvailable(DWORD& available) {
    available = 0;
    if (!request_) return Fail(ERROR_INVALID_HANDLE);
    // A body that keeps coming completes every step at once; the stop is
    // looked at before each.
    if (CancelNow()) return false;
    if (!WinHttpQueryDataAvailable(request_, nullptr)) return Fail(GetLastError());
    return Wait(WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE, &available);
}

bool HttpsGet::Read(void* buffer, DWORD size, DWORD& read) {
    read = 0;
    if (!request_) return Fail(ERROR_INVALID_HANDLE);
    if (CancelNow()) return false;
    // The buffer stays the caller's until the completion or the close
    // below, which waits for the last notification.
    if (!WinHttpReadData(request_, buffer, size, nullptr)) return Fail(GetLastError());
    return Wait(WINHTTP_CALLBACK_STATUS_READ_COMPLETE, &read);
}

void HttpsGet::CloseRequest() {
    if (!request_) return;
    WinHttpCloseHandle(request_);
    request_ = nullptr;
    WaitForSingleObject(closed_, INFINITE);
}

bool StartDownload(HttpsGet& get, const std::wstring& url, const HttpsGetOptions& options,
                   const std::atomic<bool>& stopping, const DownloadTexts& texts, std::wstring& error) {
    WCHAR host[256] = {};
    WCHAR path[2048] = {};
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 2048;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTPS) {
        error = texts.invalidAddress;
        return false;
    }
    if (stopping) {
        error = texts.stopped;
        return false;
    }
    if (!get.Open(host, parts.nPort, path, options) || !get.Send()) {
        error = DownloadStepError(get, stopping, texts);
        return false;
    }
    const DWORD status = get.StatusCode();
    if (status != 200) {
        error = Format(L"HTTP %u", static_cast<unsigned>(status));
        return false;
    }
    return true;
}

std::wstring DownloadStepError(const HttpsGet& get, const std::atomic<bool>& stopping, const DownloadTexts& texts) {
    return stopping || get.Cancelled() ? texts.stopped : texts.stepError(get.Error());
}
