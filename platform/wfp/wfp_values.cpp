// Values between the caller's FWPM structures and the engine's model, and the
// memory the API hands out.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/base/loaded_modules.h"
#include "platform/machine/machine.h"
#include "platform/wfp/wfp_internal.h"
#include "platform/base/win_errors.h"
#include "platform/base/win_memory.h"
#include "platform/base/win_strings.h"
#include "platform/files/win_volumes.h"

namespace winsim::wfp {

// ---- memory handed out -----------------------------------------------------

void* Arena::Alloc(size_t bytes) {
    // A page of filters is thousands of small pieces freed as one: they are
    // cut from blocks that grow to a few pages, and a large piece gets one
    // of its own. Blocks come zeroed.
    constexpr size_t kAlign = alignof(std::max_align_t);
    // Blocks double from 512 bytes up to 16 KB, so an arena with a few pieces stays small and a
    // large one needs few allocations.
    constexpr size_t kFirstBlock = 512, kLargestBlock = 16 * 1024;
    // Rounding up keeps free_ aligned for the next piece. With 16-byte alignment, 20 becomes (20 +
    // 15) & ~15 = 32. A request for 0 bytes still takes one unit, so it gets an address of its
    // own.
    bytes = bytes ? (bytes + kAlign - 1) & ~(kAlign - 1) : kAlign;
    // Anything over 4096 bytes bypasses the current block and leaves free_ and left_ alone, so the
    // rest of that block still serves later small pieces.
    if (bytes > kLargestBlock / 4) {
        blocks_.push_back(std::make_unique<uint8_t[]>(bytes));
        return blocks_.back().get();
    }
    if (bytes > left_) {
        // A piece that reaches this point is at most 4096 bytes, so the 16 KB cap can't make the
        // block too small for it. What was left of the previous block stays unused until the arena
        // goes.
        block_ = std::min(kLargestBlock, std::max({kFirstBlock, block_ * 2, bytes}));
        blocks_.push_back(std::make_unique<uint8_t[]>(block_));
        free_ = blocks_.back().get();
        left_ = block_;
    }
    void* piece = free_;
    free_ += bytes;
    left_ -= bytes;
    return piece;
}

// The extra element carries the terminator. The length comes from size(), so embedded nulls are
// copied too.
wchar_t* Arena::String(const std::wstring& s) {
    wchar_t* p = New<wchar_t>(s.size() + 1);
    wmemcpy(p, s.c_str(), s.size() + 1);
    return p;
}

uint8_t* Arena::Copy(const Bytes& b) {
    uint8_t* p = New<uint8_t>(b.size());
    // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
    if (!b.empty()) memcpy(p, b.data(), b.size());
    return p;
}

namespace {

// Allocated once and never deleted, so the lock and the map below can still be used while static
// destructors run at exit.
std::mutex& HandedMutex() {
    static auto* m = new std::mutex;
    return *m;
}
// Maps the address a caller was given to the arena that owns it and everything it points to.
// Access it only with HandedMutex held.
std::unordered_map<void*, std::unique_ptr<Arena>>& Handed() {
    static auto* m = new std::unordered_map<void*, std::unique_ptr<Arena>>;
    return *m;
}

}  // namespace

// Makes the arena live until FwpmFreeMemory0 is called with root. The root must be the very
// address the caller receives, because the lookup is by exact pointer.
void Hand(void* root, std::unique_ptr<Arena> arena) {
    std::lock_guard<std::mutex> lock(HandedMutex());
    Handed()[root] = std::move(arena);
}

void NoteApiUse() {
    static std::once_flag once;
    std::call_once(once, [] { NoteModuleLoaded(L"fwpuclnt.dll"); });
}

// ---- values ----------------------------------------------------------------

namespace {

// Copies one non-composite value out of the caller's union. Numbers go to out.num as 64 bits, the
// rest to out.bytes or the text, so no pointer into the caller's memory is kept. On failure out
// may already hold the type, so callers must go by the return code.
DWORD ReadSingle(uint32_t type, const void* unionPtr, Value& out) {
    // Every member of the value unions starts at the union's address.
    auto as = [unionPtr](auto dummy) {
        decltype(dummy) v;
        // The argument only supplies the type to read. Copying the bytes avoids reading the union
        // through a pointer of another type.
        memcpy(&v, unionPtr, sizeof v);
        return v;
    };
    out = Value{};
    out.type = type;
    switch (type) {
        case FWP_EMPTY:
            return ERROR_SUCCESS;
        case FWP_UINT8:
            out.num = as(UINT8{});
            return ERROR_SUCCESS;
        case FWP_UINT16:
            out.num = as(UINT16{});
            return ERROR_SUCCESS;
        case FWP_UINT32:
            out.num = as(UINT32{});
            return ERROR_SUCCESS;
        case FWP_INT8:
            // Signed values are sign-extended to 64 bits, which CompareSame relies on: an INT8 of
            // -1 is held as 0xFFFFFFFFFFFFFFFF and reads back as -1 through int64_t.
            out.num = static_cast<uint64_t>(static_cast<int64_t>(as(INT8{})));
            return ERROR_SUCCESS;
        case FWP_INT16:
            out.num = static_cast<uint64_t>(static_cast<int64_t>(as(INT16{})));
            return ERROR_SUCCESS;
        case FWP_INT32:
            out.num = static_cast<uint64_t>(static_cast<int64_t>(as(INT32{})));
            return ERROR_SUCCESS;
        case FWP_FLOAT: {
            float f = as(float{});
            uint32_t bits;
            // The bit pattern is kept, not a converted number: 1.0f is held as 0x3F800000. This
            // way NaNs and negative zero come back unchanged.
            memcpy(&bits, &f, 4);
            out.num = bits;
            return ERROR_SUCCESS;
        }
        case FWP_UINT64:
        case FWP_INT64:
        case FWP_DOUBLE: {
            // The 64-bit kinds don't sit in the union. It holds a pointer to them, so there is a
            // null to check before the 8 raw bytes are taken.
            const void* p = as(static_cast<const void*>(nullptr));
            if (!p) return static_cast<DWORD>(FWP_E_NULL_POINTER);
            memcpy(&out.num, p, 8);
            return ERROR_SUCCESS;
        }
        case FWP_BYTE_ARRAY16_TYPE:
        case FWP_BYTE_ARRAY6_TYPE: {
            const uint8_t* p = as(static_cast<const uint8_t*>(nullptr));
            if (!p) return static_cast<DWORD>(FWP_E_NULL_POINTER);
            out.bytes = Bytes(p, p + (type == FWP_BYTE_ARRAY16_TYPE ? 16 : 6));
            return ERROR_SUCCESS;
        }
        case FWP_BYTE_BLOB_TYPE:
        case FWP_SECURITY_DESCRIPTOR_TYPE: {
            const FWP_BYTE_BLOB* b = as(static_cast<const FWP_BYTE_BLOB*>(nullptr));
            if (!b) return static_cast<DWORD>(FWP_E_NULL_POINTER);
            // A zero size with a null data pointer is a valid empty blob. Only a size that
            // promises bytes needs the pointer.
            if (b->size && !b->data) return static_cast<DWORD>(FWP_E_NULL_POINTER);
            out.bytes = SharedBytes::Pooled(b->data, b->size);
            // The check runs on the copy, so the bytes that were validated are the bytes that are
            // kept, even if the caller changes its buffer meanwhile.
            if (type == FWP_SECURITY_DESCRIPTOR_TYPE && !ValidSelfRelative(out.bytes.data(), out.bytes.size()))
                return ERROR_INVALID_SECURITY_DESCR;
            return ERROR_SUCCESS;
        }
        case FWP_SID: {
            SID* sid = as(static_cast<SID*>(nullptr));
            if (!sid) return static_cast<DWORD>(FWP_E_NULL_POINTER);
            // Validity comes first because GetLengthSid works out the length from the SID's own
            // contents and is only meaningful for a valid one.
            if (!IsValidSid(sid)) return ERROR_INVALID_SID;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(sid);
            out.bytes = SharedBytes::Pooled(p, GetLengthSid(sid));
            return ERROR_SUCCESS;
        }
        case FWP_UNICODE_STRING_TYPE: {
            const wchar_t* s = as(static_cast<const wchar_t*>(nullptr));
            if (!s) return static_cast<DWORD>(FWP_E_NULL_POINTER);
            out.SetText(s);
            return ERROR_SUCCESS;
        }
        default:
            return static_cast<DWORD>(FWP_E_INVALID_PARAMETER);
    }
}

// The reverse of ReadSingle, a template because FWP_VALUE0 and FWP_CONDITION_VALUE0 are separate
// types with the same members for single values. What the union points to is cut from the arena,
// so it lives as long as the root. The type tag and the zeroing are left to the caller.
template <class Union>
void WriteSingle(Arena& arena, const Value& in, Union& out) {
    switch (in.type) {
        case FWP_UINT8: out.uint8 = static_cast<UINT8>(in.num); break;
        case FWP_UINT16: out.uint16 = static_cast<UINT16>(in.num); break;
        case FWP_UINT32: out.uint32 = static_cast<UINT32>(in.num); break;
        // Narrowing undoes the sign extension: 0xFFFFFFFFFFFFFFFF becomes an INT8 of -1 again.
        case FWP_INT8: out.int8 = static_cast<INT8>(in.num); break;
        case FWP_INT16: out.int16 = static_cast<INT16>(in.num); break;
        case FWP_INT32: out.int32 = static_cast<INT32>(in.num); break;
        case FWP_FLOAT: {
            uint32_t bits = static_cast<uint32_t>(in.num);
            memcpy(&out.float32, &bits, 4);
            break;
        }
        case FWP_UINT64: out.uint64 = arena.New<UINT64>(); *out.uint64 = in.num; break;
        case FWP_INT64: out.int64 = arena.New<INT64>(); memcpy(out.int64, &in.num, 8); break;
        case FWP_DOUBLE: out.double64 = arena.New<double>(); memcpy(out.double64, &in.num, 8); break;
        case FWP_BYTE_ARRAY16_TYPE:
            out.byteArray16 = arena.New<FWP_BYTE_ARRAY16>();
            // Reads a fixed 16 bytes, so the value must hold that many, as ReadSingle stores for
            // this type. The 6-byte case below has the same rule.
            memcpy(out.byteArray16->byteArray16, in.bytes.data(), 16);
            break;
        case FWP_BYTE_ARRAY6_TYPE:
            out.byteArray6 = arena.New<FWP_BYTE_ARRAY6>();
            memcpy(out.byteArray6->byteArray6, in.bytes.data(), 6);
            break;
        case FWP_BYTE_BLOB_TYPE:
            out.byteBlob = arena.New<FWP_BYTE_BLOB>();
            WriteBlob(arena, in.bytes, *out.byteBlob);
            break;
        case FWP_SECURITY_DESCRIPTOR_TYPE:
            out.sd = arena.New<FWP_BYTE_BLOB>();
            WriteBlob(arena, in.bytes, *out.sd);
            break;
        case FWP_SID: out.sid = reinterpret_cast<SID*>(arena.Copy(in.bytes)); break;
        case FWP_UNICODE_STRING_TYPE: out.unicodeString = arena.String(in.Text()); break;
        // An FWP_EMPTY value lands here and leaves the union as the caller zeroed it.
        default: break;
    }
}

}  // namespace

// The output is cleared before any check, so it is empty on failure as well as for a zero size,
// where the data pointer isn't looked at.
DWORD ReadBlob(const FWP_BYTE_BLOB& in, Bytes& out) {
    out.clear();
    if (in.size == 0) return ERROR_SUCCESS;
    if (!in.data) return static_cast<DWORD>(FWP_E_NULL_POINTER);
    out.assign(in.data, in.data + in.size);
    return ERROR_SUCCESS;
}

void WriteBlob(Arena& arena, const Bytes& in, FWP_BYTE_BLOB& out) {
    out.size = static_cast<UINT32>(in.size());
    // An empty blob goes out with a null pointer, where Copy would have handed back a non-null
    // piece with nothing in it.
    out.data = in.empty() ? nullptr : arena.Copy(in);
}

DWORD ReadValue(const FWP_VALUE0& in, Value& out) {
    // The mask and range types have numbers above this limit and belong to conditions only, so
    // they can't turn up as a plain value or as a bound of a range.
    if (in.type > FWP_SINGLE_DATA_TYPE_MAX) return static_cast<DWORD>(FWP_E_INVALID_PARAMETER);
    return ReadSingle(in.type, &in.uint8, out);
}

// Handles the three composite types that only a condition may carry, and passes single values on
// to ReadSingle. As there, the result holds copies and is only meaningful on ERROR_SUCCESS.
DWORD ReadConditionValue(const FWP_CONDITION_VALUE0& in, Value& out) {
    switch (in.type) {
        case FWP_V4_ADDR_MASK: {
            if (!in.v4AddrMask) return static_cast<DWORD>(FWP_E_NULL_POINTER);
            out = Value{};
            out.type = in.type;
            const uint8_t* p = reinterpret_cast<const uint8_t*>(in.v4AddrMask);
            // Kept as an image of the whole structure, address and mask together.
            // ValidateCondition and WriteConditionValue copy it back into the same structure.
            out.bytes = Bytes(p, p + sizeof(FWP_V4_ADDR_AND_MASK));
            return ERROR_SUCCESS;
        }
        case FWP_V6_ADDR_MASK: {
            if (!in.v6AddrMask) return static_cast<DWORD>(FWP_E_NULL_POINTER);
            out = Value{};
            out.type = in.type;
            Bytes bytes(in.v6AddrMask->addr, in.v6AddrMask->addr + 16);
            // The layout is 17 bytes: the address at 0 to 15 and the prefix length at 16, where
            // the validation and the writer look for it.
            bytes.push_back(in.v6AddrMask->prefixLength);
            out.bytes = std::move(bytes);
            return ERROR_SUCCESS;
        }
        case FWP_RANGE_TYPE: {
            if (!in.rangeValue) return static_cast<DWORD>(FWP_E_NULL_POINTER);
            out = Value{};
            out.type = in.type;
            Value low, high;
            DWORD e = ReadValue(in.rangeValue->valueLow, low);
            // The high bound is read only if the low one succeeded, and the first error is
            // returned. The range is stored either way, so after a failure it may have a default
            // bound.
            if (!e) e = ReadValue(in.rangeValue->valueHigh, high);
            out.SetRange(std::move(low), std::move(high));
            return e;
        }
        default:
            if (in.type > FWP_SINGLE_DATA_TYPE_MAX) return static_cast<DWORD>(FWP_E_INVALID_PARAMETER);
            return ReadSingle(in.type, &in.uint8, out);
    }
}

void WriteValue(Arena& arena, const Value& in, FWP_VALUE0& out) {
    // Zeroing first means a type that writes no member, such as FWP_EMPTY, leaves a null union and
    // not leftover bytes.
    memset(&out, 0, sizeof out);
    out.type = static_cast<FWP_DATA_TYPE>(in.type);
    WriteSingle(arena, in, out);
}

void WriteConditionValue(Arena& arena, const Value& in, FWP_CONDITION_VALUE0& out) {
    memset(&out, 0, sizeof out);
    out.type = static_cast<FWP_DATA_TYPE>(in.type);
    switch (in.type) {
        case FWP_V4_ADDR_MASK:
            out.v4AddrMask = arena.New<FWP_V4_ADDR_AND_MASK>();
            memcpy(out.v4AddrMask, in.bytes.data(), sizeof(FWP_V4_ADDR_AND_MASK));
            break;
        case FWP_V6_ADDR_MASK:
            out.v6AddrMask = arena.New<FWP_V6_ADDR_AND_MASK>();
            memcpy(out.v6AddrMask->addr, in.bytes.data(), 16);
            out.v6AddrMask->prefixLength = in.bytes[16];
            break;
        case FWP_RANGE_TYPE:
            out.rangeValue = arena.New<FWP_RANGE0>();
            // The range structure and whatever its bounds point to come from the same arena, so
            // they are freed together.
            WriteValue(arena, in.Range()[0], out.rangeValue->valueLow);
            WriteValue(arena, in.Range()[1], out.rangeValue->valueHigh);
            break;
        default:
            WriteSingle(arena, in, out);
    }
}

namespace {

// Hashes and compares a pooled value and a view of one alike.
// Bytes as the pool looks them up.
struct ByteView {
    // Borrowed, not owned: the view is good only while the bytes it was made from stay in place.
    const uint8_t* p;
    size_t n;
    ByteView(const uint8_t* data, size_t size) : p(data), n(size) {}
    const uint8_t* data() const { return p; }
    size_t size() const { return n; }
    uint8_t operator[](size_t i) const { return p[i]; }
    // For two empty views the comparison stops at the length, because their pointers may be null.
    friend bool operator==(const ByteView& a, const ByteView& b) { return a.n == b.n && (!a.n || std::memcmp(a.p, b.p, a.n) == 0); }
};

// Serves as both the hash and the equality of the pool's set. Being transparent, it lets find()
// take a plain view, so a lookup needs no shared_ptr and no copy of the value.
template <class T, class View>
struct PoolKeys {
    using is_transparent = void;
    static View ViewOf(View v) { return v; }
    // Stored entries are judged by contents, not by pointer, so an entry and a view with the same
    // contents hash alike and compare equal.
    static View ViewOf(const std::shared_ptr<const T>& t) { return View(t->data(), t->size()); }
    template <class A>
    size_t operator()(const A& a) const {
        const View v = ViewOf(a);
        // The length is given in bytes, not elements: with a 4-byte wchar_t, a text of two
        // characters hashes 8 bytes.
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(v[0])));
    }
    template <class A, class B>
    bool operator()(const A& a, const B& b) const { return ViewOf(a) == ViewOf(b); }
};

// The values held by objects of this process, one copy each. A value nobody
// holds any more is dropped when the pool has doubled since it was last
// swept, so the pool stays within twice what the objects hold.
template <class T, class View>
class Pool {
public:
    static Pool& Get() {
        // The static initializer runs once per pool type, so the fork handler is registered once
        // however often Get is called.
        static Pool* const first = [] {
            // A child forked while another thread was in the pool would find
            // it locked for ever: it starts a pool of its own, and the one it
            // inherited stays as it was. No lock is taken for the fork, so
            // the pool sits in no order with the locks that are.
            pthread_atfork(nullptr, nullptr, [] { Current() = new Pool(Current()); });
            return Current();
        }();
        (void)first;
        // Current() is read again on each call and the result of the initializer is not used,
        // because a fork replaces the pool in the child.
        return *Current();
    }
    std::shared_ptr<const T> Intern(T value) {
        // The view points into value, which is moved from only when make() runs. By then the
        // lookup is over and the view isn't used again.
        return Intern(View(value.data(), value.size()), [&value] { return std::move(value); });
    }
    // The copy is made by `make` only when the pool holds none.
    template <class Make>
    std::shared_ptr<const T> Intern(View view, Make&& make) {
        // Held across the lookup, the sweep and the insertion, so two threads that bring the same
        // new value end up sharing one entry.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = values_.find(view);
        if (it != values_.end()) return *it;
        // With nothing swept yet the first sweep comes at 256 entries. If 200 survive it, the next
        // comes at 2 * 200 + 256 = 656, so the cost of sweeping is spread over many insertions.
        if (values_.size() >= 2 * swept_ + 256) {
            // A count of 1 means only the pool holds the value. Nobody can gain a new reference
            // meanwhile, since the pool hands them out only under this lock.
            std::erase_if(values_, [](const auto& v) { return v.use_count() == 1; });
            swept_ = values_.size();
        }
        return *values_.insert(std::make_shared<const T>(make())).first;
    }

private:
    explicit Pool(Pool* inherited = nullptr) : inherited_(inherited) {}
    // Returns a reference to the pointer so that the fork handler can put the child's new pool in
    // its place.
    static Pool*& Current() {
        static Pool* current = new Pool;
        return current;
    }
    [[maybe_unused]] Pool* const inherited_;  // a forked child's: its parent's, still reachable
    std::mutex mutex_;
    std::unordered_set<std::shared_ptr<const T>, PoolKeys<T, View>, PoolKeys<T, View>> values_;
    // How many entries survived the last sweep. Guarded by mutex_, like values_.
    size_t swept_ = 0;
};

}  // namespace

// Empty text is represented by a null pointer and takes no room in the pool. The string passed in
// is moved into the pool when it is new, and dropped when an equal one is already there.
std::shared_ptr<const std::wstring> SharedText::Intern(std::wstring text) {
    if (text.empty()) return nullptr;
    return Pool<std::wstring, std::wstring_view>::Get().Intern(std::move(text));
}

std::shared_ptr<const std::wstring> SharedText::Intern(std::wstring_view text) {
    if (text.empty()) return nullptr;
    // The text is copied only if the pool lacks it, and before this returns, so the caller's
    // buffer need not outlive the call.
    return Pool<std::wstring, std::wstring_view>::Get().Intern(text, [text] { return std::wstring(text); });
}

// Looks the bytes up in place and copies them only on a miss. With a size of 0 the data pointer
// isn't touched, so it may be null.
SharedBytes SharedBytes::Pooled(const uint8_t* data, size_t size) {
    SharedBytes shared;
    if (size)
        shared.p_ = Pool<Bytes, ByteView>::Get().Intern(ByteView(data, size), [data, size] {
            return Bytes(data, data + size);
        });
    return shared;
}

SharedBytes SharedBytes::Pooled(Bytes bytes) {
    SharedBytes shared;
    if (!bytes.empty()) shared.p_ = Pool<Bytes, ByteView>::Get().Intern(std::move(bytes));
    return shared;
}

// A name is required and a description is optional. The has-flags keep an absent string apart from
// an empty one, so WriteDisplay can give back null or "" as it was received.
DWORD ReadDisplay(const FWPM_DISPLAY_DATA0& in, DisplayData& out) {
    out = DisplayData{};
    if (!in.name) return static_cast<DWORD>(FWP_E_NULL_DISPLAY_NAME);
    out.hasName = true;
    out.name = in.name;
    if (in.description) {
        out.hasDescription = true;
        out.description = in.description;
    }
    return ERROR_SUCCESS;
}

void WriteDisplay(Arena& arena, const DisplayData& in, FWPM_DISPLAY_DATA0& out) {
    out.name = in.hasName ? arena.String(in.name) : nullptr;
    out.description = in.hasDescription ? arena.String(in.description) : nullptr;
}

// ---- conditions ----------------------------------------------------------

namespace {

// Depends on the order of FWP_DATA_TYPE, where the signed and unsigned integers are contiguous:
// FWP_EMPTY lies below them, the floating types above.
bool IsInteger(uint32_t t) { return t >= FWP_UINT8 && t <= FWP_INT64; }

// <0, 0, >0 for two values of one type.
int CompareSame(const Value& a, const Value& b) {
    // Addresses are stored with the most significant byte first, so comparing byte by byte gives
    // their numeric order.
    if (a.type == FWP_BYTE_ARRAY16_TYPE) return memcmp(a.bytes.data(), b.bytes.data(), 16);
    if (a.type >= FWP_INT8 && a.type <= FWP_INT64) {
        // Compared as unsigned, a stored -1 would be the largest number and a range from -1 to 5
        // would look reversed.
        int64_t x = static_cast<int64_t>(a.num), y = static_cast<int64_t>(b.num);
        return x < y ? -1 : x > y;
    }
    return a.num < b.num ? -1 : a.num > b.num;
}

}  // namespace

// Checks one condition against the layer it is for, in order: the field exists, the match type is
// known, then the rules for ranges, for address masks and for single values. The first rule broken
// decides the error.
DWORD ValidateCondition(const Condition& c, const LayerInfo& layer) {
    const FieldInfo* field = FindField(c.field);
    if (!field) return static_cast<DWORD>(FWP_E_CONDITION_NOT_FOUND);
    if (c.match >= FWP_MATCH_TYPE_MAX) return static_cast<DWORD>(FWP_E_INVALID_PARAMETER);
    // A field can have a different type for each address family, so the layer decides which one
    // the value must have.
    uint32_t expected = layer.v6 ? field->v6Type : field->v4Type;
    const Value& v = c.value;
    if (v.type == FWP_RANGE_TYPE) {
        if (c.match != FWP_MATCH_RANGE) return static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH);
        // Both bounds are checked before CompareSame, which looks only at the first one's type and
        // assumes the second shares it.
        if (v.Range()[0].type != expected || v.Range()[1].type != expected)
            return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
        if (!IsInteger(expected) && expected != FWP_BYTE_ARRAY16_TYPE)
            return static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH);
        // Equal bounds pass and make a range of a single value.
        if (CompareSame(v.Range()[0], v.Range()[1]) > 0) return static_cast<DWORD>(FWP_E_INVALID_RANGE);
        return ERROR_SUCCESS;
    }
    // The other half of the pairing: a range match needs a range value, just as a range value
    // needs a range match.
    if (c.match == FWP_MATCH_RANGE) return static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH);
    if (v.type == FWP_V4_ADDR_MASK || v.type == FWP_V6_ADDR_MASK) {
        // The comparison with layer.v6 rejects both mix-ups, an IPv4 mask in an IPv6 layer and an
        // IPv6 prefix in an IPv4 one.
        if (field->type != FWPM_FIELD_IP_ADDRESS || (v.type == FWP_V6_ADDR_MASK) != layer.v6)
            return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
        if (c.match != FWP_MATCH_EQUAL && c.match != FWP_MATCH_NOT_EQUAL)
            return static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH);
        if (v.type == FWP_V4_ADDR_MASK) {
            FWP_V4_ADDR_AND_MASK m;
            memcpy(&m, v.bytes.data(), sizeof m);
            // The mask's set bits must be leading ones.
            uint32_t inverted = ~m.mask;
            if ((inverted & (inverted + 1)) != 0) return static_cast<DWORD>(FWP_E_INVALID_NET_MASK);
        } else if (v.bytes[16] > 128) {
            return static_cast<DWORD>(FWP_E_INVALID_NET_MASK);
        }
        return ERROR_SUCCESS;
    }
    // The type must be exact and nothing is widened: a UINT8 value is refused for a UINT16 field
    // even if the number would fit.
    if (v.type != expected) return static_cast<DWORD>(FWP_E_TYPE_MISMATCH);
    switch (c.match) {
        case FWP_MATCH_EQUAL:
        case FWP_MATCH_NOT_EQUAL:
            return ERROR_SUCCESS;
        case FWP_MATCH_GREATER:
        case FWP_MATCH_LESS:
        case FWP_MATCH_GREATER_OR_EQUAL:
        case FWP_MATCH_LESS_OR_EQUAL:
            // Ordering needs a type with an order that CompareSame knows, so blobs, SIDs and
            // strings can only be matched for equality or inequality.
            return (IsInteger(v.type) || v.type == FWP_BYTE_ARRAY16_TYPE)
                       ? ERROR_SUCCESS
                       : static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH);
        case FWP_MATCH_FLAGS_ALL_SET:
        case FWP_MATCH_FLAGS_ANY_SET:
        case FWP_MATCH_FLAGS_NONE_SET:
            return IsInteger(v.type) ? ERROR_SUCCESS : static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH);
        default:
            return static_cast<DWORD>(FWP_E_MATCH_TYPE_MISMATCH);
    }
}

// ---- objects out -----------------------------------------------------------

void WriteFilter(Arena& arena, const Filter& head, FWPM_FILTER0& out) {
    // The key and id live in the head, the rest in the body it points to, which must not be null.
    const FilterBody& f = *head.body;
    memset(&out, 0, sizeof out);
    out.filterKey = head.key;
    WriteDisplay(arena, f.display, out.displayData);
    out.flags = f.flags;
    if (f.hasProvider) {
        out.providerKey = arena.New<GUID>();
        *out.providerKey = f.provider;
    }
    WriteBlob(arena, f.data, out.providerData);
    out.layerKey = f.layer;
    out.subLayerKey = f.sublayer;
    WriteValue(arena, f.weight, out.weight);
    out.numFilterConditions = static_cast<UINT32>(f.conditions.size());
    if (!f.conditions.empty()) {
        // The conditions are one contiguous array, as the API's count and pointer require. A
        // filter with none keeps the null pointer from the zeroing.
        out.filterCondition = arena.New<FWPM_FILTER_CONDITION0>(f.conditions.size());
        for (size_t i = 0; i < f.conditions.size(); ++i) {
            out.filterCondition[i].fieldKey = f.conditions[i].field;
            out.filterCondition[i].matchType = static_cast<FWP_MATCH_TYPE>(f.conditions[i].match);
            WriteConditionValue(arena, f.conditions[i].value, out.filterCondition[i].conditionValue);
        }
    }
    out.action.type = f.actionType;
    // The action's filter type and callout key share a union and are both GUIDs, so this one
    // assignment serves either kind of action.
    out.action.filterType = f.actionKey;
    // The target is a union of a 64-bit raw context and a 16-byte key. Copying 16 bytes carries
    // over whichever was stored.
    memcpy(&out.providerContextKey, f.context, 16);
    out.filterId = head.id;
    // The effective weight goes out as a UINT64, which the union holds by pointer, while the
    // weight above keeps its stored type.
    out.effectiveWeight.type = FWP_UINT64;
    out.effectiveWeight.uint64 = arena.New<UINT64>();
    *out.effectiveWeight.uint64 = f.effectiveWeight;
}

void WriteProvider(Arena& arena, const Provider& p, FWPM_PROVIDER0& out) {
    memset(&out, 0, sizeof out);
    out.providerKey = p.key;
    WriteDisplay(arena, p.display, out.displayData);
    out.flags = p.flags;
    WriteBlob(arena, p.data, out.providerData);
    out.serviceName = p.hasServiceName ? arena.String(p.serviceName) : nullptr;
}

void WriteSubLayer(Arena& arena, const SubLayer& s, FWPM_SUBLAYER0& out) {
    memset(&out, 0, sizeof out);
    out.subLayerKey = s.key;
    WriteDisplay(arena, s.display, out.displayData);
    out.flags = s.flags;
    // Without a provider the key stays null from the zeroing, which tells the caller there is
    // none.
    if (s.hasProvider) {
        out.providerKey = arena.New<GUID>();
        *out.providerKey = s.provider;
    }
    WriteBlob(arena, s.data, out.providerData);
    out.weight = s.weight;
}

// ---- application ids -------------------------------------------------------

Bytes Utf16Bytes(const std::wstring& text, bool terminate) {
    Bytes out;
    out.reserve(text.size() * 2 + 2);
    auto unit = [&out](uint32_t u) {
        out.push_back(static_cast<uint8_t>(u & 0xFF));
        out.push_back(static_cast<uint8_t>(u >> 8));
    };
    for (wchar_t wc : text) {
        uint32_t c = static_cast<uint32_t>(wc);
        if (c >= 0x10000 && c <= 0x10FFFF) {
            c -= 0x10000;
            unit(0xD800 + (c >> 10));
            unit(0xDC00 + (c & 0x3FF));
        } else {
            // A value beyond the Unicode range becomes the replacement character U+FFFD, since it
            // has no UTF-16 form.
            unit(c > 0x10FFFF ? 0xFFFD : c);
        }
    }
    if (terminate) unit(0);
    return out;
}

namespace {

// "X:\..." or "\\server\share\..." -> the NT device path; empty when the
// drive has no device.
std::wstring DevicePathOf(const std::wstring& path) {
    // Dropping one of the two leading backslashes leaves the separator: "\\server\share\a.exe"
    // becomes "\Device\Mup\server\share\a.exe".
    if (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\') return L"\\Device\\Mup" + path.substr(1);
    if (path.size() >= 2 && path[1] == L':') {
        wchar_t device[1024];
        std::wstring drive = path.substr(0, 2);
        if (!QueryDosDeviceW(drive.c_str(), device, 1024)) return L"";
        // If C: maps to "\Device\HarddiskVolume1", then "C:\a\b.exe" becomes
        // "\Device\HarddiskVolume1\a\b.exe". The result of the query can be a list of strings, and
        // only the first, up to its null, is used.
        return device + path.substr(2);
    }
    return L"";
}

}  // namespace

namespace {

// The canonical form of an existing host path, as realpath gives it, from
// one walk of the kernel's instead of a look at every component.
bool CanonicalPath(const std::string& host, std::string& out) {
    // O_PATH resolves the name, links included, without needing permission to read the file.
    const int fd = open(host.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) return false;
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX];
    const ssize_t n = readlink(link, buffer, sizeof buffer);
    close(fd);
    static const char kDeleted[] = " (deleted)";
    const size_t deleted = sizeof kDeleted - 1;
    // A result that fills the buffer may be cut short, and the kernel marks an unlinked file with
    // the suffix. Both go to realpath below, which also gives the right answer for a file whose
    // real name ends that way.
    if (n > 0 && n < static_cast<ssize_t>(sizeof buffer) && buffer[0] == '/' &&
        !(static_cast<size_t>(n) > deleted && memcmp(buffer + n - deleted, kDeleted, deleted) == 0)) {
        // readlink adds no terminator, so the length has to come from n.
        out.assign(buffer, static_cast<size_t>(n));
        return true;
    }
    // Without /proc, or gone meanwhile: the C library's way.
    char* real = realpath(host.c_str(), nullptr);
    if (!real) return false;
    out = real;
    free(real);
    return true;
}

}  // namespace

// Builds an application id: the program's NT device path in lower case, as UTF-16 with a
// terminator. With requireFile the program must exist. Without it, a path that can't be resolved
// is translated from its text alone.
bool AppIdOf(const std::wstring& program, Bytes& appId, bool requireFile, DWORD& error) {
    error = ERROR_SUCCESS;
    // The name is matched in any case but written in this one spelling, and it is a bare name, not
    // a device path. When a file is required, "System" is treated like any other path.
    if (!requireFile && CompareStringOrdinal(program.c_str(), -1, L"System", -1, TRUE) == CSTR_EQUAL) {
        appId = Utf16Bytes(L"System", true);
        return true;
    }
    std::wstring device;
    std::string host;
    if (HostPathOf(program, host)) {
        std::string real;
        if (CanonicalPath(host, real)) {
            // Going through the canonical path means that a program reached by a link gets the id
            // of the file itself.
            device = DevicePathOf(FinalWindowsPathOf(real));
        } else if (requireFile) {
            // Tells a missing file from a missing directory: if the parent resolves, only the file
            // is absent. For "/x" the parent comes out empty and stands for the root.
            std::string parent = host.substr(0, host.rfind('/'));
            char* p = realpath(parent.empty() ? "/" : parent.c_str(), nullptr);
            error = p ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
            free(p);
            return false;
        }
    } else if (requireFile) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // Reached with an empty device when the file couldn't be resolved and wasn't required, or when
    // its resolved path had no device.
    if (device.empty()) device = DevicePathOf(program);
    if (device.empty()) {
        error = ERROR_PATH_NOT_FOUND;
        return false;
    }
    // Ids are plain bytes, so folding the case here lets two spellings of one path give equal ids.
    CharLowerBuffW(device.data(), static_cast<DWORD>(device.size()));
    appId = Utf16Bytes(device, true);
    return true;
}

}  // namespace winsim::wfp

using namespace winsim::wfp;

void FwpmFreeMemory0(void** p) {
    if (!p || !*p) return;
    // Declared outside the locked block so that the arena's blocks are freed after the lock is
    // released.
    std::unique_ptr<Arena> arena;
    {
        std::lock_guard<std::mutex> lock(HandedMutex());
        auto it = Handed().find(*p);
        // An address that isn't in the map, for instance one already freed through another copy of
        // the pointer, frees nothing, and the caller's pointer is still set to null.
        if (it != Handed().end()) {
            arena = std::move(it->second);
            Handed().erase(it);
        }
    }
    *p = nullptr;
}

DWORD FwpmGetAppIdFromFileName0(PCWSTR fileName, FWP_BYTE_BLOB** appId) {
    NoteApiUse();
    if (!fileName || !appId) return ERROR_INVALID_PARAMETER;
    Bytes bytes;
    DWORD error = 0;
    // On failure *appId is left as the caller had it, and no memory is handed out.
    if (!AppIdOf(fileName, bytes, true, error)) return error;
    auto arena = std::make_unique<Arena>();
    FWP_BYTE_BLOB* blob = arena->New<FWP_BYTE_BLOB>();
    WriteBlob(*arena, bytes, *blob);
    // The blob and its bytes share this arena, so one FwpmFreeMemory0 on the blob releases both.
    // Moving the arena's owner doesn't move its blocks, so the pointer stays good.
    Hand(blob, std::move(arena));
    *appId = blob;
    return ERROR_SUCCESS;
}
