// One HTTPS GET on WinHTTP's asynchronous mode, for the blocklist and update
// downloads. A stop on another thread only sets the cancel event: the thread
// that runs the request notices it while it waits for a step, closes the
// request itself (the cancellation WinHTTP documents for asynchronous
// requests) and waits for the handle's last notification, so no WinHTTP call
// ever races a close and no callback outlives this object.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "platform/win.h"

struct HttpsGetOptions {
    const wchar_t* agent = L"";
    // WinHttpSetTimeouts, in ms.
    int resolveTimeout = 0, connectTimeout = 60000, sendTimeout = 30000, receiveTimeout = 30000;
    bool followRedirects = true;
    DWORD requestFlags = WINHTTP_FLAG_SECURE;
    const wchar_t* headers = nullptr;  // "Name: value\r\n" lines, or none
};

class HttpsGet {
public:
    // `cancel` is a manual-reset event; once it is set every step fails
    // with ERROR_WINHTTP_OPERATION_CANCELLED.
    explicit HttpsGet(HANDLE cancel);
    ~HttpsGet();
    HttpsGet(const HttpsGet&) = delete;
    HttpsGet& operator=(const HttpsGet&) = delete;

    // Each step returns false with Error() set: the WinHTTP or Windows code
    // that ended it.
    // Session, connection and request for host:port and path.
    bool Open(const std::wstring& host, INTERNET_PORT port, const std::wstring& path,
              const HttpsGetOptions& options);
    // Sends the request and waits for the response's headers.
    bool Send();
    // The status code and the Content-Length text (empty when none).
    DWORD StatusCode();
    std::wstring ContentLength();
    // Bytes that can be read now without waiting; 0 is the end of the body.
    bool QueryAvailable(DWORD& available);
    // Up to `size` bytes; 0 read is the end of the body.
    bool Read(void* buffer, DWORD size, DWORD& read);

    DWORD Error() const { return error_; }
    bool Cancelled() const { return error_ == ERROR_WINHTTP_OPERATION_CANCELLED; }

private:
    static void CALLBACK OnStatus(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID information,
                                  DWORD length);
    // Waits for the completion of the step just started; false when it
    // failed or the cancel event came first (the request is then closed).
    bool Wait(DWORD wanted, DWORD* count = nullptr);
    bool Fail(DWORD code);
    // True, with the request closed, once the cancel event is set.
    bool CancelNow();
    // Closes the request and waits for its last notification.
    void CloseRequest();

    HANDLE cancel_;
    HANDLE done_ = nullptr;    // auto-reset: a step completed
    HANDLE closed_ = nullptr;  // manual-reset: the request's last notification came
    HINTERNET session_ = nullptr, connection_ = nullptr, request_ = nullptr;
    std::wstring headers_;
    DWORD error_ = 0;

    std::mutex lock_;  // what the callback reports
    DWORD status_ = 0;
    DWORD stepError_ = 0;
    DWORD count_ = 0;
};

// How a download names its failures: an address that is not https://, the
// stop of its caller, and a failed step by its code.
struct DownloadTexts {
    const wchar_t* invalidAddress;
    const wchar_t* stopped;
    std::wstring (*stepError)(DWORD code);
};

// Starts the download of an https:// address on `get`: the address taken
// apart, the request opened and sent, the status read. False with `error`
// for an address that is not https://, a caller already `stopping`, a failed
// step, or a status other than 200 ("HTTP <status>"); the body is then read
// through `get`.
bool StartDownload(HttpsGet& get, const std::wstring& url, const HttpsGetOptions& options,
                   const std::atomic<bool>& stopping, const DownloadTexts& texts, std::wstring& error);
// The error of a failed step of the download. One seen after the caller's
// stop began is the stop, whatever code the cancelled step left behind.
std::wstring DownloadStepError(const HttpsGet& get, const std::atomic<bool>& stopping, const DownloadTexts& texts);
