// The publisher cache: one "file_info" request per file, kept for the run,
// and the two drawings of its answer.
#include "ui/app/publisher.h"

#include <algorithm>
#include <map>
#include <vector>

#include "shared/appspec.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/app/popups.h"
#include "ui/app/reply_readers.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr wchar_t kGlyphCheck = 0xE73E;
constexpr wchar_t kGlyphWarning = 0xE7BA;

// An app package's answer without asking the service, which has no file to
// check. The package's names come from the user's own registry, which the
// user's unelevated programs can write: the package counts as a known
// publisher only when the machine's list of installed packages holds it and
// its name is one an app container's SID derives from.
PubInfo PackageAnswer(const std::wstring& spec) {
    PubInfo info;
    info.done = true;
    const std::wstring moniker = Trim(PackageNameOf(spec));
    PSID sid = nullptr;
    const bool derives = !moniker.empty() &&
                         SUCCEEDED(DeriveAppContainerSidFromAppContainerName(moniker.c_str(), &sid)) && sid;
    if (sid) FreeSid(sid);
    if (derives && IsInstalledPackage(moniker)) {
        info.ok = info.exists = info.signed_ = true;
        info.signer = Translate(L"App package (Microsoft Store / MSIX)");
    }
    return info;
}

// Past kMaxPublishers the least recently looked up go, an eighth at a time.
// Look-ups sent at once, and waiting.
constexpr uint32_t kPublisherLookupsInFlight = 4;
constexpr size_t kMaxWaitingLookups = 256;

void TrimPublishers(std::map<std::wstring, PubInfo>& publishers) {
    // Those not answered yet stay: their reply comes for them.
    std::vector<uint64_t> uses;
    uses.reserve(publishers.size());
    for (const auto& [key, info] : publishers)
        if (info.done) uses.push_back(info.used);
    const size_t drop = std::min(uses.size(), publishers.size() / 8 + 1);
    if (drop == 0) return;
    std::nth_element(uses.begin(), uses.begin() + static_cast<ptrdiff_t>(drop - 1), uses.end());
    const uint64_t limit = uses[drop - 1];
    for (auto it = publishers.begin(); it != publishers.end();) {
        if (it->second.done && it->second.used <= limit)
            it = publishers.erase(it);
        else
            ++it;
    }
}

TextStyle LineStyle(float size, uint32_t weight) {
    TextStyle style;
    style.size = size;
    style.weight = weight;
    style.halign = 0;
    style.valign = 1;
    style.wrap = false;
    return style;
}

}  // namespace

const PubInfo& App::PublisherOf(const std::wstring& path) {
    static const PubInfo empty;
    if (path.empty()) return empty;
    std::wstring key = ToLower(path);
    auto it = publishers.find(key);
    if (it != publishers.end()) {
        it->second.used = ++publisherUses;
        return it->second;
    }
    if (!IsPackageSpec(path) && view.connState != kConnConnected) return empty;
    if (publishers.size() >= kMaxPublishers) TrimPublishers(publishers);
    if (IsPackageSpec(path)) {
        PubInfo& info = publishers.emplace(std::move(key), PackageAnswer(path)).first->second;
        info.used = ++publisherUses;
        return info;
    }
    PubInfo& record = publishers.emplace(key, PubInfo()).first->second;
    record.used = ++publisherUses;
    if (publisherWaiting.size() >= kMaxWaitingLookups) {
        // The oldest wish gives way; it is asked again when drawn again.
        auto oldest = publishers.find(publisherWaiting.front().first);
        if (oldest != publishers.end() && !oldest->second.asked && !oldest->second.done) publishers.erase(oldest);
        publisherWaiting.erase(publisherWaiting.begin());
    }
    publisherWaiting.emplace_back(std::move(key), path);
    SendPublisherLookups();
    return record;
}

void App::SendPublisherLookups() {
    while (publishersInFlight < kPublisherLookupsInFlight && !publisherWaiting.empty()) {
        std::wstring key = std::move(publisherWaiting.back().first);
        std::wstring path = std::move(publisherWaiting.back().second);
        publisherWaiting.pop_back();
        auto it = publishers.find(key);
        if (it == publishers.end() || it->second.asked || it->second.done) continue;
        static uint64_t lastRequest = 0;
        const uint64_t request = ++lastRequest;
        it->second.asked = true;
        it->second.request = request;
        ++publishersInFlight;
        Json command = Json::MakeObject();
        command["cmd"] = Json("file_info");
        command["path"] = Json(path);
        service.Request(
            std::move(command),
            [this, key, request](const Reply& reply) {
                if (publishersInFlight > 0) --publishersInFlight;
                // A look-up dropped at a reconnect and asked again: only the
                // newer one's answer completes the record, so a late failure
                // of the old one cannot end the wait for the new.
                auto mine = publishers.find(key);
                if (mine != publishers.end() && mine->second.request != request) {
                    SendPublisherLookups();
                    return;
                }
                PubInfo& info = publishers[key];
                info.request = request;
                info.done = true;
                info.asked = true;
                info.ok = reply.ok;
                if (info.ok) {
                    const Json& exists = reply.data.Get("exists");
                    const Json& isSigned = reply.data.Get("signed");
                    const Json& signer = reply.data.Get("signer");
                    info.exists = exists.kind == Json::Bool && exists.AsBool();
                    info.signed_ = isSigned.kind == Json::Bool && isSigned.AsBool();
                    info.signer = signer.kind == Json::String ? ServiceText(signer, kMaxBannerText) : std::wstring();
                    if (info.signer.empty()) info.signed_ = false;
                }
                SendPublisherLookups();
                Repaint();
                if (popup && popup->hwnd) InvalidateRect(popup->hwnd, nullptr, FALSE);
            },
            std::function<void(Reply&)>(), RequestPriority::Background);
    }
}

void App::ForgetPendingPublishers() {
    publisherWaiting.clear();
    for (auto it = publishers.begin(); it != publishers.end();) {
        if (it->second.done)
            ++it;
        else
            it = publishers.erase(it);
    }
}

float PublisherBadge(Ui& ui, const std::wstring& signer, float x, float cy, float available, float size) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    if (signer.empty()) {
        const std::wstring text = Translate(L"Unsigned");
        const float w = MeasureText(text, 400, size);
        if (draw)
            ui.renderer->DrawLabel(text, RectF{x, cy - 10, std::min(available, w + 2), 20}, p.textTertiary,
                                   LineStyle(size, 400));
        return w;
    }
    const float w = MeasureText(signer, 400, size);
    const float r = size / 2 + 0.5f;
    const float t = std::min(available - (size + 4), w + 2);
    if (draw) {
        ui.renderer->FillCircle(p.success, x + r, cy, r);
        const D2D1_COLOR_F mark = p.dark ? D2D1_COLOR_F{28 / 255.0f, 28 / 255.0f, 28 / 255.0f, 1}
                                         : D2D1_COLOR_F{1, 1, 1, 1};
        ui.renderer->DrawGlyph(kGlyphCheck, RectF{x, cy - r, 2 * r, 2 * r}, mark, size * 0.62f);
        if (t > 0)
            ui.renderer->DrawLabel(signer, RectF{x + size + 4, cy - 10, t, 20}, p.success, LineStyle(size, 400));
    }
    return t + size + 4;
}

bool EntrySigner(App& app, const AppEntry& entry, std::wstring& signer) {
    if (!entry.signer.empty()) {
        signer = entry.signer;
        return true;
    }
    const PubInfo& info = app.PublisherOf(entry.path);
    if (!info.done || !info.ok) return false;
    signer = info.signed_ ? info.signer : std::wstring();
    return true;
}

float EntryPublisherBadge(App& app, Ui& ui, const AppEntry& entry, float x, float cy, float available, float size) {
    std::wstring signer;
    if (!EntrySigner(app, entry, signer)) return 0;
    return PublisherBadge(ui, signer, x, cy, available, size);
}

float PublisherLine(App& app, Ui& ui, uint64_t id, const std::wstring& path, bool claimed, float x, float cy,
                    float available, float size) {
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;
    const PubInfo& info = app.PublisherOf(path);
    if (!info.done) {
        ui.Spinner(p.textTertiary, x + 6, cy, 5);
        const std::wstring text = Translate(L"Verifying the publisher\u2026");
        if (draw)
            ui.renderer->DrawLabel(text, RectF{x + 18, cy - 10, available - 18, 20}, p.textTertiary,
                                   LineStyle(size, 400));
        return 18 + MeasureText(text, 400, size);
    }
    if (info.ok && info.signed_) {
        const float b = PublisherBadge(ui, info.signer, x, cy, available, size);
        const std::wstring text = Translate(L"verified publisher");
        if (draw && b + 8 < available)
            ui.renderer->DrawLabel(text, RectF{x + b + 8, cy - 10, available - b - 8, 20}, p.textTertiary,
                                   LineStyle(size - 1, 400));
        return b + 8 + MeasureText(text, 400, size - 1);
    }
    const std::wstring text =
        info.ok ? Translate(L"Unknown publisher (not signed)") : Translate(L"The publisher could not be verified.");
    const float w = MeasureText(text, 600, size);
    if (draw) {
        ui.renderer->DrawGlyph(kGlyphWarning, RectF{x, cy - 8, size + 2, 16}, p.caution, size - 1);
        const float room = available - size - 6;
        if (room > 0 && !text.empty())
            ui.renderer->DrawLabel(text, RectF{x + size + 6, cy - 10, room, 20}, p.caution, LineStyle(size, 600));
    }
    float width = size + 6 + w;
    if (claimed) {
        const std::wstring company = AppCompanyName(path);
        if (!company.empty() && width + 24 < available) {
            const std::wstring claim = TranslateFormat(L"claims: %s", company.c_str());
            const float cw = std::min(MeasureText(claim, 400, size - 1), available - width - 12);
            const RectF box{x + width + 10, cy - 10, cw, 20};
            if (draw) ui.renderer->DrawLabel(claim, box, p.textTertiary, LineStyle(size - 1, 400));
            if (ui.MouseIn(box)) {
                ui.hotNow = id;
                const std::wstring tip =
                    Translate(L"From the file's version info \u2014 not verified, anyone can write this.");
                if (!tip.empty()) ui.Tooltip(id, box, tip);
            }
            width += cw + 10;
        }
    }
    return width;
}
