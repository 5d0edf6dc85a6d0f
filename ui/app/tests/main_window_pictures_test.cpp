// Pictures of the main window's frame as a person sees it: the wide and the
// compact sidebar, the status card in each connection state, the Activity
// log's header with the connection notice and the allowed view's caption,
// banners, and a dialog over a page; light and dark, 100 % and 150 %.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/machine/sim_clock.h"
#include "platform/windows/sim_windows.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/app/tests/support/window_input.h"
#include "ui/foundation/lang.h"

namespace {

// A dialog as the dialogs draw themselves: a scrim over the window and a
// card with a title, a text and two buttons.
class SampleDialog : public Dialog {
public:
    // Draw runs for painting and also for a layout pass. The buttons' results are not used, so a
    // click on one neither closes the dialog nor clears a log; this dialog is only there to be
    // photographed.
    void Draw(App& app, Ui& ui) override {
        const Palette& p = *ui.palette;
        Renderer& r = *ui.renderer;
        // Centred by taking half of the card's 440 by 220 from the middle of the window, so it
        // stays centred at any client size.
        RectF card{ui.width / 2 - 220, ui.height / 2 - 110, 440, 220};
        // A layout pass paints nothing. The buttons stay outside this block, so both passes see
        // them with the same ids and rectangles.
        if (!ui.layoutPass) {
            // Painted back to front: the scrim dims the page, then the shadow goes under the
            // card's fill and the outline on top of it. In another order the scrim would dim the
            // card or the fill would cover the outline.
            r.FillRect(RectF{0, 0, ui.width, ui.height}, p.scrim);
            r.DrawShadow(card, 8, 24, 0.3f);
            r.FillRect(card, p.solidFill, 8);
            r.StrokeRect(card, p.cardStroke, 8, 1);
            TextStyle title;
            title.size = 20;
            title.weight = 600;
            r.DrawLabel(L"Clear the activity log?", RectF{card.x + 24, card.y + 20, card.w - 48, 32}, p.textPrimary,
                        title);
            TextStyle body;
            body.wrap = true;
            body.valign = 0;
            r.DrawLabel(L"All recorded blocked connections will be deleted. This cannot be undone.",
                        RectF{card.x + 24, card.y + 64, card.w - 48, 60}, p.textSecondary, body);
        }
        // Counted from the card's right edge: 232 is a margin of 24, two buttons of 100 and a gap
        // of 8 between them; 124 is the margin and one button. The 56 from the bottom is the
        // button's height of 32 and the same margin of 24.
        ui.Button(Ui::Id("sample.cancel"), RectF{card.x + card.w - 232, card.y + card.h - 56, 100, 32}, L"Cancel", 0);
        ui.Button(Ui::Id("sample.ok"), RectF{card.x + card.w - 124, card.y + card.h - 56, 100, 32}, L"Clear log", 2);
        (void)app;
    }
};

// Each picture gets an App of its own, started and dropped inside Picture, so page, view and
// dialog do not carry over from one to the next. Global state such as CurrentLanguage does.
class MainWindowPictures : public AppTest {
protected:
    // The App is started in the theme at the DPI, sized, set up and drawn
    // past its animations.
    void Picture(const std::string& name, const wchar_t* theme, UINT dpi, float width,
                 const std::function<void(App&)>& setUp) {
        SCOPED_TRACE(name);
        // The DPI and the theme are set before Start, so the App comes up with them instead of
        // changing over later.
        winsim::SetMonitorDpi(dpi);
        PutString(L"Theme", theme);
        ASSERT_TRUE(Start());
        // The service's state is the picture's to set, as its replies would.
        app_->service.Stop();
        // Handles what was still queued from the start before the state is written below; handled
        // later, it could overwrite the picture's state.
        Pump();
        // The starting point for setUp: a picture that leaves connState alone shows the connecting
        // state.
        app_->view.connState = kConnConnecting;
        window_input::SetClientSize(*app_, width, 760);
        // Runs after the defaults and the resize, so what it sets wins, and before the frames
        // below, so animations it starts have time to end.
        setUp(*app_);
        // Eight steps of 100 ms make 800 ms, well past the sidebar's 180 ms and the selection
        // indicator's 220 ms. Pumping after each step lets the animation timer draw at the new
        // time.
        for (int i = 0; i < 8; ++i) {
            winsim::AdvanceClock(100);
            Pump();
        }
        Screenshot(name);
        // The App goes only after its window has been captured, and before the DPI is put back, so
        // the change does not reach a live window.
        app_.reset();
        winsim::SetMonitorDpi(96);
    }
};

// Connected, with a configuration that has protection on: all three are needed for the green mark.
// Without haveConfig the card would still be marked as connecting. Callers change single fields
// afterwards, so this has to run first.
void Protected(App& app) {
    app.view.connState = kConnConnected;
    app.view.haveConfig = true;
    app.view.config.enabled = true;
    app.view.statusKnown = true;
    app.view.status.filters = 148;
}

TEST_F(MainWindowPictures, SidebarWideAndCompactInBothThemesAndScales) {
    struct Case {
        const char* name;
        const wchar_t* theme;
        UINT dpi;
        float width;
        uint32_t page;
    };
    // Two widths, two themes and two scales give eight combinations, each here once. The sidebar
    // is wide from 1060 on, so 1180 shows the wide one and 960 the compact one.
    const Case cases[] = {
        {"mainwin-wide-light", L"light", 96, 1180, kPageOverview},
        {"mainwin-wide-dark", L"dark", 96, 1180, kPageRules},
        {"mainwin-wide-light-150", L"light", 144, 1180, kPageSettings},
        {"mainwin-wide-dark-150", L"dark", 144, 1180, kPageApplications},
        {"mainwin-compact-light", L"light", 96, 960, kPageOverview},
        {"mainwin-compact-dark", L"dark", 96, 960, kPageMarket},
        {"mainwin-compact-light-150", L"light", 144, 960, kPageRules},
        {"mainwin-compact-dark-150", L"dark", 144, 960, kPageSettings},
    };
    for (const auto& c : cases)
        Picture(c.name, c.theme, c.dpi, c.width, [&](App& app) {
            Protected(app);
            app.SetPage(c.page);
        });
}

TEST_F(MainWindowPictures, TheStatusCardInEachState) {
    struct Case {
        const char* name;
        const wchar_t* theme;
        // A std::function, so that the plain function Protected and the lambdas fit in one table.
        std::function<void(App&)> state;
    };
    // The connecting case has an empty function because Picture has already set that state.
    const Case cases[] = {
        {"status-connecting-light", L"light", [](App&) {}},
        {"status-protected-dark", L"dark", Protected},
        {"status-off-light", L"light",
         [](App& app) {
             Protected(app);
             app.view.config.enabled = false;
         }},
        {"status-off-dark", L"dark",
         [](App& app) {
             Protected(app);
             app.view.config.enabled = false;
         }},
        {"status-config-unreadable-light", L"light",
         [](App& app) {
             app.view.connState = kConnConnected;
             // The service is connected here and only its configuration failed to read, which the
             // card must tell apart from a service that is away.
             app.view.configError = L"apps: not a list";
         }},
        {"status-not-running-light", L"light", [](App& app) { app.view.connState = kConnNotRunning; }},
        {"status-not-running-dark", L"dark", [](App& app) { app.view.connState = kConnNotRunning; }},
    };
    for (const auto& c : cases) {
        Picture(c.name, c.theme, 96, 1180, [&](App& app) {
            c.state(app);
            app.SetPage(kPageActivity);
        });
        // The seven states are taken twice, wide and compact, which makes fourteen pictures; the
        // suffix keeps the second from taking the first one's name.
        std::string compact = std::string(c.name) + "-compact";
        Picture(compact, c.theme, 96, 960, [&](App& app) {
            c.state(app);
            app.SetPage(kPageActivity);
        });
    }
}

TEST_F(MainWindowPictures, TheActivityLogsHeaderInEachConnectionState) {
    struct Case {
        const char* name;
        const wchar_t* theme;
        UINT dpi;
        std::function<void(App&)> state;
    };
    const Case cases[] = {
        {"activity-not-running-light", L"light", 96, [](App& app) { app.view.connState = kConnNotRunning; }},
        {"activity-access-denied-dark", L"dark", 96, [](App& app) { app.view.connState = kConnAccessDenied; }},
        {"activity-cannot-connect-light-150", L"light", 144,
         [](App& app) {
             app.view.connState = kConnError;
             app.view.connError = L"the pipe server is not the Brackmoor service";
         }},
        {"activity-allowed-all-dark-150", L"dark", 144,
         [](App& app) {
             Protected(app);
             // No apps are listed here, while the next case lists three, so the two pictures show
             // the allowed view's caption for both settings.
             app.view.config.log_allowed = true;
             // Tab 1 is the allowed view, tab 0 the blocked one.
             app.logView.tab = 1;
         }},
        {"activity-allowed-selected-light", L"light", 96,
         [](App& app) {
             Protected(app);
             app.view.config.log_allowed = true;
             app.view.config.log_allowed_apps = {L"C:\\a.exe", L"C:\\b.exe", L"C:\\c.exe"};
             app.logView.tab = 1;
         }},
    };
    for (const auto& c : cases)
        Picture(c.name, c.theme, c.dpi, 1180, [&](App& app) {
            c.state(app);
            app.SetPage(kPageActivity);
        });
}

// Languages whose texts run longest, where labels could be cut.
TEST_F(MainWindowPictures, LongerLanguages) {
    Picture("mainwin-not-running-pt-BR", L"light", 96, 1180, [](App& app) {
        // CurrentLanguage is global and outlives the App, so each picture here sets its own and
        // the test resets it at the end.
        CurrentLanguage = FindLanguage(L"pt-BR");
        app.view.connState = kConnNotRunning;
        app.SetPage(kPageActivity);
    });
    Picture("mainwin-allowed-de-dark", L"dark", 96, 1180, [](App& app) {
        CurrentLanguage = FindLanguage(L"de");
        Protected(app);
        // The allowed view is open while the recording of allowed connections is off, the
        // counterpart to the allowed pictures above.
        app.view.config.log_allowed = false;
        Rule store;
        store.name = L"Windows downloads for the signed-in user";
        store.enabled = true;
        app.view.config.rules.push_back(store);
        app.logView.tab = 1;
        app.SetPage(kPageActivity);
    });
    // Sets no connState and so keeps the connecting state from Picture.
    Picture("mainwin-connecting-ru-compact", L"light", 96, 960, [](App& app) {
        CurrentLanguage = FindLanguage(L"ru");
        app.SetPage(kPageActivity);
    });
    // Back to the first language, or later tests in the same process would run in Russian.
    CurrentLanguage = 0;
}

TEST_F(MainWindowPictures, BannersAndADialogOverThePage) {
    Picture("mainwin-banner-success-light", L"light", 96, 1180, [](App& app) {
        Protected(app);
        // The banner slides in from below; the 800 ms that Picture lets pass bring it to rest
        // before the capture.
        app.ShowBanner(kBannerSuccess, L"Fabrikam Sync can now connect.", L"", true);
    });
    Picture("mainwin-banner-error-dark-150", L"dark", 144, 1180, [](App& app) {
        Protected(app);
        app.SetPage(kPageActivity);
        app.ShowBanner(kBannerError, L"The change could not be applied.",
                       L"the rule's remote addresses are not valid: 10.0.0.0/33", false);
    });
    Picture("mainwin-banner-compact-light", L"light", 96, 960, [](App& app) {
        Protected(app);
        app.ShowBanner(kBannerWarning, L"The blocklist could not be updated.", L"the download timed out", false);
    });
    Picture("mainwin-dialog-light", L"light", 96, 1180, [](App& app) {
        Protected(app);
        app.SetPage(kPageActivity);
        // The App owns the dialog from here on, so nothing has to close it: it goes when Picture
        // drops the App.
        app.OpenDialog(std::make_unique<SampleDialog>());
    });
    Picture("mainwin-dialog-dark-150", L"dark", 144, 1180, [](App& app) {
        Protected(app);
        app.SetPage(kPageActivity);
        app.OpenDialog(std::make_unique<SampleDialog>());
    });
}

}  // namespace
