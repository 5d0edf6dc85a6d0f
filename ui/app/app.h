// The user interface program's controller and main window: one App owns the
// window, the mirror of the service, the pipe clients, the tray icon, the
// pop-up and the toast, the open dialog and the caches the pages share.
// Pages and dialogs take it by reference. Everything here lives on the UI
// thread. Each area's members are implemented in the file of that area.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/win.h"
#include "shared/events.h"
#include "ui/app/backend.h"
#include "ui/app/chat_state.h"
#include "ui/app/log_view.h"
#include "ui/app/module_state.h"
#include "ui/app/options.h"
#include "ui/app/pub_info.h"
#include "ui/app/service_view.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/surface.h"
#include "ui/foundation/theme.h"
#include "ui/foundation/tray.h"

class NotifyPopup;
class InfoToast;
struct DiagnosticsJob;

// Messages of the main window besides the pipe clients' (backend.h) and the
// tray icon's (tray.h).
constexpr UINT kMsgRunDeferred = WM_APP + 3;
constexpr UINT kMsgAutostartResult = WM_APP + 6;
constexpr UINT_PTR kTickTimer = 1;
// Brings the window back to stream records left waiting after a slice.
constexpr UINT_PTR kStreamTimer = 2;
// Stream records handled for one message: small enough that a click, a
// frame or the end of the session waits little behind a burst, large enough
// that a burst is handled faster than the service can send it.
constexpr size_t kStreamSlice = 256;
// Stream records within one paced frame's time that make a burst, during
// which the windows draw a few frames a second; it ends when no slice came
// for that time.
constexpr size_t kBurstRecords = 64;
constexpr UINT_PTR kBurstEndTimer = 3;

// Pages by number.
constexpr uint32_t kPageOverview = 0;
constexpr uint32_t kPageApplications = 1;
constexpr uint32_t kPageRules = 2;
constexpr uint32_t kPageActivity = 3;
constexpr uint32_t kPageMarket = 4;
constexpr uint32_t kPageModule = 5;
constexpr uint32_t kPageSettings = 6;

// What a short notice in the toast says.
struct ToastNotice {
    std::wstring title;
    std::wstring body;
    std::wstring detail;  // the program whose icon is drawn
    int32_t kind = 0;
};

// A blocked event that waits before the pop-up decides on it.
struct PendingBlocked {
    uint64_t tick = 0;
    BlockedEvent event;
};

class App : public Surface {
public:
    Options options;
    ServiceView view;
    Palette themePalette;
    IconCache icons;
    uint32_t page = kPageOverview;
    uint64_t lastBlockedTick = 0;
    // A slice of stream records is being handled: the activity log is cut
    // once after it, not for each record.
    bool takingStream = false;
    std::unique_ptr<Dialog> dialog;
    std::wstring appsSearch;
    uint32_t appsFilter = 0;
    bool menuOpen = false;
    LogView logView;
    bool allowedLoaded = false;
    bool allowedLogging = false;
    bool allowedBusy = false;
    uint64_t allowedRequestTick = 0;
    uint64_t allowedPollUntil = 0;
    std::vector<AllowedConn> allowed;
    uint32_t allowedRevision = 0;
    ModuleListState modules;
    std::wstring modulePage;
    std::wstring marketDetail;
    ChatState chat;
    bool chatScrollToEnd = false;
    std::map<std::wstring, std::wstring> packageNames;  // package SID -> moniker
    bool settingsFocus = false;
    OverviewStats overviewStats;
    // The Overview's update offer was put off in this run; opening the
    // update's notification offers it again.
    bool updateLater = false;
    std::map<std::wstring, PubInfo> publishers;  // lower-case path -> publisher
    // Look-ups asked for drawing wait here while enough are out: newest first
    // (what is drawn now), lower-case paths with the path as asked.
    std::vector<std::pair<std::wstring, std::wstring>> publisherWaiting;
    uint32_t publishersInFlight = 0;
    uint64_t publisherUses = 0;
    uint32_t themeMode = 0;                      // 0 follow Windows, 1 light, 2 dark
    uint32_t uiZoom = 100;                       // percent, 80..125
    bool notifySound = false;
    bool blocklistBusy = false;
    uint64_t blocklistRequestTick = 0;
    std::map<std::wstring, int64_t> blocklistBefore;  // list id -> its "updated" when asked
    // The service has answered the download request: only statuses after
    // that answer can tell its outcome.
    bool blocklistAnswered = false;
    bool updateCheckBusy = false;
    uint64_t updateCheckTick = 0;
    int64_t updateCheckBase = 0;
    bool installBusy = false;
    bool installNoticeClosed = false;
    bool updatedNoticeShown = false;
    std::wstring ownNetworksText;
    int32_t ownNetworksRevision = -1;
    bool ownNetworksEdited = false;
    std::shared_ptr<DiagnosticsJob> diagnosticsJob;  // the diagnostics file being written
    std::unique_ptr<NotifyPopup> popup;
    std::unique_ptr<InfoToast> toast;
    HICON bigIcon = nullptr;
    HICON smallIcon = nullptr;
    std::vector<PendingBlocked> pendingBlocked;
    HINSTANCE instance = nullptr;
    PipeClient service;     // stream 0
    PipeClient chatClient;  // stream 1
    TrayIcon tray;
    std::set<std::wstring> changedNotified;  // lower-case paths announced as changed
    std::array<HICON, 4> trayIcons{};        // protected, off, not connected, attention
    bool notificationShowing = false;
    uint32_t taskbarCreatedMessage = 0;
    bool backdrop = false;
    bool ending = false;  // the window is really being destroyed
    bool closeHintShown = false;
    uint64_t lastStatusPoll = 0;
    // One fetch of each kind at a time: asked again while one is out, it is
    // sent once more after that one's reply, however often it was asked.
    struct Fetch {
        bool inFlight = false;
        bool again = false;
        // True when a request is to be sent now.
        bool Begin() {
            if (inFlight) {
                again = true;
                return false;
            }
            inFlight = true;
            return true;
        }
        // True when it was asked again meanwhile.
        bool End() {
            inFlight = false;
            const bool more = again;
            again = false;
            return more;
        }
    };
    Fetch statusFetch;
    Fetch configFetch;
    // The modules' list keeps its own busy flag; asked while busy, it is
    // asked once more after the reply.
    bool modulesAgain = false;
    std::vector<std::function<void()>> deferred;
    bool deferredPosted = false;
    bool setupChecked = false;
    std::vector<std::wstring> updatedApps;
    uint64_t updatedAppsTick = 0;

    App();
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // False only when the main window cannot be made.
    bool Init(HINSTANCE instance, const Options& options);
    void ApplyTheme();
    static LRESULT CALLBACK WndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    void ShowMain();
    void Quit();

    // The notification area: its state icons, icon and tooltip by the
    // service's state, and its menu.
    void BuildTrayIcons();
    void UpdateTray();
    void ShowTrayMenu();
    // Leaves once the service turned protection off (after a confirmation);
    // at once when it is off already.
    void ExitAndTurnOff();
    // Protection on at once, off after a confirmation; nothing while no
    // change can be sent.
    void SetProtection(bool on);

    // The one-second tick, deferred tasks, the dialog, pages and banners.
    void OnTick();
    void Defer(std::function<void()>&& task);
    void AfterFrame() override;
    void OpenDialog(std::unique_ptr<Dialog> next);
    void SetPage(uint32_t next);
    void OpenSettingsFocus();
    void ShowBanner(uint32_t kind, const std::wstring& title, const std::wstring& text, bool autoHide);
    bool CanChange() const;

    // The service's event stream: the connection's state and the events.
    // The tray and the windows are brought up to date once per slice of
    // records (`TakeStreamRecords`).
    void OnServiceEvent(const StreamMsg& msg);
    // A slice of an inbox's records; the rest after the window's input,
    // frames and other messages, on a timer.
    void TakeStreamRecords(const std::shared_ptr<StreamInbox>& inbox);
    // The status, asked whatever the connection; a failed request changes nothing.
    void RequestStatus();
    void OnStatusReply(const Reply& reply);
    // The service's configuration into the copy; FetchConfig hands the
    // outcome to `then` (true, or false with a text to show).
    void RequestConfig();
    void FetchConfig(std::function<void(bool ok, const std::wstring& error)> then);
    // Sends a complete changed copy of the configuration, one change at a
    // time. False (and done(false) at once) when refused; otherwise done runs
    // once with the outcome after the reply was handled.
    bool ApplyConfig(const Config& cfg, const std::wstring& successText, std::function<void(bool ok)> done);
    // Rules: the editor for the rule at the index (a new rule when the
    // index lies outside the list), saving what it hands back, and deleting
    // after a confirmation. Both keep the whole rule they were opened on:
    // when the rule at the index is no longer that rule, field for field
    // (the list changed meanwhile; two rules may share a name), nothing is
    // sent and an error banner says whether it moved or is gone.
    void OpenRuleEditor(int32_t index);
    // opened: the rule the editor was opened on, as it was then; none for a
    // new rule, which is appended.
    void SaveRule(int32_t index, const std::optional<Rule>& opened, const Rule& rule,
                  std::function<void(bool ok)> done);
    void DeleteRule(int32_t index);
    // The activity log, replaced whole by the service's.
    void RequestLog();
    // The allowed connections, while connected and none is asked already.
    void RequestAllowed();
    // What the notices about an updated or expired program say; the expiry
    // gathers the programs of expiries that come while its notice shows.
    ToastNotice UpdateNotice(const std::wstring& newPath, const std::wstring& signer);
    ToastNotice ExpiryNotice(const std::wstring& path);
    // In the toast, without an action.
    void ShowNotice(const ToastNotice& notice);

    // A live blocked event: logged, counted, and asked about in the pop-up
    // when the program is unknown (after 4 s for an update of a trusted one).
    void OnBlocked(const BlockedEvent& event);
    // The index of the application entry covering a path (an exact entry
    // before a wildcard one), or -1.
    int32_t FindApp(const std::wstring& path) const;
    // The service reports the entry's file as changed.
    bool IsChangedApp(const AppEntry& entry) const;
    // An allowed entry trusting updates that this path is a newer version of.
    bool IsUpdateOfTrustedApp(const std::wstring& path) const;

    // The cached publisher of a program, asked of the service the first time
    // while connected. The reference lives until the entry is removed (the
    // least recently looked up go once the cache is full).
    const PubInfo& PublisherOf(const std::wstring& path);
    // Sends waiting publisher look-ups while fewer than the bound are out.
    void SendPublisherLookups();
    // Forgets the look-ups not answered yet, which are asked again when
    // drawn.
    void ForgetPendingPublishers();

    // Decisions on one program: each copies the configuration, changes one
    // entry or rule and sends it; done (may be empty) gets the outcome, true
    // also when nothing had to change.
    void AllowApp(const std::wstring& path, std::function<void(bool)> done);
    void BlockApp(const std::wstring& path, std::function<void(bool)> done);
    void AllowTemporarily(const std::wstring& path, int choice, std::function<void(bool)> done);
    // A negative choice makes the permission permanent.
    void ChangeTemporary(const std::wstring& path, int choice, std::function<void(bool)> done);
    // Asks "Allow this application?" with a choice of how long, and
    // applies the choice (0 permanently, 1 one hour, 2 until restart).
    void AllowBlockedApp(const std::wstring& path);
    void AllowBlockedChoice(const std::wstring& path, int index);
    // The Windows kernel's rule for the one kind of connection that was blocked.
    void AddSystemRule(const BlockedEvent& event, bool allow, std::function<void(bool)> done);
    // True when path is the kernel and the decision was taken over.
    bool HandleSystemDecision(const std::wstring& path, bool allow, std::function<void(bool)>& done);

    // The main window's sidebar, drawn into its rectangle with its clicks
    // handled, and the protection status card at its foot.
    void DrawNav(const RectF& rect);
    void DrawStatusCard(const RectF& rect);

    // Bring the Overview's statistics and the Activity log's lists up to
    // date; each returns at once while nothing it is built from changed.
    void BuildOverviewStats();
    void BuildBlockedRows();
    void BuildAllowedRows();

    // Settings files (ui/dialogs): the export to a file of the user's choice,
    // the import of one, and the restore of one of the service's backups.
    void ExportSettings();
    void ImportSettings();
    void ImportFile(const std::wstring& path, bool backup);
    void OpenImport(const std::wstring& name, const std::string& bytes, int64_t time, bool backup,
                    int initialChoice);
    void RestoreFromBackup();

    // Boot-time protection, the question about Windows components and the
    // predefined rules switched as a whole. Switching off boot-time
    // protection asks first.
    void SetBootTime(bool on);
    void SetNotifySystem(bool on);
    bool IsWindowsLanAllowed() const;
    void SetWindowsLan(bool on, std::function<void(bool ok)> done);
    void SetPresetRule(const std::wstring& name, bool on, const std::wstring& successText);
    bool IsRuleEnabled(const std::wstring& name) const;

    // The malicious-network lists: switched on and off, their daily
    // download, and a download now whose outcome the later statuses tell.
    void SetBlocklistEnabled(const std::wstring& id, bool on);
    void SetBlocklistAutoUpdate(bool on);
    void UpdateBlocklistsNow();
    void OnBlocklistStatus();

    // Application entries: a program file picked (its final path), an
    // edited entry saved, an entry removed after a confirmation.
    bool ChooseApplicationFile(std::wstring& path);
    void SaveAppDetails(const std::wstring& oldPath, const AppEntry& entry, std::function<void(bool ok)> done);
    void DeleteApp(const std::wstring& path);
    // The details of one entry (a new allowed one when no entry has the
    // path); a program file chosen and allowed, or its entry's details when
    // it is on the list already; the picker of Windows services.
    void OpenAppDetails(const std::wstring& path);
    void AddAppWithPicker();
    void OpenServicePicker();
    // Which allowed applications have their connections recorded: the picker,
    // and the list stored (empty: all of them).
    void OpenAllowedPicker();
    void SetRecordedApps(const std::vector<std::wstring>& paths, std::function<void(bool ok)> done);

    // The service's two records cleared, recording of allowed connections,
    // the user guide and the data folder.
    void ClearLog();
    void ClearAllowed();
    void SetLogAllowed(bool on);
    void OpenHelp();
    void OpenDataFolder();

    // Opens the first-run setup wizard from the configuration copy and the
    // programs found; nothing before a configuration arrived.
    void StartSetupWizard();

    // Updates of the product: the offered version's notes in the interface
    // language, a check the user asked for, the installation after a
    // confirmation, and every status's update part turned into the toast and
    // the banners (previous: the update part of the status before).
    std::wstring UpdateNotes() const;
    void CheckUpdateNow();
    void InstallUpdate();
    void OnUpdateStatus(const UpdateInfo& previous);

    // The service's modules: the list asked for (while connected, one
    // request at a time) and a "get_modules" reply taken in; a module turned
    // on or off, or removed, with the grant that approves what it asks for.
    void RequestModules();
    void OnModulesReply(const Reply& reply);
    void SetModuleEnabled(const std::wstring& id, bool enabled, const std::wstring& grant, bool remove);
    // The question before a module is turned on: what it may do and what
    // the firewall adds for it.
    void OpenModuleApproval(const ModuleItem& item);
    // Asks first; a demo entry is forgotten, the real module removed by the service.
    void UninstallModule(const std::wstring& id);
    // The chat module's state asked for (one request at a time), and the
    // composer's text sent to the open conversation.
    void ChatRefresh();
    void ChatSend();

protected:
    void Draw() override;

private:
    // The Activity log's title, clearing button, connection notice, view
    // switch and caption, above its list.
    void DrawActivityHeader(const RectF& content);
    LRESULT WindowMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void OnChatStream(StreamMsg* msg);
    // The toast for the group's newest message, which takes the user to it.
    void ShowChatToast(const ChatGroupItem& group);
    void RunDeferred();
    // The configuration of a "get_config" reply into the copy; false with
    // the reader's message when it does not read.
    bool TakeConfig(const Reply& reply, std::wstring& error);
    void OnApplyReply(const Reply& reply, const Config& sent, const std::wstring& successText,
                      const std::function<void(bool)>& done);
    // Frees the pipe clients' records still queued for the window, which
    // would never be handled once it is gone.
    void DropQueuedRecords();
    // The main window is shown, not minimised and in front.
    bool MainInFront() const;
    void Repaint();

    // When the tick last repainted for the relative times on the pages.
    uint64_t periodicRepaintTick_ = 0;
    // Inboxes whose records wait for the stream timer.
    std::vector<std::shared_ptr<StreamInbox>> owedInboxes_;
    // The stream records taken since this tick, for telling a burst.
    uint64_t recordsSinceTick_ = 0;
    size_t recordsSince_ = 0;
    // When the tick last asked for the configuration because permissions ran out.
    uint64_t expiredFetchTick_ = 0;
};

// The registry key of the user interface's settings under HKEY_CURRENT_USER.
constexpr const wchar_t* kSettingsKey = L"Software\\Brackmoor";
