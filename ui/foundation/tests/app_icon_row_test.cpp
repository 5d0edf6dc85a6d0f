/*
 * Draws a row of program cards in a window, light and dark, and checks the pixels. SetUp installs
 * the programs and makes them count as signed; DrawRow, run as the surface's draw callback, loads
 * each icon in two sizes through cache_ and shows the name and whether the file was found. The
 * test then compares colours in the captured image and counts the bitmaps kept for the one
 * renderer. The cache is released whenever a window goes, since its bitmaps were made for that
 * window's renderer.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/shell/sim_shell.h"
#include "shared/text.h"
#include "ui/foundation/app_info.h"
#include "ui/foundation/tests/support/harness.h"

namespace {

struct Program {
    std::wstring path;
    std::wstring description;  // shown for signed programs
    uint32_t colour;           // 0: no icon of its own
};

// A row of program icons as lists show them: the program's own icon, the
// generic one for a program without one and for a file that is not there.
class AppIconRowTest : public SurfaceTest {
protected:
    void SetUp() override {
        SurfaceTest::SetUp();
        for (const Program& p : programs_) {
            if (p.path.find(L"Missing") != std::wstring::npos) continue;
            winsim::shell::ProgramInstall install;
            install.path = p.path;
            install.signer = L"Vendor Ltd";
            install.withVersion = true;
            install.version.translations.emplace_back(0x0409, 0x04B0);
            install.version.strings.push_back({0x0409, 0x04B0, L"FileDescription", p.description});
            if (p.colour) install.iconPng = winsim::shell::BadgeIconPng(p.colour, p.description);
            std::string error;
            ASSERT_TRUE(winsim::shell::InstallProgram(install, &error)) << error;
        }
        // Every path counts as signed, so the cards show the descriptions rather than the file
        // names.
        SignedPathHook = [](const std::wstring&) { return true; };
    }
    void TearDown() override {
        // The hook is global and would outlive the test; the draw callback holds this fixture and
        // is dropped before the cache it uses.
        SignedPathHook = nullptr;
        if (surface_) surface_->draw = nullptr;
        ReleaseIconCache(cache_);
        SurfaceTest::TearDown();
    }

    // What a list row draws for an icon: the cached source made into a
    // bitmap of this drawing target once per device generation.
    void DrawIcon(Renderer& r, const std::wstring& spec, const RectF& rect) {
        float physical = rect.w * r.scale;
        // At scale 1 the 48-unit icon is large and the 32-unit one small; at 1.25 the latter is 40
        // pixels and becomes large too. The extra half pixel absorbs rounding.
        bool large = physical > 32.5f;
        std::wstring key = ToLower(spec) + (large ? L"|L" : L"|S");
        IconEntry* entry = LoadAppIcon(cache_, key, spec, large);
        // The source is loaded in a layout pass too, but a bitmap is made only when something is
        // drawn.
        if (r.skip || !r.target || !entry->bitmap) return;
        IconTarget& target = cache_.targets[&r];
        // A Direct2D bitmap belongs to the target that made it, so a new generation releases the
        // old ones and starts again.
        if (target.generation != r.generation) {
            for (auto& [k, b] : target.bitmaps)
                if (b) b->Release();
            target.bitmaps.clear();
            target.generation = r.generation;
        }
        // A reference into the map: a bitmap made here is kept for later frames, and a failed one
        // stays null and is tried again.
        ID2D1Bitmap*& bitmap = target.bitmaps[key];
        if (!bitmap && FAILED(r.target->CreateBitmapFromWicBitmap(entry->bitmap, nullptr, &bitmap))) bitmap = nullptr;
        if (bitmap) r.target->DrawBitmap(bitmap, D2D1::RectF(rect.x, rect.y, rect.x + rect.w, rect.y + rect.h));
    }

    void DrawRow(Ui& ui) {
        Renderer& r = *ui.renderer;
        const Palette& p = *ui.palette;
        TextStyle name;
        name.size = 12;
        name.halign = 1;
        TextStyle line = name;
        line.size = 11;
        for (size_t i = 0; i < programs_.size(); ++i) {
            float x = 16 + static_cast<float>(i) * 112;
            r.FillRect({x, 12, 104, 148}, p.cardFill, 6);
            DrawIcon(r, programs_[i].path, {x + 28, 24, 48, 48});
            DrawIcon(r, programs_[i].path, {x + 36, 82, 32, 32});
            r.DrawLabel(AppDisplayName(programs_[i].path), {x + 4, 120, 96, 16}, p.textPrimary, name);
            IconEntry* e = LoadAppIcon(cache_, ToLower(programs_[i].path) + L"|S", programs_[i].path, false);
            r.DrawLabel(e->found ? L"installed" : L"missing", {x + 4, 138, 96, 14}, p.textSecondary, line);
        }
    }

    std::vector<Program> programs_ = {
        {L"C:\\Program Files\\Northwind\\northwind.exe", L"Northwind Mail", 0x2F6FD6},
        {L"C:\\Program Files\\Fabrikam\\fabrikam.exe", L"Fabrikam Player", 0xD35400},
        {L"C:\\Program Files (x86)\\Contoso\\contoso.exe", L"Contoso Chat", 0x27AE60},
        {L"C:\\Users\\Administrator\\AppData\\Local\\Tailspin\\tailspin.exe", L"Tailspin Notes", 0x8E44AD},
        {L"C:\\Program Files\\Litware\\litware.exe", L"Litware Sync", 0xC0392B},
        {L"C:\\Program Files\\Plain\\plain.exe", L"Plain Tool", 0},
        {L"C:\\Program Files\\Missing\\gone.exe", L"", 0},
    };
    IconCache cache_;
};

TEST_F(AppIconRowTest, ARowOfProgramIcons) {
    for (bool dark : {false, true}) {
        // The second round starts with no bitmaps of the first window, whose renderer address is a
        // key in cache_.targets.
        if (surface_) {
            surface_->draw = nullptr;
            DestroyWindow(hwnd_);
            surface_.reset();
            ReleaseIconCache(cache_);
        }
        Open(16 + 7 * 112 + 8, 172, dark);
        surface_->draw = [this](Ui& ui) { DrawRow(ui); };
        InvalidateRect(hwnd_, nullptr, FALSE);
        Pump();
        Screenshot(dark ? "app-icons-dark" : "app-icons-light");

        winsim::WindowImage image = Image();
        // Column 52 is the middle of the 104-unit card and of both icons; rows 36 and 90 lie a
        // quarter down the 48- and 32-unit icons.
        auto at = [&](int cell, int y) { return image.At(Px(16 + cell * 112.f + 52), Px(y)); };
        // Each own icon shows its colour in the middle of both sizes.
        const uint32_t expected[] = {0x2F6FD6, 0xD35400, 0x27AE60, 0x8E44AD, 0xC0392B};
        for (int i = 0; i < 5; ++i) {
            for (int y : {36, 90}) {
                uint32_t px = at(i, y);
                int dr = static_cast<int>((px >> 16) & 0xFF) - static_cast<int>((expected[i] >> 16) & 0xFF);
                int dg = static_cast<int>((px >> 8) & 0xFF) - static_cast<int>((expected[i] >> 8) & 0xFF);
                int db = static_cast<int>(px & 0xFF) - static_cast<int>(expected[i] & 0xFF);
                // A squared distance under 4800, about 40 per channel, leaves room for scaling and
                // blending.
                EXPECT_LT(dr * dr + dg * dg + db * db, 40 * 40 * 3) << "cell " << i << " y " << y;
            }
        }
        // The program without an icon and the missing file share the generic icon.
        for (int y = 24; y < 72; ++y) EXPECT_EQ(at(5, y), at(6, y)) << y;
        EXPECT_EQ(cache_.targets.size(), 1u);
        // Seven programs in two sizes make 14 bitmaps; the generic icon is kept separately for
        // each program, as the keys are paths.
        EXPECT_EQ(cache_.targets.begin()->second.bitmaps.size(), programs_.size() * 2);
    }
}

}  // namespace
