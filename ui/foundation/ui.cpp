#include "ui/foundation/ui.h"

#include <algorithm>
#include <cmath>

uint64_t CombineId(uint64_t h, uint64_t seed) {
    return (((h >> 2) + (h << 6) + seed + 0x9e3779b97f4a7c15ull) ^ h) * 0x100000001b3ull;
}

uint64_t Fnv1aUtf16(std::wstring_view text) {
    uint64_t h = 14695981039346656037ull;
    for (wchar_t c : text) {
        const uint32_t unit = static_cast<uint32_t>(c) & 0xFFFF;
        for (uint32_t b : {unit & 0xFF, unit >> 8}) {
            h ^= b;
            h *= 1099511628211ull;
        }
    }
    return h;
}

uint64_t Ui::Id(const char* text, uint64_t seed) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); p && *p; ++p) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    return seed ? CombineId(h, seed) : h;
}

float Clamp01(float v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

D2D1_COLOR_F Lerp(const D2D1_COLOR_F& a, const D2D1_COLOR_F& b, float t) {
    return D2D1_COLOR_F{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
}

bool Ui::MouseIn(const RectF& r) const {
    if (blocked) return false;
    RectF clip = clipStack.empty() ? RectF{0, 0, width, height} : clipStack.back();
    auto inside = [&](const RectF& q) {
        return q.x <= mouseX && mouseX < q.x + q.w && q.y <= mouseY && mouseY < q.y + q.h;
    };
    return inside(r) && inside(clip);
}

Interaction Ui::Interact(uint64_t id, const RectF& rect, bool enabled, bool focusable) {
    Interaction r;
    bool over = enabled && MouseIn(rect);
    if (over) {
        hotNow = id;
        r.hot = hotPrev == id && (activeId == 0 || activeId == id);
    }
    if (!enabled) {
        if (focusId == id) focusId = 0;
    } else if (focusable && !blocked) {
        focusOrder.push_back(id);
    }
    if (layoutPass) return r;
    if (r.hot && pressed && now >= inputGuardUntil) {
        activeId = id;
        pressed = false;
        if (focusable) {
            focusId = id;
            focusRing = false;
        }
    }
    if (activeId == id) {
        r.held = mouseDown && over;
        if (released) {
            r.clicked = over && hotPrev == id && now >= inputGuardUntil;
            activeId = 0;
            released = false;
        }
    }
    if (!enabled || blocked || focusId != id) return r;
    r.focused = true;
    r.ring = focusRing;
    if (focusable) {
        for (auto& k : keys) {
            if (!k.handled && (k.vk == VK_RETURN || k.vk == VK_SPACE) && !k.ctrl) {
                k.handled = true;
                r.clicked = true;
            }
        }
    }
    if (tabMoved) ScrollIntoView(rect);
    return r;
}

float Ui::Animate(uint64_t id, float target, float duration) {
    auto it = anims.find(id);
    if (it == anims.end()) {
        anims.emplace(id, Anim{target, target, target, now, duration});
        return target;
    }
    Anim& a = it->second;
    if (a.target != target) {
        a.from = a.value;
        a.target = target;
        a.start = now;
        a.duration = duration;
    }
    if (a.value != a.target) {
        float p = a.duration > 0 ? static_cast<float>(now - std::min(now, a.start)) / a.duration : 1;
        if (a.duration > 0 && p < 1) {
            float q = 1 - p;
            a.value = a.from + (a.target - a.from) * (1 - q * q * q);
            wantAnimation = true;
            return a.value;
        }
        a.value = a.target;
    }
    return a.value;
}

void Ui::Tooltip(uint64_t id, const RectF& anchor, std::wstring_view text) {
    if (text.empty()) return;
    tooltipRequestId = id;
    tooltipRequestText.assign(text);  // keeps its capacity: no allocation once grown
    tooltipRequestAnchor = anchor;
}

void Ui::SetFocus(uint64_t id, bool ring) {
    focusId = id;
    focusRing = ring;
}

bool Ui::TakeKey(uint32_t vk, bool ctrl) {
    for (auto& k : keys) {
        if (!k.handled && k.vk == vk && k.ctrl == ctrl) {
            k.handled = true;
            return true;
        }
    }
    return false;
}

void Ui::FocusRing(const RectF& r, float radius) {
    if (layoutPass || !focusRing || !renderer || !palette) return;
    renderer->StrokeRect(RectF{r.x - 3, r.y - 3, r.w + 6, r.h + 6}, palette->focusRing, radius + 3, 2);
}

void Ui::ScrollIntoView(const RectF& rect) {
    if (scrollStack.empty()) return;
    ScrollState& s = scrolls[scrollStack.back()];
    const RectF& v = s.view;
    if (rect.y < v.y + 12)
        s.target -= v.y + 12 - rect.y;
    else if (rect.y + rect.h > v.y + v.h - 12)
        s.target += rect.y + rect.h - (v.y + v.h - 12);
    repaint = true;
}

namespace {

float ClampHigh(float v, float lo, float hi) {
    // The upper bound first: a negative range ends at the lower bound.
    if (v > hi) v = hi;
    if (v < lo) v = lo;
    return v;
}

}  // namespace

float Ui::BeginScroll(uint64_t id, const RectF& view) {
    ScrollState& s = scrolls[id];
    s.view = view;
    s.viewHeight = view.h;
    float maxScroll = std::max(s.content - view.h, 0.0f);
    s.target = ClampHigh(s.target, 0, maxScroll);
    if (!layoutPass) {
        float d = s.target - s.offset;
        if (std::fabs(d) > 0.25f) {
            s.offset += d * (s.dragging ? 1.0f : 0.35f);
            wantAnimation = true;
        } else {
            s.offset = s.target;
        }
    }
    s.offset = ClampHigh(s.offset, 0, maxScroll);
    RectF outer = clipStack.empty() ? RectF{0, 0, width, height} : clipStack.back();
    float left = std::max(view.x, outer.x), top = std::max(view.y, outer.y);
    float right = std::min(view.x + view.w, outer.x + outer.w), bottom = std::min(view.y + view.h, outer.y + outer.h);
    RectF clip{left, top, std::max(right - left, 0.0f), std::max(bottom - top, 0.0f)};
    clipStack.push_back(clip);
    if (renderer) renderer->scrollClip = clip;
    if (renderer && !renderer->skip && renderer->target)
        renderer->target->PushAxisAlignedClip(D2D1_RECT_F{clip.x, clip.y, clip.x + clip.w, clip.y + clip.h},
                                              D2D1_ANTIALIAS_MODE_ALIASED);
    scrollStack.push_back(id);
    float scale = renderer ? renderer->scale : 1.0f;
    return std::round(s.offset * scale) / scale;
}

void Ui::EndScroll(uint64_t id, float content) {
    ScrollState& s = scrolls[id];
    if (!scrollStack.empty()) scrollStack.pop_back();
    bool over = MouseIn(s.view);
    if (!clipStack.empty()) clipStack.pop_back();
    if (renderer) renderer->scrollClip = clipStack.empty() ? RectF{0, 0, -1, -1} : clipStack.back();
    if (renderer && !renderer->skip && renderer->target) renderer->target->PopAxisAlignedClip();
    s.content = content;
    float maxScroll = std::max(content - s.viewHeight, 0.0f);
    if (over && wheel != 0 && maxScroll > 0) {
        s.target = ClampHigh(s.target - wheel * 72, 0, maxScroll);
        wheel = 0;
        repaint = true;
    }
    if (maxScroll <= 0) {
        s.offset = s.target = 0;
        s.dragging = false;
        return;
    }
    const RectF& v = s.view;
    RectF track{v.x + v.w - 12, v.y + 2, 12, v.h - 4};
    float thumb = std::max(s.viewHeight * track.h / content, 28.0f);
    float travel = track.h - thumb;
    uint64_t barId = CombineId(id, 77);
    bool barOver = false, barHeld = false;
    if (!blocked) {
        barOver = MouseIn(track);
        if (barOver) hotNow = barId;
        bool hot = barOver && hotPrev == barId && (activeId == 0 || activeId == barId);
        if (!layoutPass) {
            if (hot && pressed && now >= inputGuardUntil) {
                activeId = barId;
                pressed = false;
            }
            if (activeId == barId) {
                barHeld = mouseDown && barOver;
                if (released) {
                    activeId = 0;
                    released = false;
                }
            }
        }
    }
    if (!layoutPass && (barHeld || (activeId == barId && mouseDown))) {
        if (!s.dragging) {
            s.dragging = true;
            s.dragStartY = mouseY;
            float thumbTop = track.y + travel * s.offset / maxScroll;
            if (mouseY < thumbTop || mouseY > thumbTop + thumb) {
                s.offset = s.target = ClampHigh((mouseY - track.y - thumb / 2) / std::max(travel, 1.0f), 0, 1) * maxScroll;
            }
            s.dragStartOffset = s.target;
        }
        s.offset = s.target =
            ClampHigh(s.dragStartOffset + (mouseY - s.dragStartY) * maxScroll / std::max(travel, 1.0f), 0, maxScroll);
    } else if (!layoutPass) {
        s.dragging = false;
    }
    float vis = Animate(CombineId(id, 78), ((!blocked && barOver) || s.dragging) ? 1.0f : 0.0f, 150);
    if (layoutPass || !renderer || !palette) return;
    float barW = 2 + 4 * vis;
    float barX = track.x + 12 - barW - 3;
    float thumbTop = track.y + travel * s.offset / maxScroll;
    if (vis > 0.01f)
        renderer->FillRect(RectF{barX, track.y, barW, track.h}, WithAlpha(palette->subtleFillHover, vis), barW / 2);
    renderer->FillRect(RectF{barX, thumbTop, barW, thumb}, WithAlpha(palette->scrollThumb, 0.55f + 0.45f * vis),
                       barW / 2);
}
