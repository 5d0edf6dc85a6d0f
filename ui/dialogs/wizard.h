// The first-run setup wizard: eleven steps (welcome, network drives, local
// devices, Windows' own internet access, browsers, other applications,
// Remote Desktop, automatic downloads, unknown programs, summary, done)
// that turn a few plain answers into one configuration change. Nothing is
// changed before "Apply" on the summary. UI thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "shared/config.h"
#include "ui/app/setup_launch.h"
#include "ui/foundation/surface.h"
#include "ui/foundation/ui.h"

class App;

// Steps by number.
constexpr int32_t kWizardWelcome = 0;
constexpr int32_t kWizardDrives = 1;
constexpr int32_t kWizardDevices = 2;
constexpr int32_t kWizardWindows = 3;
constexpr int32_t kWizardBrowsers = 4;
constexpr int32_t kWizardApps = 5;
constexpr int32_t kWizardRemote = 6;
constexpr int32_t kWizardDownloads = 7;
constexpr int32_t kWizardUnknown = 8;
constexpr int32_t kWizardSummary = 9;
constexpr int32_t kWizardDone = 10;

// One line of the summary: an icon-font glyph, its kind (0 done or set,
// 1 off, 2 caution, 3 notification) and the text.
struct SummaryLine {
    wchar_t glyph = 0;
    int32_t kind = 0;
    std::wstring text;
};

class SetupWizard : public Dialog {
public:
    SetupWizard(uint64_t seed, SetupAnswers&& answers);
    ~SetupWizard() override;

    void Draw(App& app, Ui& ui) override;

    // Makes the step current: no presses for 300 ms, the focus on the
    // primary button (none on the summary).
    void GoTo(App& app, Ui& ui, int32_t next);
    // The answer of the current question step, or null on other steps.
    int32_t* Answer();
    // The (label, description) pairs of the current question step, translated.
    std::vector<std::pair<std::wstring, std::wstring>> Choices() const;
    // Up and Down change the answer or move through a list.
    void HandleKeys(Ui& ui);
    std::vector<SummaryLine> SummaryLines() const;
    // The configuration the answers give, from the App's copy.
    Config BuildConfig(App& app) const;
    uint64_t ChoiceId(int32_t i) const;
    uint64_t RowId(int32_t i) const;

    // Contents of the steps; each returns the height it used.
    float DrawStep(App& app, Ui& ui, float x, float y, float w);
    float DrawChoices(Ui& ui, float x, float y, float w);
    float DrawAppList(App& app, Ui& ui, std::vector<FoundApp>& list, float x, float y, float w);
    float DrawNote(Ui& ui, int32_t style, const std::wstring& text, float x, float y, float w);
    float DrawToggleCard(Ui& ui, uint64_t id, const std::wstring& title, const std::wstring& text, bool& value,
                         float x, float y, float w);
    float DrawDefenderCard(Ui& ui, float x, float y, float w);
    float DrawStoreCard(Ui& ui, float x, float y, float w);
    float DrawWelcome(Ui& ui, float x, float y, float w);
    float DrawSummary(Ui& ui, float x, float y, float w);

    uint64_t seed = 0;
    int32_t step = kWizardWelcome;
    SetupAnswers a;
    bool askWindowsTouched = false;
    uint64_t stepTick = 0;
    bool firstFrame = true;
    bool busy = false;
    std::wstring error;
    std::shared_ptr<bool> alive;

private:
    void Apply(App& app);
    // The list rows of the current step that can change.
    std::vector<FoundApp>* StepList();
    // A row focused by the arrow keys is scrolled into view when drawn.
    bool revealFocus_ = false;
};

// The wizard's configuration from its answers and a starting configuration:
// preset rules on or off, programs allowed or blocked, the Remote Desktop
// rule and four switches; everything else is kept. `lookup` finds the entry
// that covers a path in `start`.
Config BuildSetupConfig(const SetupAnswers& answers, const Config& start, const AppLookup& lookup);

// Removes every allowing entry of the service (any case of its name).
void RemoveUpdateServiceEntries(Config& config, const std::wstring& serviceName);
// Removes the wizard's blocklist ids "drop" and "telemetry" (any case).
void RemoveWizardBlocklists(Config& config);
// The names of the entries that are selected and not already allowed.
std::wstring JoinSelectedNames(const std::vector<FoundApp>& list);

// The setup wizard with its starting answers, for App::StartSetupWizard.
std::unique_ptr<Dialog> MakeSetupWizard(App& app, SetupAnswers&& answers);
