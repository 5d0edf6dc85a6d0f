// The helpers every dialog shares: the check of a path the user typed, the
// version-folder wildcard, the translation of the parsers' errors, the two
// predicates and the card and field geometry.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/windows/sim_windows.h"
#include "shared/netparse.h"
#include "shared/paths.h"
#include "ui/app/tests/support/app_harness.h"
#include "ui/dialogs/dialog_kit.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/render.h"

namespace {

class DialogKit : public AppTest {};

std::wstring Env(const wchar_t* name) {
    wchar_t buffer[2048];
    DWORD n = GetEnvironmentVariableW(name, buffer, 2048);
    return n && n < 2048 ? std::wstring(buffer, n) : std::wstring();
}

const wchar_t* const kFullPath = L"Use a full path, e.g. C:\\Program Files\\App\\app.exe";
const wchar_t* const kCharacters = L"The path contains characters that are not allowed.";
const wchar_t* const kFolder = L"The path must point to a file, not a folder.";
const wchar_t* const kEmpty = L"Enter the path of the application.";
const wchar_t* const kUnpaired = L"Unpaired % in the path.";

struct PathCase {
    const char* name;
    std::wstring typed;
    bool ok;
    std::wstring expected;  // the stored path, or the message
};

void Check(const PathCase& c) {
    SCOPED_TRACE(c.name);
    std::wstring out = L"untouched", message;
    bool ok = ValidateAppPath(c.typed, out, message);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
        EXPECT_EQ(out, c.expected);
    } else {
        EXPECT_EQ(message, c.expected);
        EXPECT_EQ(out, L"untouched") << "a rejected path leaves the output as it was";
    }
}

TEST_F(DialogKit, TypedPathsAreStoredOrRejectedWithTheirReason) {
    PutFile(L"C:\\Tools\\Probe.exe", "x");
    PutFile(L"C:\\Program Files\\App\\App.exe", "x");
    const std::wstring local = Env(L"LOCALAPPDATA");
    ASSERT_FALSE(local.empty());
    const PathCase cases[] = {
        {"quoted with blanks around", L"  \"C:\\Tools\\x.exe\"  ", true, L"C:\\Tools\\x.exe"},
        {"blanks inside the quotes", L"\" C:\\Tools\\x.exe \"", true, L"C:\\Tools\\x.exe"},
        {"a quote at one end only", L"\"C:\\Tools\\x.exe", false, kFullPath},
        {"system", L"system", true, L"System"},
        {"SYSTEM in blanks", L"\tSYSTEM \r\n", true, L"System"},
        {"quoted System", L"\"sYsTeM\"", true, L"System"},
        {"nothing", L"", false, kEmpty},
        {"blanks", L" \t\r\n", false, kEmpty},
        {"empty quotes", L"\"\"", false, kEmpty},
        {"a machine-wide variable is kept", L"%ProgramFiles%\\App\\app.exe", true, L"%ProgramFiles%\\App\\app.exe"},
        {"kept as typed, in lower case", L"%programfiles%\\App\\app.exe", true, L"%programfiles%\\App\\app.exe"},
        {"the last of the kept", L"%PUBLIC%\\Tools\\x.exe", true, L"%PUBLIC%\\Tools\\x.exe"},
        {"two kept ones expand to a colon", L"%SystemRoot%\\%windir%\\x.exe", false, kCharacters},
        {"a user's variable is expanded", L"%LOCALAPPDATA%\\App\\app.exe", true, local + L"\\App\\app.exe"},
        {"kept and expanded together", L"%SystemDrive%\\Users\\%USERNAME%\\a.exe", true,
         L"%SystemDrive%\\Users\\" + Env(L"USERNAME") + L"\\a.exe"},
        {"an unknown variable", L"%NOSUCHVAR%\\a.exe", false, L"Unknown variable %NOSUCHVAR%."},
        {"two percent signs in a row", L"C:\\%%\\a.exe", false, L"Unknown variable %%."},
        {"a single percent sign", L"C:\\100%\\a.exe", false, kUnpaired},
        {"a percent sign at the end", L"C:\\a.exe%", false, kUnpaired},
        {"only a percent sign", L"%", false, kUnpaired},
        {"a wildcard folder", L"C:\\Program Files\\App\\*\\app.exe", true, L"C:\\Program Files\\App\\*\\app.exe"},
        {"a wildcard is not resolved", L"c:\\tools\\prob?.exe", true, L"c:\\tools\\prob?.exe"},
        {"a folder", L"C:\\Apps\\", false, kFolder},
        {"a drive", L"C:\\", false, kFolder},
        {"a colon in the name", L"C:\\a:b.exe", false, kCharacters},
        {"a stream", L"C:\\Tools\\Probe.exe:alt", false, kCharacters},
        {"a bar", L"C:\\a|b.exe", false, kCharacters},
        {"angle brackets", L"C:\\<a>.exe", false, kCharacters},
        {"a quote inside", L"C:\\a\"b.exe", false, kCharacters},
        {"a long path prefix", L"\\\\?\\C:\\x.exe", false, kFullPath},
        {"a long UNC prefix", L"\\\\?\\UNC\\server\\share\\x.exe", false, kFullPath},
        {"a device path", L"\\\\.\\pipe\\x", false, kFullPath},
        {"a device path to a drive", L"\\\\.\\C:\\x.exe", false, kFullPath},
        {"relative", L"relative\\x.exe", false, kFullPath},
        {"relative to the drive", L"C:x.exe", false, kFullPath},
        {"rooted without a drive", L"\\Tools\\x.exe", false, kFullPath},
        {"a drive letter alone", L"C:", false, kFullPath},
        {"not a letter before the colon", L"1:\\x.exe", false, kFullPath},
        {"a network path", L"\\\\server\\share\\x.exe", true, L"\\\\server\\share\\x.exe"},
        {"a colon in a network path", L"\\\\server\\share:x\\a.exe", false, kCharacters},
        {"an existing file takes its real case", L"c:\\TOOLS\\probe.EXE", true, L"C:\\Tools\\Probe.exe"},
        {"a kept variable is not resolved", L"%ProgramFiles%\\APP\\app.exe", true, L"%ProgramFiles%\\APP\\app.exe"},
    };
    for (const auto& c : cases) Check(c);
}

// What the user can type or paste into a field: long texts, control
// characters and NUL, which would cut the text short for the system.
TEST_F(DialogKit, HostilePathsGetAMessageAndNeverACrash) {
    SetEnvironmentVariableW(L"BM_LONG_2047", (L"C:\\" + std::wstring(2040, L'a') + L".exe").c_str());
    SetEnvironmentVariableW(L"BM_LONG_2048", (L"C:\\" + std::wstring(2041, L'a') + L".exe").c_str());
    SetEnvironmentVariableW(L"BM_PIPE", L"C:\\a|b.exe");
    const std::wstring nul(1, L'\0');
    const PathCase cases[] = {
        {"1,024 characters", L"C:\\" + std::wstring(1017, L'a') + L".exe", true,
         L"C:\\" + std::wstring(1017, L'a') + L".exe"},
        {"1,024 percent signs", std::wstring(1024, L'%'), false, L"Unknown variable %%."},
        {"1,023 percent signs", std::wstring(1023, L'%'), false, L"Unknown variable %%."},
        {"1,024 backslashes", std::wstring(1024, L'\\'), false, kFolder},
        {"1,024 dots", std::wstring(1024, L'.'), false, kFullPath},
        {"a variable name of 1,020 characters", L"%" + std::wstring(1020, L'Z') + L"%\\a.exe", false,
         L"Unknown variable %" + std::wstring(1020, L'Z') + L"%."},
        {"a value of 2,047 characters", L"%BM_LONG_2047%", true, L"C:\\" + std::wstring(2040, L'a') + L".exe"},
        {"a value of 2,048 characters", L"%BM_LONG_2048%", false, L"Unknown variable %BM_LONG_2048%."},
        {"a value with a bar", L"%BM_PIPE%", false, kCharacters},
        {"NUL inside", L"C:\\Tools\\Probe.exe" + nul + L"evil", false, kCharacters},
        {"NUL after a kept variable", L"%ProgramFiles%\\a" + nul + L".exe", false, kCharacters},
        {"NUL in a variable name", L"%Path" + nul + L"%\\a.exe", false, L"Unknown variable %Path\uFFFD%."},
        {"NUL alone", nul, false, kFullPath},
        {"a tab inside", L"C:\\Tools\\x\t.exe", false, kCharacters},
        {"escape", L"C:\\a\x1b.exe", false, kCharacters},
        {"a line break inside", L"C:\\a\nb.exe", false, kCharacters},
        {"bell in a relative path", L"a\x07.exe", false, kFullPath},
    };
    for (const auto& c : cases) Check(c);
}

TEST_F(DialogKit, VersionFoldersAndTheirPrefix) {
    struct Case {
        const wchar_t* name;
        bool version;
        const wchar_t* prefix;
    };
    const Case cases[] = {
        {L"App-1.2.3", true, L"App-"},
        {L"app1.2", true, L"app"},
        {L"App 2.0", true, L"App "},
        {L"App_3.1", true, L"App_"},
        {L"v2.0", true, L"v"},
        {L"10.0.19041.1", true, L""},
        {L"1.2", true, L""},
        {L"App-12", false, nullptr},
        {L"App-1.", false, nullptr},
        {L"App-1..2", false, nullptr},
        {L"App-.1", false, nullptr},
        {L"App--1.2", false, nullptr},
        {L"App-1.2a", false, nullptr},
        {L"App-", false, nullptr},
        {L"App", false, nullptr},
        {L"", false, nullptr},
        {L".1.2", false, nullptr},
        {L"Ab\u00E9-1.2", false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.name, c.name + wcslen(c.name)));
        std::wstring prefix = L"untouched";
        EXPECT_EQ(SplitVersionFolder(c.name, prefix), c.version);
        EXPECT_EQ(prefix, c.version ? c.prefix : L"untouched");
    }
}

TEST_F(DialogKit, WildcardSuggestionsReplaceEveryVersionFolderBetweenDriveAndFile) {
    struct Case {
        const wchar_t* path;
        const wchar_t* suggestion;  // null: none
    };
    const Case cases[] = {
        {L"C:\\Program Files\\App-1.2.3\\app.exe", L"C:\\Program Files\\App-*\\app.exe"},
        {L"C:\\App-1.2\\Sub-2.0\\app.exe", L"C:\\App-*\\Sub-*\\app.exe"},
        {L"C:\\ProgramData\\Vendor\\10.0.19041.1\\x.exe", L"C:\\ProgramData\\Vendor\\*\\x.exe"},
        {L"\\\\server\\share\\App 2.0\\x.exe", L"\\\\server\\share\\App *\\x.exe"},
        {L"C:\\app.exe", nullptr},
        {L"C:\\Tools\\1.2.3", nullptr},
        {L"1.2\\Tools\\x.exe", nullptr},
        {L"C:\\Tools\\App\\x.exe", nullptr},
        {L"C:\\\\App-1.2\\\\x.exe", L"C:\\\\App-*\\\\x.exe"},
        {L"", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::string(c.path, c.path + wcslen(c.path)));
        std::wstring out = L"untouched";
        EXPECT_EQ(SuggestWildcardPath(c.path, out), c.suggestion != nullptr);
        EXPECT_EQ(out, c.suggestion ? c.suggestion : L"untouched");
    }
}

// The parsers' own messages, in English and in a translated language.
TEST_F(DialogKit, ParserErrorsGetTheirPrefixTranslated) {
    std::vector<AddressEntry> addresses;
    std::vector<PortRange> ports;
    std::wstring range, cidr, address, port;
    ASSERT_FALSE(ParseAddressList(L"10.0.0.9-10.0.0.1", addresses, &range));
    ASSERT_FALSE(ParseAddressList(L"10.0.0.0/33", addresses, &cidr));
    ASSERT_FALSE(ParseAddressList(L"10.0.0.300", addresses, &address));
    ASSERT_FALSE(ParsePortList(L"70000", ports, &port));
    struct Case {
        std::wstring message;
        const wchar_t* prefix;  // null: returned unchanged
        const wchar_t* rest;
    };
    const Case cases[] = {
        {range, L"invalid IPv4 range: ", L"10.0.0.9-10.0.0.1"},
        {cidr, L"invalid network (CIDR): ", L"10.0.0.0/33"},
        {address, L"invalid IP address: ", L"10.0.0.300"},
        {port, L"invalid port or port range: ", L"70000"},
        {L"invalid port or port range: ", L"invalid port or port range: ", L""},
        {L"Invalid port or port range: 70000", nullptr, nullptr},
        {L"invalid port or port range:70000", nullptr, nullptr},
        {L"the service rejected it", nullptr, nullptr},
        {L"", nullptr, nullptr},
    };
    for (const char* code : {"en", "de", "ja"}) {
        InitLanguage(std::wstring(code, code + strlen(code)).c_str());
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << code << " " << std::string(c.message.begin(), c.message.end()));
            std::wstring translated = TranslateLibraryError(c.message);
            if (!c.prefix) {
                EXPECT_EQ(translated, c.message);
                continue;
            }
            EXPECT_EQ(translated, std::wstring(Translate(c.prefix)) + c.rest);
            if (std::string(code) != "en") EXPECT_NE(translated, c.message) << "the table has the prefix";
        }
    }
    InitLanguage(L"en");
}

TEST_F(DialogKit, ServicesThatCanBeFiltered) {
    struct Case {
        const char* name;
        const wchar_t* path;
        const wchar_t* sid;
        DWORD sidType;
        bool can;
    };
    const Case cases[] = {
        {"everything", L"C:\\Windows\\System32\\svchost.exe", L"S-1-5-80-1", SERVICE_SID_TYPE_UNRESTRICTED, true},
        {"a restricted SID", L"C:\\Windows\\System32\\svchost.exe", L"S-1-5-80-1", SERVICE_SID_TYPE_RESTRICTED, true},
        {"no program", L"", L"S-1-5-80-1", SERVICE_SID_TYPE_UNRESTRICTED, false},
        {"no SID", L"C:\\x.exe", L"", SERVICE_SID_TYPE_UNRESTRICTED, false},
        {"no SID type", L"C:\\x.exe", L"S-1-5-80-1", SERVICE_SID_TYPE_NONE, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceInfo info;
        info.name = L"Test";
        info.programPath = c.path;
        info.sid = c.sid;
        info.sidType = c.sidType;
        EXPECT_EQ(CanFilterService(info), c.can);
    }
}

TEST_F(DialogKit, RectanglesHoldTheirLeftAndTopEdgesOnly) {
    const RectF r{10, 20, 30, 40};
    struct Case {
        float x, y;
        bool inside;
    };
    const Case cases[] = {{10, 20, true},    {39.99f, 59.99f, true}, {40, 30, false}, {20, 60, false},
                          {9.99f, 30, false}, {20, 19.99f, false},   {25, 40, true}};
    for (const auto& c : cases) EXPECT_EQ(RectContains(r, c.x, c.y), c.inside) << c.x << "," << c.y;
    EXPECT_FALSE(RectContains(RectF{10, 10, 0, 0}, 10, 10)) << "an empty rectangle holds nothing";
}

// The frame in a widget context of a given size, in the layout pass.
class CardGeometry : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        palette_ = BuildPalette(false);
        ui_.palette = &palette_;
        ui_.layoutPass = true;
        ui_.now = 100000;
    }
    Palette palette_;
    Ui ui_;
};

TEST_F(CardGeometry, TheCardKeeps24PixelsToEveryEdgeAndIsCentred) {
    struct Case {
        float windowW, windowH, width, content;
        RectF card;
    };
    const Case cases[] = {
        {400, 300, 500, 400, {24, 24, 352, 252}},
        {1180, 760, 500, 104, {340, 288, 500, 184}},
        {1181, 761, 500, 105, {340, 288, 500, 185}},
        {1180, 760, 520, 2000, {330, 24, 520, 712}},
        {900, 600, 520, 440, {190, 40, 520, 520}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.windowW << "x" << c.windowH);
        ui_.width = c.windowW;
        ui_.height = c.windowH;
        DialogCard d = BeginDialogCard(ui_, Ui::Id("dlg.test"), c.width, c.content);
        EXPECT_FLOAT_EQ(d.card.x, c.card.x);
        EXPECT_FLOAT_EQ(d.card.y, c.card.y);
        EXPECT_FLOAT_EQ(d.card.w, c.card.w);
        EXPECT_FLOAT_EQ(d.card.h, c.card.h);
        EXPECT_FLOAT_EQ(d.body.y, c.card.y);
        EXPECT_FLOAT_EQ(d.body.h, c.card.h - 80);
        EXPECT_FLOAT_EQ(d.footer.y, c.card.y + c.card.h - 80);
        EXPECT_FLOAT_EQ(d.footer.h, 80);
        EXPECT_FLOAT_EQ(d.footer.x, c.card.x);
        EXPECT_FLOAT_EQ(d.footer.w, c.card.w);
    }
}

// Seeded at 0, the card starts 12 px low and rises with a cubic ease-out.
TEST_F(CardGeometry, ASeededCardSlidesUpTwelvePixelsIn150Ms) {
    ui_.width = 1180;
    ui_.height = 760;
    const uint64_t id = Ui::Id("dlg.test");
    ui_.anims[CombineId(id, 500)] = Anim{0, 0, 1, ui_.now, 150};
    struct Step {
        uint64_t at;
        float y;
    };
    const Step steps[] = {{0, 300}, {75, 289}, {150, 288}, {1000, 288}};
    for (const auto& s : steps) {
        ui_.now = 100000 + s.at;
        EXPECT_FLOAT_EQ(BeginDialogCard(ui_, id, 500, 104).card.y, s.y) << s.at << " ms";
    }
    // Without the seed a card stands still from its first frame.
    EXPECT_FLOAT_EQ(BeginDialogCard(ui_, Ui::Id("dlg.other"), 500, 104).card.y, 288);
}

TEST_F(CardGeometry, AFieldTakes78PixelsOrMoreForItsLineBelow) {
    const std::wstring help =
        L"Wildcards * and ? are allowed in folder and file names, for example C:\\Program Files\\App-*\\app.exe, "
        L"and the machine-wide variables such as %ProgramFiles% stay as they are written.";
    const std::wstring message = L"Unpaired % in the path.";
    const float width = 452;
    const float helpHeight = MeasureTextHeight(help, 400, 12, width);
    const float messageHeight = MeasureTextHeight(message, 400, 12, width - 18);
    ASSERT_GT(helpHeight, messageHeight) << "the help wraps, the message does not";
    struct Case {
        const char* name;
        std::wstring help, message;
        float height;
    };
    const Case cases[] = {
        {"neither", L"", L"", 78},
        {"help", help, L"", helpHeight + 80},
        {"a message", L"", message, messageHeight + 80},
        {"both: only the message", help, message, messageHeight + 80},
    };
    ui_.width = 1180;
    ui_.height = 760;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring text = L"C:\\Tools\\x.exe";
        float h = DrawTextField(ui_, Ui::Id("field"), L"Path", text, L"", c.help, c.message, true, 24, 24, width, 0);
        EXPECT_FLOAT_EQ(h, c.height);
        EXPECT_EQ(text, L"C:\\Tools\\x.exe");
    }
}

}  // namespace

namespace {

// A path field as a dialog has it: the text the user typed or pasted is
// checked at every frame and its reason shown below the box.
class PathFieldDialog : public Dialog {
public:
    void Draw(App&, Ui& ui) override {
        const uint64_t id = Ui::Id("dlg.pathfield");
        DialogCard card = BeginDialogCard(ui, id, 520, 200);
        box = RectF{card.card.x + 24, card.body.y + 24 + 26, 472, 34};
        height = DrawTextField(ui, CombineId(id, 1), L"Application", text, L"", L"", message, true, box.x,
                               card.body.y + 24, 472, 0);
        stored.clear();
        message.clear();
        if (!text.empty()) ValidateAppPath(text, stored, message);
    }
    std::wstring text, stored, message;
    RectF box;
    float height = 0;
};

class PathField : public AppTest {
protected:
    // Behaviour only: the frames run whole but fill no pixels.
    void SetUp() override {
        AppTest::SetUp();
        winsim::SetPixelsDrawn(false);
        ASSERT_TRUE(Start());
    }
    void TearDown() override {
        winsim::SetPixelsDrawn(true);
        AppTest::TearDown();
    }
};

// Pasted and typed as a user does: the field keeps 1,024 characters, a
// pasted tab or line break becomes a blank, the clipboard's text ends at a
// NUL, and what remains gets its reason under the box.
TEST_F(PathField, PastedAndTypedTextsAreCutCheckedAndAnswered) {
    const std::wstring nul(1, L'\0');
    struct Case {
        const char* name;
        std::wstring pasted, typed;
        size_t length;
        const wchar_t* message;  // empty: accepted
    };
    const Case cases[] = {
        {"2,000 characters pasted", L"C:\\" + std::wstring(1993, L'a') + L".exe", L"", 1024, L""},
        {"typed on after 1,020", L"C:\\" + std::wstring(1017, L'b'), L"cccccccc", 1024, L""},
        {"escape pasted", L"C:\\a\x1b.exe", L"", 9, L"The path contains characters that are not allowed."},
        {"a tab pasted", L"C:\\a\tb.exe", L"", 10, L""},
        {"a line break pasted", L"C:\\Tools\\\r\nx.exe", L"", 16, L""},
        {"NUL ends the clipboard's text", L"C:\\Tools\\x.exe" + nul + L"evil", L"", 14, L""},
        {"a relative path typed", L"", L"relative\\x.exe", 14, L"Use a full path, e.g. C:\\Program Files\\App\\app.exe"},
        {"a long path prefix pasted", L"\\\\?\\C:\\x.exe", L"", 12,
         L"Use a full path, e.g. C:\\Program Files\\App\\app.exe"},
        {"a device path typed", L"", L"\\\\.\\pipe\\x", 10, L"Use a full path, e.g. C:\\Program Files\\App\\app.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<PathFieldDialog>();
        PathFieldDialog* dialog = owned.get();
        app_->OpenDialog(std::move(owned));
        Pump();
        Advance(300);
        winsim::SendClick(app_->hwnd, static_cast<int>(dialog->box.CenterX()),
                          static_cast<int>(dialog->box.CenterY()));
        Pump();
        if (!c.pasted.empty()) {
            winsim::SetClipboardText(c.pasted);
            winsim::SendKeyPress(app_->hwnd, 'V', true);
            Pump();
        }
        if (!c.typed.empty()) {
            winsim::SendText(app_->hwnd, c.typed);
            Pump();
        }
        EXPECT_EQ(dialog->text.size(), c.length);
        InvalidateRect(app_->hwnd, nullptr, FALSE);
        Pump();
        EXPECT_EQ(dialog->message, c.message);
        if (*c.message)
            EXPECT_FLOAT_EQ(dialog->height, MeasureTextHeight(c.message, 400, 12, 472 - 18) + 80)
                << "the reason is shown under the box";
        else
            EXPECT_FLOAT_EQ(dialog->height, 78);
        app_->dialog.reset();
    }
}

}  // namespace
