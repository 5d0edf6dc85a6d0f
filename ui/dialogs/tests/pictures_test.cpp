// Pictures of the dialogs as a person sees them over the main window, light
// and dark: the confirmation with and without a program and choices, the
// language picker in English and after switching to a Latin, a Cyrillic and
// a CJK language, and the text fields with help and with an error.
#include <gtest/gtest.h>

#include <string>

#include "platform/shell/sim_shell.h"
#include "platform/windows/sim_windows.h"
#include "shared/text.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/app/tests/support/fake_service.h"
#include "ui/dialogs/confirm.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/dialogs/language.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

const wchar_t* const kProgram = L"C:\\Program Files\\Fabrikam\\Studio\\fabrikam.exe";

class DialogPictures : public MirrorTest {
protected:
    void TearDown() override {
        InitLanguage(L"en");
        winsim::SetMonitorDpi(96);
        MirrorTest::TearDown();
    }
    void StartIn(const wchar_t* theme) {
        app_.reset();
        service_.reset();
        PutString(L"Theme", theme);
        ASSERT_TRUE(Start());
    }
    // With a running service behind the window, so that the question and
    // the page under it tell one state.
    void StartRunningIn(const wchar_t* theme) {
        app_.reset();
        service_.reset();
        PutString(L"Theme", theme);
        PutDword(L"SetupDone", 1);
        PutDword(L"StoreNotice102", 1);
        StartWithService();
        ASSERT_TRUE(UntilMirrored());
    }
    void InstallProgram() {
        winsim::shell::ProgramInstall p;
        p.path = kProgram;
        p.signer = L"Fabrikam, Inc.";
        p.withVersion = true;
        p.version.translations = {{0x0409, 0x04B0}};
        p.version.strings = {{0x0409, 0x04B0, L"FileDescription", L"Fabrikam Studio"},
                             {0x0409, 0x04B0, L"CompanyName", L"Fabrikam, Inc."}};
        std::string error;
        ASSERT_TRUE(winsim::shell::InstallProgram(p, &error)) << error;
    }
    void Shoot(const std::string& name) {
        winsim::SendMouseAway();
        Pump();
        Screenshot(name);
    }
};

ConfirmSpec TurnOff() {
    ConfirmSpec s;
    s.title = L"Turn off protection?";
    s.text = L"Every program will be able to connect to the internet and to your network until you turn protection "
             L"on again.";
    s.confirmText = L"Turn off";
    return s;
}

ConfirmSpec AllowProgram() {
    ConfirmSpec s;
    s.title = L"Allow this application?";
    s.text = L"It will be able to connect to the internet. Only continue if you trust this application and its "
             L"publisher.";
    s.confirmText = L"Allow";
    s.danger = false;
    s.confirmDelay = 1200;
    s.path = kProgram;
    s.verifyFile = true;
    s.optionsTitle = L"How long";
    s.options = {L"Permanently", L"1 hour", L"4 hours", L"Until restart"};
    s.onOption = [](int) {};
    return s;
}

TEST_F(DialogPictures, Confirmations) {
    InstallProgram();
    struct Case {
        const char* name;
        const wchar_t* theme;
        ConfirmSpec (*spec)();
        uint64_t after;  // ms after opening
        UINT dpi;
    };
    const Case cases[] = {
        {"confirm-arming-light", L"light", TurnOff, 700, 96},
        {"confirm-arming-dark", L"dark", TurnOff, 700, 96},
        {"confirm-program-choices-light", L"light", AllowProgram, 1500, 96},
        {"confirm-program-choices-dark", L"dark", AllowProgram, 1500, 96},
        {"confirm-program-choices-dark-150", L"dark", AllowProgram, 1500, 144},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        winsim::SetMonitorDpi(c.dpi);
        StartRunningIn(c.theme);
        // The service's check of the installed program: signed by Fabrikam.
        PubInfo signedBy;
        signedBy.done = signedBy.ok = signedBy.exists = signedBy.signed_ = true;
        signedBy.signer = L"Fabrikam, Inc.";
        app_->publishers[ToLower(kProgram)] = signedBy;
        app_->OpenDialog(MakeConfirmDialog(*app_, c.spec()));
        Pump();
        Advance(c.after);
        Shoot(c.name);
    }
}

// The live check answered that the file is gone.
TEST_F(DialogPictures, ConfirmationOfAMissingFile) {
    StartRunningIn(L"light");
    ConfirmSpec s = AllowProgram();
    s.path = L"C:\\Users\\Public\\Downloads\\setup-tool.exe";
    s.verifyFile = true;
    PubInfo gone;
    gone.done = gone.ok = true;
    app_->publishers[ToLower(s.path)] = gone;
    app_->OpenDialog(MakeConfirmDialog(*app_, std::move(s)));
    Pump();
    Advance(1500);
    Shoot("confirm-file-missing-light");
}

// Nothing can check the file while the service is away: the question says so.
TEST_F(DialogPictures, ConfirmationWithTheServiceAway) {
    InstallProgram();
    StartIn(L"light");
    app_->OpenDialog(MakeConfirmDialog(*app_, AllowProgram()));
    Pump();
    Advance(1500);
    Shoot("confirm-service-away-light");
}

TEST_F(DialogPictures, LanguagePickerInFourLanguages) {
    struct Case {
        const char* name;
        const wchar_t* theme;
        const wchar_t* code;
    };
    const Case cases[] = {
        {"language-picker-light", L"light", L"en"},
        {"language-picker-dark", L"dark", L"en"},
        {"language-picker-de-light", L"light", L"de"},
        {"language-picker-ru-dark", L"dark", L"ru"},
        {"language-picker-ja-light", L"light", L"ja"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InitLanguage(L"en");
        StartIn(c.theme);
        app_->ui.scrolls.clear();
        if (std::wstring(c.code) != L"en") {
            // Picked by its row, as a user does, after scrolling it into view.
            app_->OpenDialog(MakeLanguagePicker());
            Advance(300);
            for (int i = 0; i < FindLanguage(c.code); ++i) winsim::SendKeyPress(app_->hwnd, VK_TAB);
            winsim::SendKeyPress(app_->hwnd, VK_RETURN);
            Pump();
            ASSERT_EQ(CurrentLanguage, FindLanguage(c.code));
            ASSERT_EQ(app_->dialog, nullptr);
            app_->ui.scrolls.clear();
        }
        app_->OpenDialog(MakeLanguagePicker());
        // Frames at the animation timer's pace: the current row glides into view.
        for (int i = 0; i < 40; ++i) Advance(16);
        Shoot(c.name);
    }
}

// Two fields as a dialog lays them out: one with its help, one with the
// error of a rejected path.
class FieldsDialog : public Dialog {
public:
    void Draw(App&, Ui& ui) override {
        const uint64_t id = Ui::Id("dlg.fields");
        DialogCard card = BeginDialogCard(ui, id, 520, 260);
        float x = card.card.x + 24, y = card.body.y + 24, w = 472;
        y += DrawTextField(ui, CombineId(id, 1), L"Name", name_, L"Name of the rule", L"", L"", true, x, y, w, 0) + 8;
        std::wstring message;
        std::wstring stored;
        ValidateAppPath(path_, stored, message);
        y += DrawTextField(ui, CombineId(id, 2), L"Application", path_, L"C:\\Program Files\\App\\app.exe",
                           L"Wildcards * and ? are allowed in folder and file names.", message, true, x, y, w, 0);
        DrawValueRow(ui, L"C:\\Program Files\\App-*\\app.exe", ui.palette->textSecondary, 400, x, y + 8, w, 12);
        if (ui.TakeKey(VK_ESCAPE, false)) closed = true;
    }

private:
    std::wstring name_ = L"Game server";
    std::wstring path_ = L"C:\\Games\\100%\\server.exe";
};

TEST_F(DialogPictures, TextFields) {
    for (const wchar_t* theme : {L"light", L"dark"}) {
        StartIn(theme);
        app_->OpenDialog(std::make_unique<FieldsDialog>());
        Advance(300);
        Shoot(std::string("text-fields-") + (std::wstring(theme) == L"light" ? "light" : "dark"));
    }
}

}  // namespace
