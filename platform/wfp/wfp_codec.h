// The engine's state files as bytes: the reader of their records and the
// constants of their layout, shared by the full load and the read-only view.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "platform/wfp/wfp_internal.h"

namespace winsim::wfp::codec {

// Text as 32-bit units (older machines) and as UTF-16 units.
constexpr char kMagicV1[8] = {'B', 'M', 'W', 'F', 'P', 'S', 'T', '1'};
constexpr char kMagic[8] = {'B', 'M', 'W', 'F', 'P', 'S', 'T', '2'};


// The change log: a header, then one entry per commit since the last
// snapshot: payload size, checksum, payload.
constexpr char kLogMagic[8] = {'B', 'M', 'W', 'F', 'P', 'L', 'G', '1'};
constexpr size_t kEntryHeader = 12;

// What one committed transaction changed, as an entry of the change log.
enum LogOp : uint8_t {
    kPutProvider = 1,
    kDropProvider,
    kPutSubLayer,
    kDropSubLayer,
    kPutFilter,
    kDropFilter,
    kOptions,
    // The firewall service's objects are made again from its policy.
    kReseed,
    // A filter deleted, and one added with the same content in the same
    // transaction: the old filter goes on under the new one's id and key
    // (old id, new id, new key).
    kMoveFilter,
};


class Reader {
public:
    Reader(const uint8_t* p, size_t n, bool wideText = false) : start_(p), p_(p), end_(p + n), wideText_(wideText) {}
    bool ok = true;
    bool Raw(void* dst, size_t n) {
        if (!ok || static_cast<size_t>(end_ - p_) < n) return ok = false;
        memcpy(dst, p_, n);
        p_ += n;
        return true;
    }
    uint8_t U8() {
        uint8_t v = 0;
        Raw(&v, 1);
        return v;
    }
    uint16_t U16() {
        uint16_t v = 0;
        Raw(&v, 2);
        return v;
    }
    uint32_t U32() {
        uint32_t v = 0;
        Raw(&v, 4);
        return v;
    }
    uint64_t U64() {
        uint64_t v = 0;
        Raw(&v, 8);
        return v;
    }
    Bytes Blob() {
        uint32_t n = U32();
        if (!ok || static_cast<size_t>(end_ - p_) < n) {
            ok = false;
            return {};
        }
        Bytes b(p_, p_ + n);
        p_ += n;
        return b;
    }
    std::wstring Text() {
        uint32_t n = U32();
        const size_t unit = wideText_ ? 4 : 2;
        if (!ok || static_cast<size_t>(end_ - p_) / unit < n) {
            ok = false;
            return {};
        }
        std::wstring s;
        s.reserve(n);
        if (wideText_) {
            for (uint32_t i = 0; i < n; ++i) s.push_back(static_cast<wchar_t>(U32()));
            return s;
        }
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t c = U16();
            if (sizeof(wchar_t) == 4 && c >= 0xD800 && c < 0xDC00 && i + 1 < n) {
                uint16_t low = 0;
                memcpy(&low, p_, 2);
                if (low >= 0xDC00 && low < 0xE000) {
                    U16();
                    ++i;
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00u);
                }
            }
            s.push_back(static_cast<wchar_t>(c));
        }
        return s;
    }
    GUID Guid() {
        GUID g{};
        Raw(&g, sizeof g);
        return g;
    }
    DisplayData Display() {
        DisplayData d;
        uint8_t f = U8();
        d.hasName = f & 1;
        d.hasDescription = (f & 2) != 0;
        d.name = Text();
        d.description = Text();
        return d;
    }
    Value Val(int depth = 0) {
        Value v;
        v.type = U32();
        switch (v.type) {
            case FWP_EMPTY:
                break;
            case FWP_UNICODE_STRING_TYPE:
                v.SetText(Text());
                break;
            case FWP_RANGE_TYPE:
                if (depth > 0) {
                    ok = false;
                    break;
                }
                {
                    Value low = Val(depth + 1);
                    v.SetRange(std::move(low), Val(depth + 1));
                }
                break;
            default:
                v.num = U64();
                // Blobs (programs' ids, SIDs, descriptors) repeat across
                // filters; addresses and arrays are too small to share.
                if (v.type == FWP_BYTE_BLOB_TYPE || v.type == FWP_SID || v.type == FWP_SECURITY_DESCRIPTOR_TYPE)
                    v.bytes = SharedBytes::Pooled(Blob());
                else
                    v.bytes = Blob();
        }
        return v;
    }
    bool AtEnd() const { return p_ == end_; }
    // The same fields passed over without being copied.
    void SkipText() {
        uint32_t n = U32();
        const size_t unit = wideText_ ? 4 : 2;
        if (!ok || static_cast<size_t>(end_ - p_) / unit < n) {
            ok = false;
            return;
        }
        p_ += static_cast<size_t>(n) * unit;
    }
    // A blob's bytes where they lie (null when short).
    const uint8_t* BlobBytes(uint32_t& n) {
        n = U32();
        if (!ok || static_cast<size_t>(end_ - p_) < n) {
            ok = false;
            n = 0;
            return nullptr;
        }
        const uint8_t* at = p_;
        p_ += n;
        return at;
    }
    void SkipBlob() {
        uint32_t n = 0;
        BlobBytes(n);
    }
    void SkipDisplay() {
        U8();
        SkipText();
        SkipText();
    }
    void SkipVal(int depth = 0) {
        switch (U32()) {
            case FWP_EMPTY:
                break;
            case FWP_UNICODE_STRING_TYPE:
                SkipText();
                break;
            case FWP_RANGE_TYPE:
                if (depth > 0) {
                    ok = false;
                    break;
                }
                SkipVal(depth + 1);
                SkipVal(depth + 1);
                break;
            default:
                Skip(8);
                SkipBlob();
        }
    }
    // Bytes not yet taken.
    size_t Left() const { return static_cast<size_t>(end_ - p_); }
    // Bytes taken so far.
    size_t Used() const { return static_cast<size_t>(p_ - start_); }
    bool Skip(size_t n) {
        if (!ok || static_cast<size_t>(end_ - p_) < n) return ok = false;
        p_ += n;
        return true;
    }

private:
    const uint8_t* start_;
    const uint8_t* p_;
    const uint8_t* end_;
    bool wideText_;
};

Provider GetProvider(Reader& r);
SubLayer GetSubLayer(Reader& r);
// `shared`, when given, is the descriptor of the filter read before: one
// equal to it is shared rather than copied, and it becomes this filter's.
std::shared_ptr<Filter> GetFilter(Reader& r, SharedBytes* shared = nullptr);
// Adds or replaces a filter, keeping the two tables in step.
void PlaceFilter(Store& store, FilterPtr f);
// Reads past one filter's record as GetFilter does, taking only its key, id
// and (when asked) what an enumeration filters on; false where GetFilter
// would fail.
bool ScanFilter(Reader& r, GUID& key, uint64_t& id, FilterFacts* facts = nullptr);
// The log's entry checksum; `h` carries it over pieces of one entry.
constexpr uint64_t kChecksumSeed = 0xCBF29CE484222325ull;
uint64_t Checksum(const uint8_t* p, size_t n, uint64_t h = kChecksumSeed);

}  // namespace winsim::wfp::codec
