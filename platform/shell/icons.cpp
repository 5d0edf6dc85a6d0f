// File icons: the system image list with the generic icons of programs,
// documents and folders and one entry per distinct program icon, the lists
// of each size, and icon handles holding their own pixels.
#include <cairo.h>
#include <cwctype>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/win_errors.h"
#include "platform/base/win_module.h"
#include "platform/base/win_resources.h"
#include "platform/com/com_classes.h"
#include "platform/files/win_files.h"
#include "platform/machine/machine.h"
#include "platform/shell/icon_store.h"
#include "platform/shell/sim_shell.h"
#include "platform/trust/sim_trust.h"
#include "platform/windows/win_user.h"

namespace winsim::shell {
namespace {

// ---- icon handles -------------------------------------------------------

struct IconObject {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

std::mutex g_iconsLock;
std::set<IconObject*>& LiveIcons() {
    static std::set<IconObject*> live;
    return live;
}
std::atomic<uint64_t> g_fileQueries{0};

HICON NewIcon(int size, std::vector<uint32_t> pixels) { return NewIconFromPixels(size, size, std::move(pixels)); }

// ---- drawing ------------------------------------------------------------

void RoundedRect(cairo_t* cr, double x, double y, double w, double h, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

void Rgb(cairo_t* cr, uint32_t rgb, double alpha = 1.0) {
    cairo_set_source_rgba(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, alpha);
}

enum class Kind { Program, Document, Folder, Picture };

// The generic icons, drawn on a 32-unit grid scaled to the size.
void DrawGeneric(cairo_t* cr, Kind kind, int size) {
    double u = size / 32.0;
    cairo_scale(cr, u, u);
    cairo_set_line_width(cr, std::max(1.0 / u, 1.0));
    switch (kind) {
        case Kind::Program:
            RoundedRect(cr, 3, 5, 26, 22, 2.5);
            Rgb(cr, 0xFAFAFA);
            cairo_fill_preserve(cr);
            Rgb(cr, 0x5B6472);
            cairo_stroke(cr);
            cairo_save(cr);
            RoundedRect(cr, 3, 5, 26, 22, 2.5);
            cairo_clip(cr);
            cairo_rectangle(cr, 3, 5, 26, 5);
            Rgb(cr, 0x2F6FD6);
            cairo_fill(cr);
            cairo_restore(cr);
            Rgb(cr, 0xB9C0CB);
            cairo_rectangle(cr, 7, 14, 18, 2);
            cairo_fill(cr);
            cairo_rectangle(cr, 7, 19, 12, 2);
            cairo_fill(cr);
            break;
        case Kind::Document:
            cairo_move_to(cr, 7, 3);
            cairo_line_to(cr, 19, 3);
            cairo_line_to(cr, 25, 9);
            cairo_line_to(cr, 25, 29);
            cairo_line_to(cr, 7, 29);
            cairo_close_path(cr);
            Rgb(cr, 0xFFFFFF);
            cairo_fill_preserve(cr);
            Rgb(cr, 0x6B7280);
            cairo_stroke(cr);
            cairo_move_to(cr, 19, 3);
            cairo_line_to(cr, 19, 9);
            cairo_line_to(cr, 25, 9);
            cairo_stroke(cr);
            Rgb(cr, 0xB9C0CB);
            for (int y = 13; y <= 24; y += 4) {
                cairo_rectangle(cr, 10, y, 12, 1.6);
                cairo_fill(cr);
            }
            break;
        case Kind::Folder:
            cairo_move_to(cr, 3, 8);
            cairo_line_to(cr, 12, 8);
            cairo_line_to(cr, 14, 10);
            cairo_line_to(cr, 29, 10);
            cairo_line_to(cr, 29, 26);
            cairo_line_to(cr, 3, 26);
            cairo_close_path(cr);
            Rgb(cr, 0xD99A1E);
            cairo_fill(cr);
            RoundedRect(cr, 3, 12, 26, 14, 1.5);
            Rgb(cr, 0xF6C343);
            cairo_fill(cr);
            break;
        case Kind::Picture:
            break;
    }
}

cairo_status_t ReadBytes(void* closure, unsigned char* data, unsigned int length) {
    auto* rest = static_cast<std::pair<const char*, size_t>*>(closure);
    if (rest->second < length) return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, rest->first, length);
    rest->first += length;
    rest->second -= length;
    return CAIRO_STATUS_SUCCESS;
}

cairo_status_t WriteBytes(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Renders an image list entry at a size; false for PNG data that does not decode.
bool Render(Kind kind, const std::string& png, int size, std::vector<uint32_t>& out) {
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(target);
    bool ok = true;
    if (kind == Kind::Picture) {
        std::pair<const char*, size_t> rest{png.data(), png.size()};
        cairo_surface_t* source = cairo_image_surface_create_from_png_stream(ReadBytes, &rest);
        int w = cairo_image_surface_get_width(source), h = cairo_image_surface_get_height(source);
        if (cairo_surface_status(source) != CAIRO_STATUS_SUCCESS || w <= 0 || h <= 0) {
            ok = false;
        } else {
            // Fitted into the square, centred, aspect kept.
            double scale = std::min(static_cast<double>(size) / w, static_cast<double>(size) / h);
            cairo_translate(cr, (size - w * scale) / 2, (size - h * scale) / 2);
            cairo_scale(cr, scale, scale);
            cairo_set_source_surface(cr, source, 0, 0);
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
            cairo_paint(cr);
        }
        cairo_surface_destroy(source);
    } else {
        DrawGeneric(cr, kind, size);
    }
    cairo_destroy(cr);
    cairo_surface_flush(target);
    if (ok) {
        out.assign(static_cast<size_t>(size) * size, 0);
        const unsigned char* data = cairo_image_surface_get_data(target);
        int stride = cairo_image_surface_get_stride(target);
        for (int y = 0; y < size; ++y)
            std::memcpy(&out[static_cast<size_t>(y) * size], data + static_cast<size_t>(y) * stride,
                        static_cast<size_t>(size) * 4);
    }
    cairo_surface_destroy(target);
    return ok;
}

// ---- the system image list ----------------------------------------------

struct ListEntry {
    Kind kind;
    std::string png;
};

std::mutex g_listLock;
std::vector<ListEntry>& SystemList() {
    static std::vector<ListEntry> list{{Kind::Program, {}}, {Kind::Document, {}}, {Kind::Folder, {}}};
    return list;
}
std::map<std::string, int>& PictureIndex() {
    static std::map<std::string, int> index;
    return index;
}

int IndexOfPicture(const std::string& png) {
    const std::string& key = png;
    std::lock_guard<std::mutex> lock(g_listLock);
    auto it = PictureIndex().find(key);
    if (it != PictureIndex().end()) return it->second;
    SystemList().push_back({Kind::Picture, png});
    int index = static_cast<int>(SystemList().size() - 1);
    PictureIndex().emplace(key, index);
    return index;
}

bool EndsWithNoCase(const std::wstring& text, const wchar_t* suffix) {
    size_t n = wcslen(suffix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (towlower(text[text.size() - n + i]) != towlower(suffix[i])) return false;
    return true;
}

int IndexOfKind(const std::wstring& name, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return 2;
    if (EndsWithNoCase(name, L".exe") || EndsWithNoCase(name, L".com") || EndsWithNoCase(name, L".scr")) return 0;
    return 1;
}

std::string IconRecordPath(const std::string& sha256Hex) { return StatePath("icons/" + sha256Hex); }

bool ReadHostFile(const std::string& path, std::string& out, size_t limit) {
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    out.clear();
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) {
        out.append(buffer, n);
        if (out.size() > limit) break;
    }
    fclose(f);
    return out.size() <= limit;
}

// The program's own icon: attached by the tool, else embedded.
bool OwnIcon(const std::wstring& path, const std::string& host, std::string& png) {
    unsigned char digest[32];
    if (Sha256OfHostFile(host, digest) && ReadHostFile(IconRecordPath(HexOf(digest, sizeof(digest))), png, 16u << 20))
        return true;
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return false;
    bool found = false;
    if (HRSRC res = FindResourceW(module, L"APPICON", L"PNG")) {
        DWORD size = SizeofResource(module, res);
        HGLOBAL data = LoadResource(module, res);
        const void* bytes = data ? LockResource(data) : nullptr;
        if (bytes && size > 0) {
            png.assign(static_cast<const char*>(bytes), size);
            found = true;
        }
    }
    FreeLibrary(module);
    return found;
}

class ImageList : public IImageList {
public:
    explicit ImageList(int size) : size_(size) {}
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IImageList) {
            *object = static_cast<IImageList*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetIcon(int i, UINT, HICON* icon) override {
        if (!icon) return E_POINTER;
        *icon = nullptr;
        ListEntry entry;
        {
            std::lock_guard<std::mutex> lock(g_listLock);
            if (i < 0 || static_cast<size_t>(i) >= SystemList().size()) return E_INVALIDARG;
            entry = SystemList()[static_cast<size_t>(i)];
        }
        std::vector<uint32_t> pixels;
        if (!Render(entry.kind, entry.png, size_, pixels) && !Render(Kind::Program, {}, size_, pixels)) return E_FAIL;
        *icon = NewIcon(size_, std::move(pixels));
        return S_OK;
    }
    HRESULT GetIconSize(int* cx, int* cy) override {
        if (!cx || !cy) return E_POINTER;
        *cx = *cy = size_;
        return S_OK;
    }
    HRESULT GetImageCount(int* count) override {
        if (!count) return E_POINTER;
        std::lock_guard<std::mutex> lock(g_listLock);
        *count = static_cast<int>(SystemList().size());
        return S_OK;
    }

private:
    ~ImageList() override = default;
    int size_;
    std::atomic<ULONG> refs_{1};
};


// ---- icons of a program's resources ---------------------------------------

uint16_t Word(const std::string& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | (static_cast<uint8_t>(b[at + 1]) << 8));
}
uint32_t Dword(const std::string& b, size_t at) { return Word(b, at) | (static_cast<uint32_t>(Word(b, at + 2)) << 16); }

std::string ResourceBytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
    HRSRC info = FindResourceW(module, name, type);
    if (!info) return {};
    HGLOBAL data = LoadResource(module, info);
    const void* bytes = data ? LockResource(data) : nullptr;
    if (!bytes) return {};
    return std::string(static_cast<const char*>(bytes), SizeofResource(module, info));
}

// One icon image of an icon resource (PNG, or a 32-bit DIB with its mask)
// scaled to size x size; false when it does not decode.
bool DecodeIconImage(const std::string& image, int size, std::vector<uint32_t>& out) {
    if (image.size() >= 8 && image.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0)
        return Render(Kind::Picture, image, size, out);
    if (image.size() < 40 || Dword(image, 0) < 40) return false;
    int32_t w = static_cast<int32_t>(Dword(image, 4)), h2 = static_cast<int32_t>(Dword(image, 8));
    uint16_t bits = Word(image, 14);
    int h = h2 / 2;  // the colour image and the mask stand one above the other
    if (bits != 32 || w <= 0 || h <= 0 || w > 1024 || h > 1024) return false;
    size_t offset = Dword(image, 0);
    if (image.size() < offset + static_cast<size_t>(w) * h * 4) return false;
    cairo_surface_t* source = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    unsigned char* data = cairo_image_surface_get_data(source);
    int stride = cairo_image_surface_get_stride(source);
    for (int y = 0; y < h; ++y) {
        // Rows bottom-up, straight alpha: premultiplied for cairo.
        const unsigned char* row = reinterpret_cast<const unsigned char*>(image.data()) + offset +
                                   static_cast<size_t>(h - 1 - y) * w * 4;
        auto* dst = reinterpret_cast<uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            uint32_t b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2], a = row[x * 4 + 3];
            dst[x] = (a << 24) | ((r * a / 255) << 16) | ((g * a / 255) << 8) | (b * a / 255);
        }
    }
    cairo_surface_mark_dirty(source);
    cairo_surface_t* target = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(target);
    cairo_scale(cr, static_cast<double>(size) / w, static_cast<double>(size) / h);
    cairo_set_source_surface(cr, source, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_flush(target);
    out.assign(static_cast<size_t>(size) * size, 0);
    const unsigned char* pixels = cairo_image_surface_get_data(target);
    int targetStride = cairo_image_surface_get_stride(target);
    for (int y = 0; y < size; ++y)
        std::memcpy(&out[static_cast<size_t>(y) * size], pixels + static_cast<size_t>(y) * targetStride,
                    static_cast<size_t>(size) * 4);
    cairo_surface_destroy(target);
    cairo_surface_destroy(source);
    return true;
}

// The icon of an icon group resource nearest to `size`: the smallest image
// at least that large, else the largest.
HICON LoadGroupIcon(HMODULE module, LPCWSTR name, int size) {
    std::string group = ResourceBytes(module, name, MAKEINTRESOURCEW(14));
    if (group.empty()) return nullptr;
    if (group.size() < 6 || Word(group, 2) != 1 || group.size() < 6 + Word(group, 4) * 14u) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    int best = -1, bestSize = 0;
    for (int i = 0; i < Word(group, 4); ++i) {
        size_t at = 6 + static_cast<size_t>(i) * 14;
        int s = static_cast<uint8_t>(group[at]) ? static_cast<uint8_t>(group[at]) : 256;
        bool better = best < 0 || (s >= size && (bestSize < size || s < bestSize)) || (bestSize < size && s > bestSize);
        if (better) {
            best = Word(group, at + 12);
            bestSize = s;
        }
    }
    std::string image = best < 0 ? std::string() : ResourceBytes(module, MAKEINTRESOURCEW(best), MAKEINTRESOURCEW(3));
    std::vector<uint32_t> pixels;
    if (image.empty() || !DecodeIconImage(image, size, pixels)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    return NewIcon(size, std::move(pixels));
}

}  // namespace

HICON NewIconFromPixels(int width, int height, std::vector<uint32_t> pixels) {
    auto* icon = new IconObject{width, height, std::move(pixels)};
    std::lock_guard<std::mutex> lock(g_iconsLock);
    LiveIcons().insert(icon);
    return reinterpret_cast<HICON>(icon);
}

bool IconPixels(HICON icon, int& width, int& height, std::vector<uint32_t>& pixels) {
    std::lock_guard<std::mutex> lock(g_iconsLock);
    auto* object = reinterpret_cast<IconObject*>(icon);
    if (!icon || !LiveIcons().count(object)) return false;
    width = object->width;
    height = object->height;
    pixels = object->pixels;
    return true;
}

bool IconImage(HICON icon, Image* image) {
    if (!image) return false;
    return IconPixels(icon, image->width, image->height, image->pixels);
}

size_t LiveIconCount() {
    std::lock_guard<std::mutex> lock(g_iconsLock);
    return LiveIcons().size();
}

uint64_t FileIconQueries() { return g_fileQueries.load(); }

bool AttachIcon(const std::wstring& windowsPath, const std::string& png, std::string* error) {
    std::vector<uint32_t> probe;
    if (!Render(Kind::Picture, png, 16, probe)) {
        if (error) *error = "the icon is no PNG image";
        return false;
    }
    std::string host;
    unsigned char digest[32];
    if (!HostPathOf(windowsPath, host) || !Sha256OfHostFile(host, digest)) {
        if (error) *error = "cannot read " + Narrow(windowsPath);
        return false;
    }
    mkdir(StatePath("").c_str(), 0755);
    mkdir(StatePath("icons").c_str(), 0755);
    std::string path = IconRecordPath(HexOf(digest, sizeof(digest)));
    if (!WriteFileWhole(path, png)) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

std::string BadgeIconPng(uint32_t rgb, const std::wstring& label, int size) {
    if (size < 8) size = 8;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    double s = size;
    RoundedRect(cr, s * 0.06, s * 0.06, s * 0.88, s * 0.88, s * 0.2);
    cairo_pattern_t* fill = cairo_pattern_create_linear(0, 0, 0, s);
    double r = ((rgb >> 16) & 0xFF) / 255.0, g = ((rgb >> 8) & 0xFF) / 255.0, b = (rgb & 0xFF) / 255.0;
    cairo_pattern_add_color_stop_rgb(fill, 0, std::min(1.0, r + 0.12), std::min(1.0, g + 0.12), std::min(1.0, b + 0.12));
    cairo_pattern_add_color_stop_rgb(fill, 1, r * 0.85, g * 0.85, b * 0.85);
    cairo_set_source(cr, fill);
    cairo_fill(cr);
    cairo_pattern_destroy(fill);
    std::string letter;
    for (wchar_t c : label) {
        if (iswalnum(static_cast<wint_t>(c))) {
            letter = Narrow(std::wstring(1, static_cast<wchar_t>(towupper(static_cast<wint_t>(c)))));
            break;
        }
    }
    if (!letter.empty()) {
        cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, s * 0.52);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, letter.c_str(), &ext);
        cairo_move_to(cr, (s - ext.width) / 2 - ext.x_bearing, (s - ext.height) / 2 - ext.y_bearing);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_show_text(cr, letter.c_str());
    }
    cairo_destroy(cr);
    std::string png;
    cairo_surface_write_to_png_stream(surface, WriteBytes, &png);
    cairo_surface_destroy(surface);
    return png;
}

}  // namespace winsim::shell

using namespace winsim;
using namespace winsim::shell;

DWORD_PTR SHGetFileInfoW(LPCWSTR path, DWORD fileAttributes, SHFILEINFOW* info, UINT infoSize, UINT flags) {
    if (!path || !info || infoSize < sizeof(SHFILEINFOW) || !(flags & SHGFI_SYSICONINDEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // The shell documents that COM must be initialised on the calling thread
    // first; without it the answer is not to be relied on.
    if (!winsim::ComInitializedOnThisThread()) return 0;
    std::wstring p = path;
    int index;
    if (flags & SHGFI_USEFILEATTRIBUTES) {
        index = IndexOfKind(p, fileAttributes);
    } else {
        ++g_fileQueries;
        DWORD attributes = GetFileAttributesW(path);
        if (attributes == INVALID_FILE_ATTRIBUTES) return 0;
        std::string host, png;
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) && HostPathOf(p, host) && OwnIcon(p, host, png))
            index = IndexOfPicture(png);
        else
            index = IndexOfKind(p, attributes);
    }
    info->hIcon = nullptr;
    info->iIcon = index;
    // The handle of the system image list; any non-zero value here.
    return 1;
}

HRESULT SHGetImageList(int imageList, REFIID riid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    int size;
    switch (imageList) {
        case SHIL_LARGE: size = 32; break;
        case SHIL_SMALL:
        case SHIL_SYSSMALL: size = 16; break;
        case SHIL_EXTRALARGE: size = 48; break;
        case SHIL_JUMBO: size = 256; break;
        default: return E_INVALIDARG;
    }
    if (riid != IID_IImageList && riid != IID_IUnknown) return E_NOINTERFACE;
    *object = static_cast<IImageList*>(new ImageList(size));
    return S_OK;
}

BOOL DestroyIcon(HICON icon) {
    std::lock_guard<std::mutex> lock(g_iconsLock);
    auto* object = reinterpret_cast<IconObject*>(icon);
    if (!icon || !LiveIcons().erase(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    delete object;
    return TRUE;
}

HANDLE LoadImageW(HINSTANCE instance, LPCWSTR name, UINT type, int cx, int cy, UINT flags) {
    if (type != IMAGE_ICON) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (!instance) {
        // The system's own images are not part of the stand-in.
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return nullptr;
    }
    int size = cx ? cx : ((flags & LR_DEFAULTSIZE) ? GetSystemMetrics(SM_CXICON) : 32);
    if (cy && cy != size) size = std::max(cx, cy);  // icons here are square
    // The program's own instance maps its file; a module loaded as a data
    // file is read as it is.
    HMODULE image = instance;
    bool mapped = false;
    if (instance == GetModuleHandleW(nullptr)) {
        wchar_t path[MAX_PATH];
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) return nullptr;
        image = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        if (!image) return nullptr;
        mapped = true;
    }
    HICON icon = winsim::shell::LoadGroupIcon(image, name, size);
    DWORD error = GetLastError();
    if (mapped) FreeLibrary(image);
    SetLastError(error);
    return icon;
}
