// The malicious-network lists: switched on and off, their daily download, and
// a download asked for now. The service only starts the download; its outcome
// is read from later statuses, by each awaited list's "updated" time moving
// on from what it was when the download was asked for.
#include <algorithm>

#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/reply_readers.h"
#include "ui/foundation/blocklist_catalog.h"
#include "ui/foundation/lang.h"

namespace {

// How long a service that keeps reporting a running download is waited for.
constexpr uint64_t kBlocklistWaitMs = 90000;

bool Contains(const std::vector<std::wstring>& ids, const std::wstring& id) {
    return std::any_of(ids.begin(), ids.end(), [&](const std::wstring& x) { return EqualsNoCase(x, id); });
}

}  // namespace

void App::SetBlocklistEnabled(const std::wstring& id, bool on) {
    Config copy = view.config;
    auto& lists = copy.blocklists;
    lists.erase(std::remove_if(lists.begin(), lists.end(), [&](const std::wstring& x) { return EqualsNoCase(x, id); }),
                lists.end());
    if (on) lists.push_back(id);
    ApplyConfig(copy,
                on ? Translate(L"The list is on. Its addresses are blocked for every program.")
                   : Translate(L"The list is off."),
                nullptr);
}

void App::SetBlocklistAutoUpdate(bool on) {
    Config copy = view.config;
    copy.blocklists_auto_update = on;
    ApplyConfig(copy,
                on ? Translate(L"The lists will be downloaded once a day.")
                   : Translate(L"The lists will no longer be downloaded."),
                nullptr);
}

void App::UpdateBlocklistsNow() {
    blocklistBefore.clear();
    for (const BlocklistStatus& b : view.status.blocklists)
        if (Contains(view.config.blocklists, b.id)) blocklistBefore[b.id] = b.updated;
    if (blocklistBefore.empty()) {
        ShowBanner(kBannerWarning, Translate(L"No list is turned on."),
                   Translate(L"Turn on a list first, then update it."), true);
        return;
    }
    blocklistBusy = true;
    blocklistAnswered = false;
    blocklistRequestTick = GetTickCount64();
    Json command = Json::MakeObject();
    command["cmd"] = Json("update_blocklists");
    service.Request(std::move(command), [this](const Reply& reply) {
        if (reply.ok) {
            // Statuses answered before this reply were asked before the
            // download began: from now on they tell its outcome.
            blocklistAnswered = true;
            ShowBanner(kBannerInfo, Translate(L"Downloading the lists\u2026"),
                       Translate(L"The result appears here in a few seconds."), false);
            RequestStatus();
            return;
        }
        blocklistBusy = false;
        ShowBanner(kBannerError, Translate(L"The lists could not be updated."),
                   reply.error.empty() ? std::wstring(Translate(L"The Brackmoor service did not answer."))
                                       : BannerText(reply.error),
                   false);
    }, std::function<void(Reply&)>(), RequestPriority::First);
    Repaint();
}

void App::OnBlocklistStatus() {
    if (!blocklistBusy || !blocklistAnswered) return;
    const uint64_t elapsed = GetTickCount64() - blocklistRequestTick;
    if (view.status.blocklists_busy && elapsed <= kBlocklistWaitMs) return;

    std::wstring successes, failures;
    auto add = [](std::wstring& lines, const std::wstring& line) {
        if (!lines.empty()) lines += L'\n';
        lines += line;
    };
    const std::wstring noAnswer = Translate(L"no answer from the server");
    for (const auto& [id, before] : blocklistBefore) {
        const std::wstring name = BlocklistDisplayName(id);
        const BlocklistStatus* found = nullptr;
        for (const BlocklistStatus& b : view.status.blocklists)
            if (EqualsNoCase(b.id, id)) found = &b;
        if (!found || (found->error.empty() && found->updated == before))
            add(failures, name + L": " + noAnswer);
        else if (!found->error.empty())
            add(failures, name + L": " + BannerText(found->error));
        else
            add(successes, name + L": " + TranslateFormat(L"%lld addresses", static_cast<long long>(found->entries)));
    }
    if (successes.empty() && failures.empty() && elapsed <= kBlocklistWaitMs) return;

    blocklistBusy = false;
    blocklistAnswered = false;
    if (failures.empty())
        ShowBanner(kBannerSuccess, Translate(L"The lists were updated."), successes, true);
    else if (successes.empty())
        ShowBanner(kBannerError, Translate(L"The lists could not be updated."),
                   failures + L"\n" + Translate(L"The previous lists stay in use."), false);
    else
        ShowBanner(kBannerWarning, Translate(L"Some lists could not be updated."), successes + L"\n" + failures,
                   false);
}
