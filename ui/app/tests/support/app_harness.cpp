#include "ui/app/tests/support/app_harness.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>
#include <cstdlib>
#include <thread>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/base/sim_libraries.h"
#include "platform/graphics/sim_graphics.h"
#include "platform/machine/sim_clock.h"
#include "platform/registry/sim_registry.h"
#include "platform/taskschd/sim_tasks.h"
#include "platform/tray/sim_tray.h"
#include "platform/windows/sim_windows.h"
#include "shared/text.h"
#include "ui/app/logon_task.h"
#include "ui/app/splash.h"
#include "ui/foundation/lang.h"
#include "ui/foundation/drawing_record.h"
#include "ui/foundation/translation_record.h"
#include "ui/app/tests/support/texts_asked.h"
#include "ui/foundation/render.h"

namespace {
const std::wstring kKey = L"HKCU\\Software\\Brackmoor";

// What the tool's stand-in answers about the program's task, read from the
// machine it reads.
int32_t TaskOnTheMachine() {
    winsim::tasks::Task task;
    return winsim::tasks::Find(L"Brackmoor", task) ? 1 : 0;
}

// Every text the test made the program ask for, checked when it ends.
std::vector<RecordedTranslationKey> asked;

// One icon as the program's own icon format draws it, 32 x 32 pixels.
std::vector<uint8_t> GlyphPixels(uint32_t codePoint) {
    std::vector<uint8_t> pixels;
    IDWriteTextFormat* format = GetTextFormat(400, true, false, 20);
    IWICBitmap* bitmap = nullptr;
    ID2D1RenderTarget* target = nullptr;
    ID2D1SolidColorBrush* brush = nullptr;
    if (format && WicFactory && D2DFactory &&
        SUCCEEDED(WicFactory->CreateBitmap(32, 32, GUID_WICPixelFormat32bppPBGRA, WICBitmapCacheOnLoad, &bitmap))) {
        D2D1_RENDER_TARGET_PROPERTIES props = D2D1::RenderTargetProperties(
            D2D1_RENDER_TARGET_TYPE_DEFAULT,
            D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_PREMULTIPLIED), 96.f, 96.f);
        D2D1_COLOR_F black{0, 0, 0, 1};
        if (SUCCEEDED(D2DFactory->CreateWicBitmapRenderTarget(bitmap, &props, &target)) &&
            SUCCEEDED(target->CreateSolidColorBrush(&black, nullptr, &brush))) {
            format->SetTextAlignment(DWRITE_TEXT_ALIGNMENT_CENTER);
            format->SetParagraphAlignment(DWRITE_PARAGRAPH_ALIGNMENT_CENTER);
            const wchar_t text[1] = {static_cast<wchar_t>(codePoint)};
            D2D1_RECT_F box{0, 0, 32, 32};
            D2D1_COLOR_F clear{0, 0, 0, 0};
            target->BeginDraw();
            target->Clear(&clear);
            target->DrawText(text, 1, format, &box, brush, D2D1_DRAW_TEXT_OPTIONS_NONE, DWRITE_MEASURING_MODE_NATURAL);
            if (SUCCEEDED(target->EndDraw())) {
                pixels.assign(32 * 32 * 4, 0);
                if (FAILED(bitmap->CopyPixels(nullptr, 32 * 4, static_cast<UINT>(pixels.size()), pixels.data())))
                    pixels.clear();
            }
        }
    }
    if (brush) brush->Release();
    if (target) target->Release();
    if (bitmap) bitmap->Release();
    return pixels;
}

// Every icon the tests of this program drew so far, by code point.
std::map<uint32_t, std::vector<uint8_t>>& GlyphsDrawn() {
    static std::map<uint32_t, std::vector<uint8_t>> glyphs;
    return glyphs;
}

// The icons the test made the program draw: each is one the icon font
// draws as an icon of its own, never the same picture as another code
// point's (two rows meaning different things never share an icon because
// the stand-in draws their code points alike).
void CheckGlyphs() {
    // Tests of actions switch the pixels off; the icons are compared by them.
    winsim::SetPixelsDrawn(true);
    const std::vector<uint32_t> mapped = winsim::MappedIconCodePoints();
    for (uint32_t code : TakeRecordedGlyphs()) {
        if (GlyphsDrawn().count(code)) continue;
        EXPECT_TRUE(std::binary_search(mapped.begin(), mapped.end(), code))
            << "the icon U+" << std::hex << code << " has no drawing of its own";
        std::vector<uint8_t> pixels = GlyphPixels(code);
        EXPECT_FALSE(pixels.empty()) << "the icon U+" << std::hex << code << " cannot be drawn";
        for (const auto& [other, drawn] : GlyphsDrawn())
            EXPECT_TRUE(drawn != pixels) << "the icons U+" << std::hex << other << " and U+" << code
                                     << " are drawn alike";
        GlyphsDrawn().emplace(code, std::move(pixels));
    }
}

// The faces the test made the program ask for: every weight a real face of
// one family, none thickened from a lighter one.
void CheckFaces() {
    const winsim::ResolvedFace regular = winsim::FaceFor(L"Segoe UI", 400);
    for (const RecordedFace& wanted : TakeRecordedFaces()) {
        const winsim::ResolvedFace face = winsim::FaceFor(wanted.family, wanted.weight);
        EXPECT_EQ(face.family, regular.family) << ToUtf8(wanted.family) << " at " << wanted.weight << ": " << face.file;
        EXPECT_EQ(face.weight, static_cast<int>(wanted.weight)) << ToUtf8(wanted.family) << ": " << face.file;
        EXPECT_FALSE(face.synthesized) << ToUtf8(wanted.family) << " at " << wanted.weight << ": " << face.file;
    }
}
}  // namespace

LPARAM OneRecord(StreamMsg* msg) {
    auto inbox = std::make_shared<StreamInbox>();
    inbox->Put(std::unique_ptr<StreamMsg>(msg));
    return InboxParam(inbox);
}

std::set<std::wstring> TextsAsked() {
    std::set<std::wstring> keys;
    for (auto& k : TakeRecordedTranslationKeys()) {
        keys.insert(k.key);
        asked.push_back(std::move(k));
    }
    return keys;
}

void AppTest::SetUp() {
    MachineTest::SetUp();
    setenv("WINSIM_DISPLAY", "headless", 1);
    admin_ = winsim::AdminIdentity();
    winsim::SetIdentityForTesting(&admin_);
    winsim::FreezeClock(true);
    static bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    ASSERT_TRUE(com);
    InitLanguage(L"en");
    ASSERT_TRUE(InitGraphics());
    winsim::ClearTrayCalls();
    winsim::ClearUxthemeCalls();
    SetSplashShownForTesting(false);
    SetAutostartQueryForTesting(toolAtStart_ ? nullptr : &TaskOnTheMachine);
    // Every text the test makes the program show must be in all 20 tables:
    // a text handed over through a variable escapes the check of the sources.
    RecordTranslationKeys(true);
    TakeRecordedTranslationKeys();
    asked.clear();
    RecordDrawing(true);
    TakeRecordedGlyphs();
    TakeRecordedFaces();
}

void AppTest::TearDown() {
    app_.reset();
    Pump();
    RecordTranslationKeys(false);
    TextsAsked();
    std::vector<std::wstring> missing = UntranslatedKeys(asked);
    asked.clear();
    std::string list;
    for (const auto& key : missing) list += "\n  untranslated: \"" + ToUtf8(key) + "\"";
    EXPECT_TRUE(missing.empty()) << "texts shown without a translation in every language:" << list;
    RecordDrawing(false);
    CheckGlyphs();
    CheckFaces();
    ShutdownGraphics();
    SetSplashShownForTesting(true);
    SetAutostartQueryForTesting(nullptr);
    winsim::FreezeClock(false);
    winsim::SetIdentityForTesting(nullptr);
    MachineTest::TearDown();
}

bool AppTest::Start(const Options& options) {
    app_ = std::make_unique<App>();
    // Not a state the answer can bring.
    app_->view.autostartState = -2;
    bool ok = app_->Init(GetModuleHandleW(nullptr), options);
    Pump();
    // The logon task's state, asked at every start, is in before the test
    // goes on: its answer, arriving later, would repaint in the middle of it.
    for (int i = 0; ok && app_->view.autostartState == -2 && i < 6000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        Pump();
    }
    return ok;
}

void AppTest::Pump() { winsim::PumpMessages(); }

void AppTest::Advance(uint64_t milliseconds) {
    while (milliseconds) {
        uint64_t step = milliseconds < 500 ? milliseconds : 500;
        winsim::AdvanceClock(step);
        milliseconds -= step;
        Pump();
    }
}

LRESULT AppTest::Send(UINT message, WPARAM wParam, LPARAM lParam) {
    return SendMessageW(app_->hwnd, message, wParam, lParam);
}

bool AppTest::RepaintPending() {
    MSG msg;
    return PeekMessageW(&msg, app_->hwnd, WM_PAINT, WM_PAINT, PM_NOREMOVE) != FALSE;
}

void AppTest::ClearRepaint() { ValidateRect(app_->hwnd, nullptr); }

void AppTest::Screenshot(const std::string& name) {
    InvalidateRect(app_->hwnd, nullptr, FALSE);
    UpdateWindow(app_->hwnd);
    const char* env = getenv("BM_SCREENSHOTS");
    std::string dir = env && *env ? env : "screenshots";
    mkdir(dir.c_str(), 0755);
    // Kept from shot to shot: a new picture of the window would fault in
    // every page of its megabytes again.
    static winsim::WindowImage image;
    ASSERT_TRUE(winsim::GetWindowImage(app_->hwnd, image));
    ASSERT_TRUE(winsim::WritePng(image, dir + "/" + name + ".png"));
}

void AppTest::PutDword(const wchar_t* name, DWORD value) { winsim::reg::PutDword(kKey, name, value); }

void AppTest::PutString(const wchar_t* name, const std::wstring& value) { winsim::reg::PutString(kKey, name, value); }

bool AppTest::GetDword(const wchar_t* name, DWORD& value) { return winsim::reg::GetDword(kKey, name, value); }
