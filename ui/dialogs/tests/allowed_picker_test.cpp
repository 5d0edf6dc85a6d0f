// The picker of recorded applications against a stand-in service that keeps
// what it accepts: it opens with the stored list ticked whatever its letter
// case, Save is inert for 400 ms and never stores an empty list, the stored
// list is spelled as the configuration spells its entries, and the keyboard
// moves over the rows without wrapping.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/windows/sim_windows.h"
#include "shared/config.h"
#include "ui/app/tests/support/keeping_service.h"
#include "ui/foundation/lang.h"

namespace {

constexpr int64_t kMinute = 600000000;
const uint64_t kDialog = Ui::Id("dlg.allowedpicker");
const uint64_t kSave = CombineId(kDialog, 2);
const uint64_t kSearch = CombineId(kDialog, 1);

uint64_t RowId(std::wstring path) {
    std::transform(path.begin(), path.end(), path.begin(), ::towlower);
    return CombineId(kDialog, Fnv1aUtf16(path) + 10000);
}

int64_t NowFt() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

AppEntry Entry(const wchar_t* path, bool allow = true) {
    AppEntry e;
    e.path = path;
    e.action = allow;
    return e;
}

class AllowedPickerTest : public KeepingTest {
protected:
    void Open(const Config& start) {
        PutDword(L"SetupDone", 1);
        StartKeeping(start);
        app_->OpenAllowedPicker();
        ASSERT_NE(app_->dialog, nullptr);
        Pump();
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        Pump();
    }
    void Key(UINT vk) {
        winsim::SendKeyPress(app_->hwnd, vk);
        Pump();
    }
    void Space(uint64_t id) {
        app_->ui.SetFocus(id, true);
        Key(VK_SPACE);
    }
    bool UntilSent(size_t count) {
        return Until([&] { return service_->Count("set_config") >= count; }, 20) && Settle();
    }
    static Config Start() {
        AppEntry ended = Entry(L"C:\\Apps\\ended.exe");
        ended.added = NowFt() - 60 * kMinute;
        ended.expires = NowFt() - kMinute;
        Config c;
        c.log_allowed = true;
        c.apps = {Entry(L"C:\\Apps\\alpha.exe"), Entry(L"C:\\Apps\\Beta.exe"), Entry(L"C:\\Apps\\blocked.exe", false),
                  ended};
        c.log_allowed_apps = {L"c:\\apps\\beta.exe", L"C:\\Gone\\old.exe", L"C:\\APPS\\ENDED.EXE"};
        return c;
    }
};

TEST_F(AllowedPickerTest, SavesTheTickedEntriesAsTheConfigurationSpellsThem) {
    Open(Start());
    Space(RowId(L"C:\\Apps\\alpha.exe"));
    // Inert for 400 ms.
    Space(kSave);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
    Advance(400);
    Space(kSave);
    ASSERT_TRUE(UntilSent(1));
    // The stale path is dropped; the ended permission was not offered but
    // stays ticked; the order and spelling are the configuration's.
    EXPECT_EQ(Kept().log_allowed_apps,
              (std::vector<std::wstring>{L"C:\\Apps\\alpha.exe", L"C:\\Apps\\Beta.exe", L"C:\\Apps\\ended.exe"}));
    EXPECT_EQ(app_->dialog, nullptr);
    EXPECT_EQ(app_->view.bannerTitle,
              TranslatePlural(3, L"%d application is recorded.", L"%d applications are recorded."));
}

TEST_F(AllowedPickerTest, NeverStoresAnEmptyList) {
    Config start = Start();
    start.log_allowed_apps.clear();  // all recorded: nothing ticked
    Open(start);
    Advance(400);
    Space(kSave);
    Space(RowId(L"C:\\Apps\\Beta.exe"));
    Space(RowId(L"C:\\Apps\\Beta.exe"));
    Space(kSave);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
    EXPECT_NE(app_->dialog, nullptr);
    // Blocked entries are not offered.
    Space(RowId(L"C:\\Apps\\blocked.exe"));
    Space(kSave);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 0u);
}

TEST_F(AllowedPickerTest, AFailedSaveKeepsItOpenWithTheReason) {
    Open(Start());
    Advance(400);
    Refuse(true);
    Space(kSave);
    ASSERT_TRUE(UntilSent(1));
    ASSERT_NE(app_->dialog, nullptr);
    // Enter is no Save; Escape closes.
    app_->ui.SetFocus(kSave, true);
    Key(VK_RETURN);
    Settle();
    EXPECT_EQ(service_->Count("set_config"), 1u);
    Key(VK_ESCAPE);
    EXPECT_EQ(app_->dialog, nullptr);
}

TEST_F(AllowedPickerTest, ArrowsMoveOverTheShownRowsWithoutWrapping) {
    Open(Start());
    // Shown by name: alpha, Beta (ended and blocked are not offered).
    app_->ui.SetFocus(kSearch, false);
    Key(VK_UP);
    EXPECT_EQ(app_->ui.focusId, RowId(L"C:\\Apps\\Beta.exe"));
    Key(VK_DOWN);
    EXPECT_EQ(app_->ui.focusId, RowId(L"C:\\Apps\\Beta.exe"));
    Key(VK_UP);
    Key(VK_UP);
    EXPECT_EQ(app_->ui.focusId, RowId(L"C:\\Apps\\alpha.exe"));
}

TEST_F(AllowedPickerTest, OpensOnlyWithAConfigurationAndNoOtherDialog) {
    PutDword(L"SetupDone", 1);
    StartKeeping(Start());
    app_->OpenRuleEditor(-1);
    const Dialog* editor = app_->dialog.get();
    app_->OpenAllowedPicker();
    EXPECT_EQ(app_->dialog.get(), editor);
    EXPECT_EQ(app_->view.bannerTitle, Translate(L"Close the open dialog first."));
    app_->dialog.reset();
    app_->view.haveConfig = false;
    app_->OpenAllowedPicker();
    EXPECT_EQ(app_->dialog, nullptr);
}

}  // namespace
