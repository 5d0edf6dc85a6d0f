// The main window's frame: the background, the sidebar with the product's
// marks, the content panel, the banner at the bottom and the open dialog
// above everything, which holds the mouse from what is drawn before it.
#include <algorithm>
#include <cmath>

#include "ui/app/app.h"

void App::Draw() {
    const Palette& p = *palette;
    const float W = ui.width, H = ui.height;
    if (!ui.layoutPass && renderer.target)
        renderer.target->Clear(backdrop ? D2D1_COLOR_F{0, 0, 0, 0} : p.windowBackground);

    const float nav = ui.Animate(Ui::Id("nav.width"), W < 1060 ? 60.0f : 280.0f, 180);
    ui.blocked = dialog != nullptr;
    if (!ui.layoutPass) {
        bool compact = nav < 200;
        renderer.DrawLogoMark(RectF{compact ? nav / 2 - 12 : 22.0f, 19, 24, 26}, p.brand);
        if (!compact) renderer.DrawWordmark(RectF{56, 25, 0, 14}, p.textPrimary);
        RectF panel{nav, 0, W - nav + 16, H + 16};
        renderer.FillRect(panel, p.layerFill, 8);
        renderer.StrokeRect(panel, p.layerStroke, 8, 1);
    }
    const float margin = W < 1060 ? 28.0f : 40.0f;
    const RectF content{nav + margin, 0, W - nav - 2 * margin, H};

    if (view.bannerVisible) {
        static uint64_t seenBannerTime = 0;
        uint64_t slideId = Ui::Id("banner.slide");
        if (view.bannerTime != seenBannerTime) {
            seenBannerTime = view.bannerTime;
            ui.anims[slideId] = Anim{0, 0, 1, ui.now, 180};
        }
        float t = ui.Animate(slideId, 1, 180);
        float width = std::min(720.0f, content.w);
        float height = InfoBarHeight(view.bannerTitle, view.bannerText, true, width);
        RectF bar{std::floor(content.x + (content.w - width) / 2), std::floor(H - height - 24 + (1 - t) * 24), width,
                  height};
        if (!ui.layoutPass) {
            renderer.DrawShadow(bar, 6, 14, 0.22f * t);
            renderer.FillRect(bar, p.solidFill, 6);
        }
        if (ui.InfoBar(Ui::Id("banner"), bar, static_cast<int>(view.bannerKind), view.bannerTitle, view.bannerText,
                       true))
            view.bannerVisible = false;
    }

    if (dialog) {
        ui.blocked = false;
        dialog->Draw(*this, ui);
        if (dialog->closed) {
            // The dialog may still be on the stack of this very frame.
            std::shared_ptr<Dialog> closing(dialog.release());
            Defer([closing]() mutable { closing.reset(); });
            ui.focusId = 0;
            ui.repaint = true;
        }
    }
}
