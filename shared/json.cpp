#include "shared/json.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/win.h"
#include "shared/text.h"

// ---------------------------------------------------------------------------
// Runs of blocks

// The count of blocks still in use, and the blocks after it. While the reader
// cuts from a run the count holds a large bias besides, so that blocks freed
// meanwhile cannot bring it to zero; the reader takes the bias off, less the
// blocks it cut, when it moves on.
struct JsonChunk {
    std::atomic<uint64_t> used;
};

void JsonChunkRelease(JsonChunk* chunk) noexcept {
    if (chunk->used.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(chunk);
}

// Cuts the blocks of one text. The first run is sized to the text (its values
// take several times its bytes), so a short message takes little; later runs
// double up to kLargestRun bytes, header included. A block larger than
// kLargestBlock gets its own heap block.
class JsonBuilder {
public:
    explicit JsonBuilder(size_t textSize)
        : nextRun_(std::clamp<size_t>(textSize * 4, kSmallestRun, kLargestRun)) {}
    JsonBuilder(const JsonBuilder&) = delete;
    JsonBuilder& operator=(const JsonBuilder&) = delete;
    ~JsonBuilder() { Retire(); }

    // Room for n bytes of text in s, replacing what s held; the caller fills it.
    char* StringRoom(JsonString& s, size_t n) {
        if (n <= JsonString::kInline) return s.Reserve(n);
        JsonChunk* owner;
        char* base = static_cast<char*>(Take(sizeof(JsonChunk*) + n + 1, owner));
        std::memcpy(base, &owner, sizeof owner);
        char* text = base + sizeof owner;
        text[n] = '\0';
        s.Release();
        s.SetHeap(text, n);
        return text;
    }

    // Gives the empty `out` a block of exactly n items.
    template <typename T>
    void Size(JsonVector<T>& out, size_t n) {
        using Block = typename JsonVector<T>::Block;
        JsonChunk* owner;
        Block* block = static_cast<Block*>(Take(sizeof(Block) + n * sizeof(T), owner));
        block->size = 0;
        block->capacity = n;
        block->owner = owner;
        out.Release(std::exchange(out.head_, block));
    }

    // Moves n items to the end of `out`, which has room for them.
    template <typename T>
    static void MoveIn(JsonVector<T>& out, T* from, size_t n) noexcept {
        T* to = out.data() + out.size();
        for (size_t i = 0; i < n; ++i) ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
        out.head_->size += n;
    }

private:
    static constexpr size_t kSmallestRun = 1024;
    static constexpr size_t kLargestRun = 65536;
    static constexpr size_t kLargestBlock = 8192;
    static constexpr uint64_t kBias = uint64_t{1} << 62;

    void* Take(size_t bytes, JsonChunk*& owner) {
        bytes = (bytes + 7) & ~size_t{7};
        if (bytes > kLargestBlock) {
            owner = nullptr;
            return ::operator new(bytes);
        }
        if (static_cast<size_t>(end_ - next_) < bytes) NextRun(bytes);
        void* block = next_;
        next_ += bytes;
        ++cut_;
        owner = run_;
        return block;
    }

    void NextRun(size_t bytes) {
        Retire();
        const size_t size = std::max(nextRun_, sizeof(JsonChunk) + bytes);
        nextRun_ = std::min(2 * nextRun_, kLargestRun);
        void* memory = ::operator new(size);
        run_ = ::new (memory) JsonChunk{kBias};
        next_ = static_cast<char*>(memory) + sizeof(JsonChunk);
        end_ = static_cast<char*>(memory) + size;
    }

    void Retire() noexcept {
        if (!run_) return;
        const uint64_t off = kBias - cut_;
        if (run_->used.fetch_sub(off, std::memory_order_acq_rel) == off) ::operator delete(run_);
        run_ = nullptr;
        next_ = end_ = nullptr;
        cut_ = 0;
    }

    JsonChunk* run_ = nullptr;
    char* next_ = nullptr;
    char* end_ = nullptr;
    uint64_t cut_ = 0;
    size_t nextRun_;
};

std::ostream& operator<<(std::ostream& out, const JsonString& text) { return out << text.view(); }

// ---------------------------------------------------------------------------
// Values

Json::Json(bool value) : kind(Bool), boolValue(value) {}

Json::Json(int value)
    : kind(Number), hasInt(true), intValue(value), doubleValue(static_cast<double>(value)) {}

Json::Json(int64_t value)
    : kind(Number), hasInt(true), intValue(value), doubleValue(static_cast<double>(value)) {}

Json::Json(const char* utf8) : kind(String) {
    if (utf8) stringValue = utf8;
}

Json::Json(const std::wstring& text) : kind(String), stringValue(ToUtf8(text)) {}

Json::Json(const wchar_t* text) : kind(String) {
    if (text) stringValue = ToUtf8(text);
}

Json& Json::operator=(const Json& other) {
    if (this != &other) *this = Json(other);
    return *this;
}

Json& Json::operator=(Json&& other) noexcept {
    if (this == &other) return *this;
    Json taken(std::move(other));
    kind = taken.kind;
    boolValue = taken.boolValue;
    hasInt = taken.hasInt;
    intValue = taken.intValue;
    doubleValue = taken.doubleValue;
    stringValue.swap(taken.stringValue);
    elements.swap(taken.elements);
    keys.swap(taken.keys);
    values.swap(taken.values);
    return *this;
}

Json Json::MakeArray() {
    Json j;
    j.kind = Array;
    return j;
}

Json Json::MakeObject() {
    Json j;
    j.kind = Object;
    return j;
}

bool Json::AsBool() const { return kind == Bool && boolValue; }

bool Json::AsBoolOr(bool def) const { return kind == Bool ? boolValue : def; }

int64_t Json::AsInt64Plain() const { return AsInt64(0); }

int64_t Json::AsInt64(int64_t def) const {
    if (kind != Number) return def;
    if (hasInt) return intValue;
    double d = doubleValue;
    if (std::isnan(d)) return 0;
    // 2^63 is exact as a double; anything at or beyond it saturates.
    constexpr double kTwo63 = 9223372036854775808.0;
    if (d >= kTwo63) return std::numeric_limits<int64_t>::max();
    if (d <= -kTwo63) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
}

std::wstring Json::AsWString(const std::wstring& def) const {
    if (kind != String) return def;
    return FromUtf8(stringValue);
}

bool Json::IsInteger() const {
    if (kind != Number) return false;
    if (hasInt) return true;
    double d = doubleValue;
    return std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18;
}

size_t Json::Size() const {
    if (kind == Array) return elements.size();
    if (kind == Object) return keys.size();
    return 0;
}

namespace {

const Json& NullJson() {
    static const Json null;
    return null;
}

// Byte-exact. Keys of one object mostly differ in length or first byte.
inline bool SameKey(std::string_view a, std::string_view b) {
    return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// Linear: objects here are small, and insertion order matters more than
// lookup speed.
ptrdiff_t FindKey(const JsonVector<JsonString>& keys, std::string_view key) {
    const size_t n = keys.size();
    for (size_t i = 0; i < n; ++i) {
        if (SameKey(keys[i], key)) return static_cast<ptrdiff_t>(i);
    }
    return -1;
}

}  // namespace

bool Json::Has(std::string_view key) const { return kind == Object && FindKey(keys, key) >= 0; }

const Json& Json::Get(std::string_view key) const {
    if (kind != Object) return NullJson();
    ptrdiff_t i = FindKey(keys, key);
    return i < 0 ? NullJson() : values[static_cast<size_t>(i)];
}

const Json& Json::At(size_t index) const {
    if (kind != Array || index >= elements.size()) return NullJson();
    return elements[index];
}

Json& Json::operator[](std::string_view key) {
    if (kind != Object) {
        JsonString first(key);  // the key may lie in what is dropped
        *this = MakeObject();
        keys.push_back(std::move(first));
        return values.emplace_back();
    }
    ptrdiff_t i = FindKey(keys, key);
    if (i >= 0) return values[static_cast<size_t>(i)];
    keys.emplace_back(key);
    return values.emplace_back();
}

void Json::PushBack(Json value) {
    if (kind != Array) *this = MakeArray();
    elements.push_back(std::move(value));
}

// ---------------------------------------------------------------------------
// Writer

namespace {

// True for the bytes that end a plain run inside a string: the quote, the
// backslash and the control bytes.
constexpr auto kStringStops = [] {
    struct Table {
        bool stop[256];
    } t{};
    for (int i = 0; i < 0x20; ++i) t.stop[i] = true;
    t.stop[0x22] = true;
    t.stop[0x5C] = true;
    return t;
}();

// The first byte at or after p that ends a plain run, or end. Eight bytes at a
// time: in each test the lowest flagged byte is always a true match (a false
// flag can only follow a true one), so it gives the position.
inline const char* FindStringStop(const char* p, const char* end) {
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101ull;
        constexpr uint64_t kHigh = 0x8080808080808080ull;
        while (end - p >= 8) {
            uint64_t w;
            std::memcpy(&w, p, 8);
            const uint64_t quote = w ^ (kOnes * 0x22);
            const uint64_t slash = w ^ (kOnes * 0x5C);
            const uint64_t hit =
                (((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w)) & kHigh;
            if (hit) return p + (std::countr_zero(hit) >> 3);
            p += 8;
        }
    }
    while (p < end && !kStringStops.stop[static_cast<unsigned char>(*p)]) ++p;
    return p;
}

// 0: written as is; otherwise the letter after the backslash ('u' for \u00XX).
constexpr auto kEscapes = [] {
    struct Table {
        char c[256];
    } t{};
    for (int i = 0; i < 0x20; ++i) t.c[i] = 'u';
    t.c[0x22] = '"';
    t.c[0x5C] = '\\';
    t.c[0x0A] = 'n';
    t.c[0x0D] = 'r';
    t.c[0x09] = 't';
    return t;
}();

// The text being written. The string is kept at its full capacity and written
// through a pointer; Room(n) makes sure n more bytes fit, so the steps below
// write without a check per byte. Finish cuts it to what was written.
class JsonOut {
public:
    // Writes after the first `from` bytes of `out`.
    explicit JsonOut(std::string& out, size_t from = 0) : out_(out) {
        out_.resize(std::max(out_.capacity(), from));
        p_ = out_.data() + from;
        limit_ = out_.data() + out_.size();
    }

    char* Room(size_t n) {
        if (static_cast<size_t>(limit_ - p_) < n) Grow(n);
        return p_;
    }
    void Advance(char* to) { p_ = to; }
    void Finish() { out_.resize(static_cast<size_t>(p_ - out_.data())); }

private:
    void Grow(size_t n) {
        const size_t used = static_cast<size_t>(p_ - out_.data());
        out_.resize(std::max(2 * out_.size(), used + n));
        p_ = out_.data() + used;
        limit_ = out_.data() + out_.size();
    }

    std::string& out_;
    char* p_;
    char* limit_;
};

// Copies n bytes, reading and writing only within them: the short runs of
// keys and small strings without a call per run.
inline char* CopyBytes(char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
        uint64_t head, tail;
        std::memcpy(&head, from, 8);
        std::memcpy(&tail, from + n - 8, 8);
        std::memcpy(to, &head, 8);
        std::memcpy(to + n - 8, &tail, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t head, tail;
        std::memcpy(&head, from, 4);
        std::memcpy(&tail, from + n - 4, 4);
        std::memcpy(to, &head, 4);
        std::memcpy(to + n - 4, &tail, 4);
    } else if (n < 4) {
        for (size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
    return to + n;
}

void WriteJsonString(std::string_view text, JsonOut& out) {
    static const char kHex[] = "0123456789abcdef";
    const char* s = text.data();
    const char* end = s + text.size();
    // Room for the text without escapes; each escape asks for its own.
    char* p = out.Room(text.size() + 2);
    *p++ = '"';
    for (;;) {
        const char* stop = FindStringStop(s, end);
        p = CopyBytes(p, s, static_cast<size_t>(stop - s));
        if (stop == end) break;
        out.Advance(p);
        // The escape, the rest of the text and the closing quote.
        p = out.Room(6 + static_cast<size_t>(end - stop));
        const unsigned char b = static_cast<unsigned char>(*stop);
        const char e = kEscapes.c[b];
        *p++ = '\\';
        if (e == 'u') {
            const char u[5] = {'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
            std::memcpy(p, u, 5);
            p += 5;
        } else {
            *p++ = e;
        }
        s = stop + 1;
    }
    *p++ = '"';
    out.Advance(p);
}

// A double whose exact decimal value has at most 17 significant digits and
// lies within printf's plain notation for "%.17g" (from 1e-4 up): "%.17g"
// prints exactly those digits. That is every double of the form n / 2^k
// with few digits, such as 0.5 or 1234.625. False for the rest.
bool WriteShortBinaryFraction(double d, char*& p) {
    const uint64_t bits = std::bit_cast<uint64_t>(d);
    const int biased = static_cast<int>((bits >> 52) & 0x7FF);
    if (biased == 0 || biased == 0x7FF) return false;  // zero, subnormal, infinite, NaN
    uint64_t m = (bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    int e = 1075 - biased;  // d = m / 2^e
    if (e <= 0) return false;
    const int strip = std::min(std::countr_zero(m), e);
    m >>= strip;
    e -= strip;
    if (e == 0 || e > 24) return false;  // whole numbers go elsewhere
    // m / 2^e = m * 5^e / 10^e, and m * 5^e is odd, so no trailing zero.
    constexpr uint64_t kMaxDigits17 = 99999999999999999ull;
    uint64_t n = m;
    for (int i = 0; i < e; ++i) {
        if (n > kMaxDigits17 / 5) return false;
        n *= 5;
    }
    if (std::fabs(d) < 1e-4) return false;  // printf writes those with an exponent
    char digits[24];
    auto r = std::to_chars(digits, digits + sizeof digits, n);
    const int count = static_cast<int>(r.ptr - digits);
    if (bits >> 63) *p++ = '-';
    if (count <= e) {
        *p++ = '0';
        *p++ = '.';
        for (int i = count; i < e; ++i) *p++ = '0';
        p = CopyBytes(p, digits, static_cast<size_t>(count));
    } else {
        p = CopyBytes(p, digits, static_cast<size_t>(count - e));
        *p++ = '.';
        p = CopyBytes(p, digits + count - e, static_cast<size_t>(e));
    }
    return true;
}

void WriteNumber(const Json& v, JsonOut& out) {
    // Every form below fits in 64 bytes, the longest being "%.17g" of a
    // negative double with a three-digit exponent.
    char* p = out.Room(64);
    if (v.hasInt) {
        p = std::to_chars(p, p + 64, static_cast<long long>(v.intValue)).ptr;
    } else {
        double d = v.doubleValue;
        if (!std::isfinite(d)) {
            std::memcpy(p, "null", 4);
            p += 4;
        } else if (d == std::floor(d) && std::fabs(d) < 1e15) {
            p = std::to_chars(p, p + 64, static_cast<long long>(d)).ptr;
        } else if (!WriteShortBinaryFraction(d, p)) {
            // Shortest form that is identical to printf's "%.17g".
            p = std::to_chars(p, p + 64, d, std::chars_format::general, 17).ptr;
        }
    }
    out.Advance(p);
}

inline void Put(JsonOut& out, char c) {
    char* p = out.Room(1);
    *p++ = c;
    out.Advance(p);
}

// A line feed and the indentation of `depth`, after an optional separator.
void Indent(JsonOut& out, char separator, int depth) {
    const size_t spaces = static_cast<size_t>(depth) * 2;
    char* p = out.Room(spaces + 2);
    if (separator) *p++ = separator;
    *p++ = '\n';
    std::memset(p, ' ', spaces);
    out.Advance(p + spaces);
}

void WriteJson(const Json& v, JsonOut& out, bool pretty, int depth) {
    switch (v.kind) {
    case Json::Bool: {
        char* p = out.Room(5);
        if (v.boolValue) {
            std::memcpy(p, "true", 4);
            out.Advance(p + 4);
        } else {
            std::memcpy(p, "false", 5);
            out.Advance(p + 5);
        }
        return;
    }
    case Json::Number:
        WriteNumber(v, out);
        return;
    case Json::String:
        WriteJsonString(v.stringValue, out);
        return;
    case Json::Array: {
        Put(out, '[');
        const size_t n = v.elements.size();
        for (size_t i = 0; i < n; ++i) {
            const char separator = i ? ',' : '\0';
            if (pretty)
                Indent(out, separator, depth + 1);
            else if (separator)
                Put(out, separator);
            WriteJson(v.elements[i], out, pretty, depth + 1);
        }
        if (pretty && n) Indent(out, '\0', depth);
        Put(out, ']');
        return;
    }
    case Json::Object: {
        Put(out, '{');
        const size_t n = v.keys.size();
        for (size_t i = 0; i < n; ++i) {
            const char separator = i ? ',' : '\0';
            if (pretty)
                Indent(out, separator, depth + 1);
            else if (separator)
                Put(out, separator);
            WriteJsonString(v.keys[i], out);
            char* p = out.Room(2);
            *p++ = ':';
            if (pretty) *p++ = ' ';
            out.Advance(p);
            WriteJson(v.values[i], out, pretty, depth + 1);
        }
        if (pretty && n) Indent(out, '\0', depth);
        Put(out, '}');
        return;
    }
    default: {
        char* p = out.Room(4);
        std::memcpy(p, "null", 4);
        out.Advance(p + 4);
        return;
    }
    }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view utf8) {
    JsonOut writer(out, out.size());
    WriteJsonString(utf8, writer);
    writer.Finish();
}

struct JsonWriter::Out {
    explicit Out(std::string& text) : out(text) {}
    JsonOut out;
};

JsonWriter::JsonWriter(std::string& out, bool pretty) : pretty_(pretty) {
    out.clear();
    out_ = new Out(out);
}

JsonWriter::~JsonWriter() { delete out_; }

void JsonWriter::BeforeValue() {
    ++values_;
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (filled_.empty()) return;
    const char separator = filled_.back() ? ',' : '\0';
    filled_.back() = true;
    if (pretty_)
        Indent(out_->out, separator, static_cast<int>(filled_.size()));
    else if (separator)
        Put(out_->out, separator);
}

void JsonWriter::BeginObject() {
    BeforeValue();
    Put(out_->out, '{');
    filled_.push_back(false);
}

void JsonWriter::EndObject() {
    const bool filled = filled_.back();
    filled_.pop_back();
    if (pretty_ && filled) Indent(out_->out, '\0', static_cast<int>(filled_.size()));
    Put(out_->out, '}');
}

void JsonWriter::BeginArray() {
    BeforeValue();
    Put(out_->out, '[');
    filled_.push_back(false);
}

void JsonWriter::EndArray() {
    const bool filled = filled_.back();
    filled_.pop_back();
    if (pretty_ && filled) Indent(out_->out, '\0', static_cast<int>(filled_.size()));
    Put(out_->out, ']');
}

void JsonWriter::Key(std::string_view utf8) {
    // A key is no value: its separator and line come before it all the same.
    BeforeValue();
    --values_;
    WriteJsonString(utf8, out_->out);
    char* p = out_->out.Room(2);
    *p++ = ':';
    if (pretty_) *p++ = ' ';
    out_->out.Advance(p);
    afterKey_ = true;
}

void JsonWriter::String(std::string_view utf8) {
    BeforeValue();
    WriteJsonString(utf8, out_->out);
}

void JsonWriter::String(const std::wstring& text) { String(std::wstring_view(text)); }

void JsonWriter::String(const wchar_t* text) { String(text ? std::wstring_view(text) : std::wstring_view()); }

void JsonWriter::String(std::wstring_view text) {
    // One conversion into a buffer that holds any result (at most three
    // bytes for each UTF-16 unit), the same text as ToUtf8's.
    utf8_.resize(text.size() * 3);
    int n = text.empty() ? 0
                         : WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8_.data(),
                                               static_cast<int>(utf8_.size()), nullptr, nullptr);
    utf8_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    String(std::string_view(utf8_));
}

void JsonWriter::Bool(bool value) {
    BeforeValue();
    char* p = out_->out.Room(5);
    if (value) {
        std::memcpy(p, "true", 4);
        out_->out.Advance(p + 4);
    } else {
        std::memcpy(p, "false", 5);
        out_->out.Advance(p + 5);
    }
}

void JsonWriter::Int(int64_t value) {
    BeforeValue();
    char* p = out_->out.Room(64);
    p = std::to_chars(p, p + 64, static_cast<long long>(value)).ptr;
    out_->out.Advance(p);
}

void JsonWriter::Finish() { out_->out.Finish(); }

std::string Json::Dump(bool pretty) const {
    std::string text;
    JsonOut out(text);
    WriteJson(*this, out, pretty, 0);
    out.Finish();
    return text;
}

// ---------------------------------------------------------------------------
// Reader

namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kGathered = 16;

// The elements of an open array, and the first members of an open object, are
// gathered here and moved into an exactly sized vector when it closes, so
// each container is copied once and costs one block; an object that outgrows
// kGathered continues in its own vectors, where its keys are indexed. Chunks
// never move, so a slot stays valid while nested values push more. The first
// chunk lives in the stack itself: a small text, such as a pipe message,
// needs no other.
template <typename T>
class ScratchStack {
public:
    ScratchStack() = default;
    ScratchStack(const ScratchStack&) = delete;
    ScratchStack& operator=(const ScratchStack&) = delete;
    ~ScratchStack() {
        for (size_t i = 0; i < made_; ++i) (*this)[i].~T();
        for (size_t k = 1; k < kChunks && more_[k]; ++k) ::operator delete(more_[k]);  // made in order
    }

    size_t Size() const { return size_; }

    T& operator[](size_t i) {
        size_t offset;
        const size_t chunk = Locate(i, offset);
        return Chunk(chunk)[offset];
    }

    // A slot that is empty, whatever it held before.
    // Slots are made when first reached, so that a stack that stays
    // shallow costs little to set up.
    T& Push() {
        if (next_ == limit_) NextChunk();
        T* slot = next_++;
        if (size_++ == made_) {
            ::new (static_cast<void*>(slot)) T();
            ++made_;
        } else {
            Reset(*slot);
        }
        return *slot;
    }

    void PopTo(size_t size) {
        size_ = size;
        Seat();
    }

    // Moves the slots from `base` up into the empty `out` and pops them; its
    // block, from the builder, has room for `more` items besides.
    void MoveOut(size_t base, JsonVector<T>& out, JsonBuilder& build, size_t more = 0) {
        build.Size(out, size_ - base + more);
        size_t offset;
        size_t chunk = Locate(base, offset);
        for (size_t left = size_ - base; left;) {
            T* p = Chunk(chunk) + offset;
            const size_t n = std::min(left, (kFirst << chunk) - offset);
            JsonBuilder::MoveIn(out, p, n);
            left -= n;
            ++chunk;
            offset = 0;
        }
        PopTo(base);
    }

private:
    static constexpr size_t kFirst = 32;
    // Every slot holds a value read, and a text holds at most kMaxJsonValues
    // of them (and one more that the count then refuses).
    static constexpr size_t kChunks = 16;
    static_assert(kFirst * ((size_t{1} << kChunks) - 1) > kMaxJsonValues + 1);

    // Chunk k holds kFirst << k slots and starts at slot kFirst * (2^k - 1).
    static size_t Locate(size_t i, size_t& offset) {
        const size_t chunk = static_cast<size_t>(std::bit_width(i / kFirst + 1)) - 1;
        offset = i - kFirst * ((size_t{1} << chunk) - 1);
        return chunk;
    }

    T* Chunk(size_t k) { return k == 0 ? reinterpret_cast<T*>(first_) : more_[k]; }

    // Points next_ at slot size_ when its chunk exists.
    void Seat() {
        size_t offset;
        const size_t chunk = Locate(size_, offset);
        if (T* base = Chunk(chunk)) {
            next_ = base + offset;
            limit_ = base + (kFirst << chunk);
        } else {
            next_ = limit_ = nullptr;
        }
    }

    void NextChunk() {
        size_t offset;
        const size_t chunk = Locate(size_, offset);
        if (chunk >= kChunks) throw std::length_error("JSON scratch stack");
        if (!Chunk(chunk)) more_[chunk] = static_cast<T*>(::operator new((kFirst << chunk) * sizeof(T)));
        next_ = Chunk(chunk) + offset;
        limit_ = Chunk(chunk) + (kFirst << chunk);
    }

    static void Reset(JsonString& s) { s.clear(); }
    static void Reset(Json& j) {
        j.kind = Json::Null;
        j.boolValue = false;
        j.hasInt = false;
        j.intValue = 0;
        j.doubleValue = 0.0;
        j.stringValue.clear();
        j.elements.clear();
        j.keys.clear();
        j.values.clear();
    }

    alignas(T) unsigned char first_[kFirst * sizeof(T)];
    T* more_[kChunks] = {};  // chunk k at more_[k], from 1 up
    size_t size_ = 0;
    size_t made_ = 0;  // slots below this hold a value
    T* next_ = reinterpret_cast<T*>(first_);            // slot size_, when its chunk exists
    T* limit_ = reinterpret_cast<T*>(first_) + kFirst;  // end of that chunk
};

// The position of a value off the sink's path (or with no sink).
constexpr size_t kOffPath = static_cast<size_t>(-1);

struct JsonReader {
    JsonReader(const char* begin, const char* last, JsonElementSink* elementSink)
        : pos(begin),
          end(last),
          sink(elementSink),
          onPath(elementSink ? 0 : kOffPath),
          whole(static_cast<size_t>(last - begin)) {}

    const char* pos;
    const char* end;
    const char* error = nullptr;  // the first failure wins
    size_t count = 0;
    size_t probes = 0;  // slots the key indexes looked at
    JsonElementSink* sink;
    // Of the value about to be read: how many names of the sink's path lead
    // to it from the top, or kOffPath.
    size_t onPath;
    // Declared first among the parts so that it goes last: the scratch slots
    // may still hold blocks cut from its run.
    JsonBuilder whole;
    // Where blocks are cut now: the whole text's builder, or one element's
    // that the sink takes.
    JsonBuilder* build = &whole;
    ScratchStack<Json> values;
    ScratchStack<JsonString> keys;
    std::string text;  // a string with escapes, while it is decoded
};

bool Fail(JsonReader& r, const char* message) {
    if (!r.error) r.error = message;
    return false;
}

inline bool IsDigit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline void SkipJsonWhitespace(JsonReader& r) {
    const char* p = r.pos;
    const char* end = r.end;
    if (p == end || !IsJsonSpace(*p)) return;  // compact text
    ++p;
    // Indentation comes in runs of spaces.
    constexpr uint64_t kSpaces = 0x2020202020202020ull;
    for (uint64_t w; end - p >= 8 && (std::memcpy(&w, p, 8), w == kSpaces);) p += 8;
    while (p < end && IsJsonSpace(*p)) ++p;
    r.pos = p;
}

inline int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p, or -1.
inline int32_t Hex4(const char* p) {
    int32_t code = 0;
    for (int i = 0; i < 4; ++i) {
        int h = HexValue(p[i]);
        if (h < 0) return -1;
        code = (code << 4) | h;
    }
    return code;
}

void AppendUtf8(std::string& out, uint32_t cp) {
    char b[4];
    size_t n;
    if (cp < 0x80) {
        b[0] = static_cast<char>(cp);
        n = 1;
    } else if (cp < 0x800) {
        b[0] = static_cast<char>(0xC0 | (cp >> 6));
        b[1] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        b[0] = static_cast<char>(0xE0 | (cp >> 12));
        b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[2] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        b[0] = static_cast<char>(0xF0 | (cp >> 18));
        b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        b[3] = static_cast<char>(0x80 | (cp & 0x3F));
        n = 4;
    }
    out.append(b, n);
}

// Position at the opening quote; out is replaced by the bytes. Most strings
// have no escapes and are copied at once; the rest are decoded into the
// reader's buffer first.
bool ParseJsonString(JsonReader& r, JsonString& out) {
    const char* p = r.pos + 1;
    const char* end = r.end;
    {
        const char* run = p;
        p = FindStringStop(p, end);
        if (p == end) return Fail(r, "unterminated string");
        if (*p == '"') {
            const size_t n = static_cast<size_t>(p - run);
            CopyBytes(r.build->StringRoom(out, n), run, n);
            r.pos = p + 1;
            return true;
        }
        p = run;
    }
    std::string& text = r.text;
    text.clear();
    for (;;) {
        const char* run = p;
        p = FindStringStop(p, end);
        if (p == end) return Fail(r, "unterminated string");
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            text.append(run, p);
            char* to = r.build->StringRoom(out, text.size());
            if (!text.empty()) std::memcpy(to, text.data(), text.size());
            r.pos = p + 1;
            return true;
        }
        if (c < 0x20) return Fail(r, "unescaped control character in string");
        text.append(run, p);
        ++p;  // the backslash
        if (p == end) return Fail(r, "unterminated string");
        char e = *p++;
        switch (e) {
        case '"': text.push_back('"'); break;
        case '\\': text.push_back('\\'); break;
        case '/': text.push_back('/'); break;
        case 'b': text.push_back('\b'); break;
        case 'f': text.push_back('\f'); break;
        case 'n': text.push_back('\n'); break;
        case 'r': text.push_back('\r'); break;
        case 't': text.push_back('\t'); break;
        case 'u': {
            if (end - p < 4) return Fail(r, "bad \\u escape");
            int32_t code = Hex4(p);
            if (code < 0) return Fail(r, "bad \\u escape");
            p += 4;
            uint32_t cp = static_cast<uint32_t>(code);
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (end - p < 6 || p[0] != '\\' || p[1] != 'u') return Fail(r, "lone surrogate");
                int32_t low = Hex4(p + 2);
                if (low < 0xDC00 || low > 0xDFFF) return Fail(r, "bad surrogate pair");
                p += 6;
                cp = 0x10000 + (cp - 0xD800) * 0x400 + (static_cast<uint32_t>(low) - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                return Fail(r, "lone surrogate");
            }
            AppendUtf8(text, cp);
            break;
        }
        default:
            return Fail(r, "bad escape");
        }
    }
}

// The digits of an out-of-range double decide between overflow and underflow:
// the power of ten of its first significant digit.
bool Overflows(const char* s, const char* end) {
    const char* p = s;
    if (*p == '-') ++p;
    int64_t lead = 0;  // power of ten of the first non-zero digit, before the exponent
    bool seen = false;
    int64_t intDigits = 0;
    while (p < end && IsDigit(*p)) {
        if (!seen && *p != '0') {
            seen = true;
            intDigits = 0;
        }
        if (seen) ++intDigits;
        ++p;
    }
    if (seen) lead = intDigits - 1;
    if (p < end && *p == '.') {
        ++p;
        int64_t place = -1;
        while (p < end && IsDigit(*p)) {
            if (!seen && *p != '0') {
                seen = true;
                lead = place;
            }
            --place;
            ++p;
        }
    }
    if (!seen) return false;  // zero never overflows
    int64_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative = false;
        if (*p == '+' || *p == '-') negative = *p++ == '-';
        while (p < end && IsDigit(*p)) {
            if (exponent < 1000000000) exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (negative) exponent = -exponent;
    }
    return lead + exponent > 0;
}

// The full conversion, for what the fast paths leave: many digits, large
// exponents, integers beyond 64 bits.
bool ParseDouble(JsonReader& r, const char* s, const char* p, bool negative, Json& out) {
    double d = 0.0;
    auto res = std::from_chars(s, p, d);
    if (res.ec == std::errc::result_out_of_range) {
        if (Overflows(s, p)) return Fail(r, "number out of range");
        d = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || !std::isfinite(d)) {
        return Fail(r, "number out of range");
    }
    out.doubleValue = d;
    return true;
}

// Powers of ten that are exact doubles.
constexpr double kExactPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

bool ParseNumber(JsonReader& r, Json& out) {
    const char* s = r.pos;
    const char* p = s;
    const char* end = r.end;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
        if (p == end || !IsDigit(*p)) return Fail(r, "bad number");
    }
    // The digits are summed while they are read; up to 19 of them cannot
    // overflow.
    uint64_t digits = 0;
    const char* first = p;
    if (*p == '0') {
        ++p;
        if (p < end && IsDigit(*p)) return Fail(r, "bad number (leading zero)");
    } else {
        for (; p < end && IsDigit(*p); ++p) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
    }
    const ptrdiff_t intDigits = p - first;
    if (p == end || (*p != '.' && *p != 'e' && *p != 'E')) {
        r.pos = p;
        out.kind = Json::Number;
        int64_t value;
        bool exact = true;
        if (intDigits <= 18) {
            value = negative ? -static_cast<int64_t>(digits) : static_cast<int64_t>(digits);
        } else {
            auto res = std::from_chars(s, p, value);
            exact = res.ec == std::errc() && res.ptr == p;
        }
        if (exact) {
            out.hasInt = true;
            out.intValue = value;
            out.doubleValue = static_cast<double>(value);
            return true;
        }
        return ParseDouble(r, s, p, negative, out);
    }
    ptrdiff_t fracDigits = 0;
    if (*p == '.') {
        ++p;
        if (p == end || !IsDigit(*p)) return Fail(r, "bad number");
        const char* f = p;
        for (; p < end && IsDigit(*p); ++p) digits = digits * 10 + static_cast<uint64_t>(*p - '0');
        fracDigits = p - f;
    }
    int64_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negativeExponent = false;
        if (p < end && (*p == '+' || *p == '-')) negativeExponent = *p++ == '-';
        if (p == end || !IsDigit(*p)) return Fail(r, "bad number");
        for (; p < end && IsDigit(*p); ++p) {
            if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
        }
        if (negativeExponent) exponent = -exponent;
    }
    r.pos = p;
    out.kind = Json::Number;
    // Up to 15 digits and a power of ten that is exact: one correctly
    // rounded operation gives the nearest double, as a full conversion would.
    const int64_t scale = exponent - fracDigits;
    if (intDigits + fracDigits <= 15 && scale >= -22 && scale <= 22) {
        double d = static_cast<double>(digits);
        d = scale < 0 ? d / kExactPowers[-scale] : d * kExactPowers[scale];
        out.doubleValue = negative ? -d : d;
        return true;
    }
    return ParseDouble(r, s, p, negative, out);
}

// A container at `depth` whose opening bracket is at the current position.
bool ParseJsonObject(JsonReader& r, int depth, Json& out);
bool ParseJsonArray(JsonReader& r, int depth, Json& out);

inline bool ParseJsonValue(JsonReader& r, int depth, Json& out) {
    if (depth > kMaxDepth) return Fail(r, "nesting too deep");
    if (++r.count > kMaxJsonValues) return Fail(r, "too many values");
    SkipJsonWhitespace(r);
    if (r.pos == r.end) return Fail(r, "unexpected end of input");
    const char c = *r.pos;
    if (c == '"') {
        out.kind = Json::String;
        return ParseJsonString(r, out.stringValue);
    }
    if (c == '-' || IsDigit(c)) return ParseNumber(r, out);
    if (c == '{') return ParseJsonObject(r, depth, out);
    if (c == '[') return ParseJsonArray(r, depth, out);
    const size_t left = static_cast<size_t>(r.end - r.pos);
    if (left >= 4 && std::memcmp(r.pos, "true", 4) == 0) {
        out.kind = Json::Bool;
        out.boolValue = true;
        r.pos += 4;
        return true;
    }
    if (left >= 5 && std::memcmp(r.pos, "false", 5) == 0) {
        out.kind = Json::Bool;
        r.pos += 5;
        return true;
    }
    if (left >= 4 && std::memcmp(r.pos, "null", 4) == 0) {
        r.pos += 4;
        return true;
    }
    return Fail(r, "unexpected character");
}

// The keys of one large object hashed with a key drawn once per process
// (SipHash-1-3): the writer of a text cannot choose member names that meet
// in one run of slots, which made an unkeyed hash's index as slow as a scan.
struct KeyHashKey {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
};

const KeyHashKey& TheKeyHashKey() {
    static const KeyHashKey key = [] {
        KeyHashKey k;
        if (!NT_SUCCESS(BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&k), sizeof k,
                                        BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            // Never seen; what is at hand then still differs from run to run.
            const void* here = &k;
            k.k0 = reinterpret_cast<uintptr_t>(here) ^ GetTickCount64();
            k.k1 = (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^ reinterpret_cast<uintptr_t>(&TheKeyHashKey);
        }
        return k;
    }();
    return key;
}

inline uint64_t Rotl(uint64_t v, int n) { return (v << n) | (v >> (64 - n)); }

struct SipState {
    uint64_t v0, v1, v2, v3;
    void Round() {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }
    void Absorb(uint64_t m) {
        v3 ^= m;
        Round();
        v0 ^= m;
    }
};

uint64_t KeyHash(std::string_view text) {
    const KeyHashKey& key = TheKeyHashKey();
    SipState s{0x736f6d6570736575ull ^ key.k0, 0x646f72616e646f6dull ^ key.k1, 0x6c7967656e657261ull ^ key.k0,
               0x7465646279746573ull ^ key.k1};
    const char* p = text.data();
    size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        uint64_t m;
        std::memcpy(&m, p, 8);
        s.Absorb(m);
    }
    uint64_t last = static_cast<uint64_t>(text.size()) << 56;
    for (size_t i = 0; i < n; ++i) last |= static_cast<uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
    s.Absorb(last);
    s.v2 ^= 0xff;
    s.Round();
    s.Round();
    s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Slots looked at by the indexes of the last text read on this thread.
thread_local size_t g_keyProbes = 0;

// The members of a large object by the hash of their keys, so checking a new
// key for a repeat costs the same however many members came before (a linear
// scan made 200,000 keys take minutes).
class KeyIndex {
public:
    explicit KeyIndex(size_t& probes) : probes_(probes) {}

    // The position of an earlier key equal to keys.back(), or the last
    // position when there is none (which is then recorded).
    size_t FindOrAdd(const JsonVector<JsonString>& keys) {
        const size_t last = keys.size() - 1;
        if (2 * keys.size() > slots_.size()) Rebuild(keys, last);
        const size_t mask = slots_.size() - 1;
        for (size_t i = KeyHash(keys[last]) & mask;; i = (i + 1) & mask) {
            ++probes_;
            if (slots_[i] == 0) {
                slots_[i] = last + 1;
                return last;
            }
            if (SameKey(keys[slots_[i] - 1], keys[last])) return slots_[i] - 1;
        }
    }

private:
    // Room for twice the members so far, from the keys before `count`.
    void Rebuild(const JsonVector<JsonString>& keys, size_t count) {
        slots_.assign(std::bit_ceil(std::max<size_t>(64, 4 * keys.size())), 0);
        const size_t mask = slots_.size() - 1;
        for (size_t k = 0; k < count; ++k) {
            size_t i = KeyHash(keys[k]) & mask;
            while (slots_[i] != 0) {
                i = (i + 1) & mask;
                ++probes_;
            }
            slots_[i] = k + 1;
        }
    }

    size_t& probes_;
    std::vector<size_t> slots_;  // position + 1; 0 is a free slot
};

bool ParseJsonObject(JsonReader& r, int depth, Json& out) {
    out.kind = Json::Object;
    ++r.pos;
    SkipJsonWhitespace(r);
    if (r.pos < r.end && *r.pos == '}') {
        ++r.pos;
        return true;
    }
    // The first members gather on the scratch stacks (member i at base + i);
    // a large object continues in its own vectors.
    const size_t keyBase = r.keys.Size();
    const size_t valueBase = r.values.Size();
    bool gathering = true;
    KeyIndex index(r.probes);
    // The gathered keys, for the repeat check; their slots stay put.
    std::string_view seen[kGathered];
    const size_t here = r.onPath;
    for (;;) {
        SkipJsonWhitespace(r);
        if (r.pos == r.end || *r.pos != '"') return Fail(r, "expected object key");
        if (gathering && r.keys.Size() - keyBase == kGathered) {
            r.keys.MoveOut(keyBase, out.keys, *r.build, kGathered);
            r.values.MoveOut(valueBase, out.values, *r.build, kGathered);
            gathering = false;
        }
        JsonString& key = gathering ? r.keys.Push() : out.keys.emplace_back();
        if (!ParseJsonString(r, key)) return Fail(r, "expected object key");
        SkipJsonWhitespace(r);
        if (r.pos == r.end || *r.pos != ':') return Fail(r, "expected ':'");
        ++r.pos;
        r.onPath = kOffPath;
        if (here != kOffPath && here < r.sink->path.size() && SameKey(key, r.sink->path[here])) {
            r.onPath = here + 1;
            r.sink->Restart(here + 1);
        }
        // A repeated key keeps its first position and takes the last value.
        const size_t members = gathering ? r.keys.Size() - 1 - keyBase : out.keys.size() - 1;
        size_t earlier = members;
        if (gathering) {
            const std::string_view name = key;
            for (size_t i = 0; i < members; ++i) {
                if (SameKey(seen[i], name)) {
                    earlier = i;
                    break;
                }
            }
            if (earlier == members) seen[members] = name;
        } else {
            earlier = index.FindOrAdd(out.keys);
        }
        if (earlier == members) {
            Json& value = gathering ? r.values.Push() : out.values.emplace_back();
            if (!ParseJsonValue(r, depth + 1, value)) return false;
        } else {
            if (gathering)
                r.keys.PopTo(keyBase + members);
            else
                out.keys.pop_back();
            Json value;
            if (!ParseJsonValue(r, depth + 1, value)) return false;
            (gathering ? r.values[valueBase + earlier] : out.values[earlier]) = std::move(value);
        }
        SkipJsonWhitespace(r);
        if (r.pos == r.end) return Fail(r, "expected ',' or '}'");
        const char sep = *r.pos++;
        if (sep == ',') continue;
        if (sep == '}') {
            if (gathering) {
                r.keys.MoveOut(keyBase, out.keys, *r.build);
                r.values.MoveOut(valueBase, out.values, *r.build);
            }
            return true;
        }
        return Fail(r, "expected ',' or '}'");
    }
}

// The sink's array, after its opening bracket: each element is read with
// blocks of its own, handed over and dropped before the next, so the memory
// of one serves the next.
bool SinkElements(JsonReader& r, int depth) {
    r.onPath = kOffPath;
    size_t lastSize = 0;
    for (size_t index = 0;; ++index) {
        const char* from = r.pos;
        JsonBuilder build(lastSize);
        JsonBuilder* const outer = std::exchange(r.build, &build);
        Json element;
        const bool read = ParseJsonValue(r, depth + 1, element);
        r.build = outer;
        if (!read) return false;
        lastSize = static_cast<size_t>(r.pos - from);
        r.sink->Take(element, index);
        SkipJsonWhitespace(r);
        if (r.pos == r.end) return Fail(r, "expected ',' or ']'");
        const char sep = *r.pos++;
        if (sep == ',') continue;
        if (sep == ']') return true;
        return Fail(r, "expected ',' or ']'");
    }
}

bool ParseJsonArray(JsonReader& r, int depth, Json& out) {
    out.kind = Json::Array;
    ++r.pos;
    SkipJsonWhitespace(r);
    if (r.pos < r.end && *r.pos == ']') {
        ++r.pos;
        return true;
    }
    if (r.onPath != kOffPath && r.onPath == r.sink->path.size()) return SinkElements(r, depth);
    r.onPath = kOffPath;
    // All elements gather on the scratch stack, whose chunks never move, so
    // even a long array is copied once, into its exactly sized block.
    const size_t base = r.values.Size();
    for (;;) {
        Json& element = r.values.Push();
        if (!ParseJsonValue(r, depth + 1, element)) return false;
        SkipJsonWhitespace(r);
        if (r.pos == r.end) return Fail(r, "expected ',' or ']'");
        const char sep = *r.pos++;
        if (sep == ',') continue;
        if (sep == ']') {
            r.values.MoveOut(base, out.elements, *r.build);
            return true;
        }
        return Fail(r, "expected ',' or ']'");
    }
}

}  // namespace

bool Json::Parse(std::string_view text, Json& target, std::string* error, JsonElementSink* sink) {
    JsonReader r{text.data(), text.data() + text.size(), sink};
    Json value;
    bool ok = ParseJsonValue(r, 0, value);
    g_keyProbes = r.probes;
    if (ok) {
        SkipJsonWhitespace(r);
        if (r.pos != r.end) ok = Fail(r, "trailing characters");
    }
    if (!ok) {
        if (error) *error = r.error;
        return false;
    }
    target = std::move(value);
    return true;
}

size_t JsonKeyIndexProbes() { return g_keyProbes; }

Json ErrorReply(const std::wstring& text) {
    Json reply = Json::MakeObject();
    reply["ok"] = false;
    reply["error"] = text;
    return reply;
}
