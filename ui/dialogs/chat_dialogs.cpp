/*
 * Builds the chat page's dialogs and handles group codes on the clipboard. One dialog class serves
 * four kinds: its Draw lays out the card, runs the fields and buttons, and passes a valid form to
 * Submit, which sends one command to the chat module and takes the answer in a callback. A
 * successful create turns the same dialog into the one that shows the code, while leaving a group
 * goes through the confirm dialog. Copying records the code and the time in one shared record,
 * which the expiry later reads to decide whether the clipboard's text is still the copied code.
 */
#include "ui/dialogs/chat_dialogs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/win.h"
#include "shared/text.h"
#include "ui/app/app.h"
#include "ui/dialogs/confirm.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

constexpr float kCardWidth = 520;
// The card's width less a margin of 24 on either side: 520 - 48 = 472.
constexpr float kInnerWidth = 472;
// The most UTF-16 units kept of the code in the module's reply to a create.
constexpr size_t kCodeUnits = 40;

TextStyle Style(float size, uint32_t weight, bool wrap, uint32_t valign = 0, uint32_t halign = 0) {
    TextStyle s;
    s.size = size;
    s.weight = weight;
    s.valign = valign;
    s.halign = halign;
    s.wrap = wrap;
    return s;
}

// The code last copied and when; cleared from the clipboard a minute later
// unless something else was copied since.
struct CopiedCode {
    std::wstring code;
    // GetTickCount64 at the copy; it means nothing while the code is empty.
    uint64_t tick = 0;
};
// A function-local static, so the copy and the expiry share one record. An empty code in it means
// there is nothing to expire.
CopiedCode& Copied() {
    static CopiedCode copied;
    return copied;
}

// A DWORD 0 in a registered format: Windows' documented way to keep the
// data out of the clipboard history and the cloud clipboard.
void PutZeroFormat(const wchar_t* name) {
    const UINT format = RegisterClipboardFormatW(name);
    if (!format) return;
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, sizeof(DWORD));
    if (!block) return;
    if (void* p = GlobalLock(block)) {
        const DWORD zero = 0;
        std::memcpy(p, &zero, sizeof zero);
        GlobalUnlock(block);
        // Once SetClipboardData succeeds the system owns the block, so it must not be freed here;
        // after a failed lock or a refusal it is still ours and is freed below.
        if (SetClipboardData(format, block)) return;
    }
    GlobalFree(block);
}

class ChatDialog : public Dialog {
public:
    ChatDialog(uint32_t kind, std::wstring name, std::wstring code)
        : kind_(kind), name_(std::move(name)), code_(std::move(code)), alive_(std::make_shared<bool>(true)) {}
    // A reply may arrive after the dialog is gone. The callback holds its own share of this flag,
    // so it can read false here without touching the dead dialog.
    ~ChatDialog() override { *alive_ = false; }
    void Draw(App& app, Ui& ui) override;

private:
    bool Valid() const;
    void Submit(App& app);

    // Not fixed for the dialog's life: a successful create changes it from new to code.
    uint32_t kind_;
    std::wstring name_;
    std::wstring code_;
    std::wstring error_;
    std::wstring copyError_;
    // True from Submit until the reply. It disables the fields and the primary button and blocks
    // Enter, so a form has one request out at a time.
    bool busy_ = false;
    bool copied_ = false;
    bool firstFrame_ = true;
    std::shared_ptr<bool> alive_;
};

// Decides whether the primary button and Enter work. Text of spaces alone counts as empty. The
// form of a group code is not judged here: the module does that and answers with an error. Showing
// a code has nothing to fill in, so its Close button is always enabled.
bool ChatDialog::Valid() const {
    if (kind_ == kChatDialogCode) return true;
    if (kind_ == kChatDialogJoin) return !Trim(code_).empty() && !Trim(name_).empty();
    return !Trim(name_).empty();
}

// Sends the trimmed texts, while the fields keep what was typed. Draw closes the code kind without
// coming here, so the last branch serves only the display name.
void ChatDialog::Submit(App& app) {
    busy_ = true;
    error_.clear();
    const std::wstring name = Trim(name_);
    Json request = Json::MakeObject();
    if (kind_ == kChatDialogNew) {
        request["cmd"] = Json("create");
        request["name"] = Json(name);
    } else if (kind_ == kChatDialogJoin) {
        request["cmd"] = Json("join");
        request["name"] = Json(name);
        request["code"] = Json(Trim(code_));
    } else {
        request["cmd"] = Json("rename");
        request["name"] = Json(name);
    }
    // The flag is tested before any member is touched, since `this` may dangle by then. The kind
    // is captured by value, so the reply is handled as the command that was sent.
    app.chatClient.Request(std::move(request), [this, alive = alive_, &app, kind = kind_](const Reply& reply) {
        if (!*alive) return;
        busy_ = false;
        if (!reply.ok) {
            // The module's error is a short word to be matched. "exists:" carries a name after its
            // 7 characters, so "exists:Office" shows Office; anything unmatched falls back to the
            // reply's own error text.
            const std::wstring e = reply.data.Get("error").AsWString();
            if (e == L"code")
                error_ = Translate(L"This is not a valid group code - check it for typos.");
            else if (e.rfind(L"exists:", 0) == 0)
                error_ = TranslateFormat(L"You are already in this group (%s).", e.substr(7).c_str());
            else
                error_ = reply.error;
            return;
        }
        app.ChatRefresh();
        if (kind == kChatDialogNew) {
            // The dialog stays open and becomes the code view, with the new group selected, so the
            // user can pass the code on at once.
            code_ = Utf16Prefix(reply.data.Get("code").AsWString(), kCodeUnits);
            app.chat.selected = code_;
            kind_ = kChatDialogCode;
            copied_ = false;
        } else if (kind == kChatDialogJoin) {
            app.chat.selected.clear();
            closed = true;
        } else {
            closed = true;
        }
    });
}

void ChatDialog::Draw(App& app, Ui& ui) {
    const uint64_t seed = Ui::Id("dlg.chat");
    // The first field is the code when joining and the name otherwise; the second exists only when
    // joining.
    const uint64_t primaryId = CombineId(seed, 1), cancelId = CombineId(seed, 2), firstId = CombineId(seed, 10),
                   secondId = CombineId(seed, 11), copyId = CombineId(seed, 12);
    const Palette& p = *ui.palette;
    const bool draw = !ui.layoutPass && ui.renderer;

    // Runs once per dialog, so the change from new to code neither replays the fade nor moves the
    // focus.
    if (firstFrame_) {
        firstFrame_ = false;
        ui.anims[CombineId(seed, 500)] = Anim{0, 0, 1, ui.now, 150};
        if (kind_ != kChatDialogCode) ui.SetFocus(firstId, false);
    }

    // Enter is seen before the fields, whose text boxes take it as theirs.
    KeyPress* enter = nullptr;
    for (KeyPress& k : ui.keys)
        if (!k.handled && k.vk == VK_RETURN && !k.ctrl) enter = &k;
    // Enter submits from a field; on a button it is that button's press.
    const bool enterInField = ui.focusId == firstId || ui.focusId == secondId;
    const wchar_t* title;
    const wchar_t* description;
    // Height of the block under the description: 86 for a field, 172 for two, and 64 for the code,
    // whose error line starts at 48 and is 16 high.
    float fields;
    switch (kind_) {
        case kChatDialogNew:
            title = Translate(L"New group");
            description = Translate(L"Name the group for yourself (for example Office). The name stays on this "
                                    L"computer; the others give it their own name.");
            fields = 86;
            break;
        case kChatDialogJoin:
            title = Translate(L"Join a group");
            description = Translate(L"Enter the group code you received from a member, and a name for the group.");
            fields = 172;
            break;
        case kChatDialogCode:
            title = Translate(L"Group code");
            description = Translate(L"Give this code only to the people who should be in the group - in person, or by "
                                    L"a channel you trust. Anyone with the code can read and write in the group.");
            fields = 64;
            break;
        default:
            title = Translate(L"Your name in groups");
            description = Translate(L"The other members see this name next to your messages and confirmations.");
            fields = 86;
            break;
    }
    const float descriptionHeight = MeasureTextHeight(description, 400, 14, kInnerWidth);
    // The 60 is the top margin of 24 plus 36 for the title; then come a gap of 20, the fields and
    // a bottom margin of 24. A description 40 high above one field gives 40 + 60 + 20 + 86 + 24 =
    // 230. Positions below use the same numbers and must change with them.
    const float content = descriptionHeight + 60 + 20 + fields + 24;
    const DialogCard card = BeginDialogCard(ui, seed, kCardWidth, content);
    const float x = card.card.x + 24;
    const float top = card.body.y + 24;
    if (draw) {
        ui.renderer->DrawLabel(title, RectF{x, top, kInnerWidth, 30}, p.textPrimary, Style(20, 600, true, 1));
        ui.renderer->DrawLabel(description, RectF{x, top + 36, kInnerWidth, descriptionHeight + 2}, p.textSecondary,
                               Style(14, 400, true));
    }
    const float fy = top + 36 + descriptionHeight + 20;
    const bool enabled = !busy_;
    if (kind_ == kChatDialogNew || kind_ == kChatDialogName) {
        DrawTextField(ui, firstId, Translate(kind_ == kChatDialogNew ? L"Group name" : L"Your name"), name_,
                      std::wstring(), std::wstring(), error_, enabled, x, fy, kInnerWidth, 0);
    } else if (kind_ == kChatDialogJoin) {
        const float h = DrawTextField(ui, firstId, Translate(L"Group code (25 characters)"), code_,
                                      L"ABCDE-FGHIJ-...", std::wstring(), error_, enabled, x, fy, kInnerWidth, 0);
        // Starts at least 86 below the first field, and lower when that one reports a greater
        // height.
        DrawTextField(ui, secondId, Translate(L"Group name"), name_, std::wstring(), std::wstring(), std::wstring(),
                      enabled, x, fy + std::max(h, 86.0f), kInnerWidth, 0);
    } else {
        const wchar_t* copyText = copied_ ? Translate(L"Copied") : Translate(L"Copy");
        const float copyWidth = std::ceil(MeasureText(copyText, 400, 14) + 48);
        // The box takes what the button leaves: with a button 90 wide, 472 - 90 - 8 = 374.
        const RectF box{x, fy, kInnerWidth - copyWidth - 8, 44};
        if (draw) {
            ui.renderer->FillRect(box, p.controlFill, 6);
            ui.renderer->StrokeRect(box, p.controlStroke, 6, 1);
            ui.renderer->DrawLabel(code_, box, p.textPrimary, Style(17, 600, false, 1, 1));
        }
        // Disabled for an empty code, which happens when the selected group was not found in the
        // list.
        if (ui.Button(copyId, RectF{box.x + box.w + 8, fy + 6, copyWidth, 32}, copyText, 0, !code_.empty(), 0xE8C8)) {
            // Only a copy that took place says so.
            copied_ = CopyGroupCode(app, code_);
            copyError_ = copied_ ? std::wstring() : Translate(L"The code could not be copied. Write it down instead.");
        }
        if (draw && !copyError_.empty()) {
            ui.renderer->DrawGlyph(0xE783, RectF{x, fy + 48, 14, 16}, p.critical, 12);
            ui.renderer->DrawLabel(copyError_, RectF{x + 18, fy + 48, kInnerWidth - 18, 16}, p.critical,
                                   Style(12, 400, false));
        }
    }

    const RectF& f = card.footer;
    const int n = kind_ == kChatDialogCode ? 1 : 2;
    const float bw = std::min(160.0f, (f.w - 48 - 8 * static_cast<float>(n - 1)) / static_cast<float>(n));
    const float by = f.y + (f.h - 32) / 2;
    const float right = card.card.x + card.card.w - 24;
    // Buttons are laid out from the right margin. With a card and footer 520 wide, two buttons are
    // 160 each and start at 168 and 336, ending at 496; a single one starts at 336.
    const float primaryX = right - static_cast<float>(n) * bw - static_cast<float>(n - 1) * 8;
    const wchar_t* primaryText = kind_ == kChatDialogNew    ? Translate(L"Create group")
                                 : kind_ == kChatDialogJoin ? Translate(L"Join")
                                 : kind_ == kChatDialogCode ? Translate(L"Close")
                                                            : Translate(L"Save");
    // Judged after the fields have run, so that this pass's typing counts.
    const bool valid = Valid();
    const bool primary = ui.Button(primaryId, RectF{primaryX, by, bw, 32}, primaryText, 1, valid && !busy_);
    bool cancel = false;
    if (n == 2) cancel = ui.Button(cancelId, RectF{primaryX + bw + 8, by, bw, 32}, Translate(L"Cancel"), 0);

    // Cancel pressed by a key took that key: nothing is submitted with it.
    if (cancel) {
        closed = true;
    } else if (primary) {
        if (kind_ == kChatDialogCode)
            closed = true;
        else
            Submit(app);
    } else if (kind_ != kChatDialogCode && valid && !busy_ && enter && enterInField) {
        enter->handled = true;
        Submit(app);
    }
    if (ui.TakeKey(VK_ESCAPE, false)) closed = true;
}

}  // namespace

bool CopyGroupCode(App& app, const std::wstring& code) {
    // The window matters: EmptyClipboard makes it the owner, and without an owner SetClipboardData
    // fails.
    if (!OpenClipboard(app.hwnd)) return false;
    bool placed = false;
    if (EmptyClipboard()) {
        // CF_UNICODETEXT needs its terminating zero: 29 characters take 30 * 2 = 60 bytes.
        const size_t bytes = (code.size() + 1) * sizeof(wchar_t);
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes);
        if (block) {
            if (void* p = GlobalLock(block)) {
                std::memcpy(p, code.c_str(), bytes);
                GlobalUnlock(block);
                placed = SetClipboardData(CF_UNICODETEXT, block) != nullptr;
            }
            if (!placed) GlobalFree(block);
        }
        // Placed before the clipboard closes, so the markers and the text become readable
        // together.
        if (placed) {
            PutZeroFormat(L"ExcludeClipboardContentFromMonitorProcessing");
            PutZeroFormat(L"CanIncludeInClipboardHistory");
            PutZeroFormat(L"CanUploadToCloudClipboard");
        }
    }
    CloseClipboard();
    // Recorded only for a copy that took place; a newer copy replaces the record and starts the
    // minute again.
    if (placed) Copied() = CopiedCode{code, GetTickCount64()};
    return placed;
}

void ExpireCopiedGroupCode(App& app) {
    CopiedCode& copied = Copied();
    // A copy made at tick 5000 is left alone until tick 65000.
    if (copied.code.empty() || GetTickCount64() - copied.tick < kCopiedCodeLifeMs) return;
    // Tried again at the next tick while another program holds the clipboard open.
    if (!OpenClipboard(app.hwnd)) return;
    // The clipboard's handle is freed by EmptyClipboard: compare and unlock first.
    bool ours = false;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
            ours = copied.code == text;
            GlobalUnlock(data);
        }
    }
    if (ours) EmptyClipboard();
    CloseClipboard();
    // Forgotten even when the clipboard held something else, so the check is made once per copy.
    copied = CopiedCode{};
}

void MakeChatDialog(App& app, uint32_t kind) {
    if (kind == kChatDialogLeave) {
        ConfirmSpec spec;
        spec.title = Translate(L"Leave the group?");
        spec.text = Translate(L"This computer forgets the group code, stops receiving its messages and deletes its "
                              L"history. You can join again with the code.");
        spec.confirmText = Translate(L"Leave the group");
        spec.danger = true;
        spec.confirmDelay = 600;
        spec.glyph = 0;
        // The code is captured when the question opens, so a later change of selection cannot
        // alter which group is left.
        spec.onConfirm = [&app, code = app.chat.selected] {
            Json request = Json::MakeObject();
            request["cmd"] = Json("leave");
            request["code"] = Json(code);
            app.chatClient.Request(std::move(request), [&app](const Reply& reply) {
                app.ChatRefresh();
                // The group stays in the list when the module kept it; the
                // user learns why.
                if (!reply.ok) app.ShowBanner(3, Translate(L"The group was not left."), reply.error, false);
            });
        };
        app.OpenDialog(MakeConfirmDialog(app, std::move(spec)));
        return;
    }
    std::wstring name, code;
    if (kind == kChatDialogName) name = app.chat.displayName;
    // The code is taken from the group list, not from the selection alone; a selection no longer
    // listed leaves it empty.
    if (kind == kChatDialogCode)
        for (const ChatGroupItem& g : app.chat.groups)
            if (g.code == app.chat.selected) code = g.code;
    app.OpenDialog(std::make_unique<ChatDialog>(kind, std::move(name), std::move(code)));
}
