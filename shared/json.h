// The one JSON value type: configuration files, pipe messages and manifests
// all pass through it. The writer has a compact and a pretty form; the reader
// is strict, with fixed limits and fixed lower-case error texts.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The reader refuses a text with more values than this (containers, scalars
// and the top-level value all count; object keys do not).
constexpr size_t kMaxJsonValues = 1000000;

// Memory that the reader cuts the containers and long strings of one text
// from, a run at a time, instead of asking the heap for each. Every block cut
// from a run counts; the run goes back to the heap with its last block,
// whichever thread frees that one.
struct JsonChunk;
void JsonChunkRelease(JsonChunk* chunk) noexcept;
// The reader's access to how values keep their parts.
class JsonBuilder;
class JsonElementSink;

// Text of a value: UTF-8 bytes, never validated, zero bytes allowed. Sixteen
// bytes wide; up to kInline bytes live in the value itself, longer texts in
// an exactly sized block that ends with a zero byte (the reader cuts it from
// its run). Offers the part of std::string that the users of Json rely on.
class JsonString {
public:
    static constexpr size_t kInline = 15;
    static constexpr size_t npos = std::string_view::npos;

    JsonString() noexcept { SetInlineSize(0); }
    explicit JsonString(std::string_view text) { Init(text.data(), text.size()); }
    explicit JsonString(const char* text) { Init(text, text ? std::strlen(text) : 0); }
    JsonString(const JsonString& other) { Init(other.data(), other.size()); }
    JsonString(JsonString&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.SetInlineSize(0);
    }
    // The new text is in place before the old one goes: the source may lie
    // inside it.
    JsonString& operator=(const JsonString& other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    JsonString& operator=(JsonString&& other) noexcept {
        if (this != &other) {
            Release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.SetInlineSize(0);
        }
        return *this;
    }
    JsonString& operator=(std::string_view text) { return assign(text.data(), text.size()); }
    JsonString& operator=(const char* text) { return assign(text, text ? std::strlen(text) : 0); }
    ~JsonString() { Release(); }

    JsonString& assign(const char* text, size_t n) {
        JsonString made;
        made.Init(text, n);
        swap(made);
        return *this;
    }
    JsonString& assign(std::string_view text) { return assign(text.data(), text.size()); }
    JsonString& append(std::string_view text) {
        const size_t n = size();
        if (IsInline() && n + text.size() <= kInline) {
            std::memmove(bytes_ + n, text.data(), text.size());
            SetInlineSize(n + text.size());
            return *this;
        }
        JsonString made;
        char* to = made.Reserve(n + text.size());
        std::memcpy(to, data(), n);
        std::memcpy(to + n, text.data(), text.size());
        swap(made);
        return *this;
    }
    JsonString& operator+=(std::string_view text) { return append(text); }
    JsonString& operator+=(char c) { return append(std::string_view(&c, 1)); }
    void push_back(char c) { append(std::string_view(&c, 1)); }
    void clear() noexcept {
        Release();
        SetInlineSize(0);
    }
    void swap(JsonString& other) noexcept {
        unsigned char t[sizeof bytes_];
        std::memcpy(t, bytes_, sizeof bytes_);
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        std::memcpy(other.bytes_, t, sizeof bytes_);
    }

    size_t size() const noexcept { return IsInline() ? kInline - bytes_[kInline] : HeapSize(); }
    size_t length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return IsInline() ? reinterpret_cast<const char*>(bytes_) : HeapData(); }
    char* data() noexcept { return IsInline() ? reinterpret_cast<char*>(bytes_) : HeapData(); }
    const char* c_str() const noexcept { return data(); }
    const char* begin() const noexcept { return data(); }
    const char* end() const noexcept { return data() + size(); }
    char operator[](size_t i) const noexcept { return data()[i]; }
    char& operator[](size_t i) noexcept { return data()[i]; }

    std::string_view view() const noexcept { return std::string_view(data(), size()); }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(data(), size()); }

    size_t find(std::string_view what, size_t pos = 0) const noexcept { return view().find(what, pos); }
    size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
    size_t rfind(std::string_view what, size_t pos = npos) const noexcept { return view().rfind(what, pos); }
    size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
    bool starts_with(std::string_view what) const noexcept { return view().starts_with(what); }
    bool ends_with(std::string_view what) const noexcept { return view().ends_with(what); }
    std::string substr(size_t pos, size_t n = npos) const { return std::string(view().substr(pos, n)); }
    int compare(std::string_view other) const noexcept { return view().compare(other); }

    friend bool operator==(const JsonString& a, const JsonString& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const JsonString& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const JsonString& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator==(const JsonString& a, const std::string& b) noexcept { return a.view() == b; }
    friend std::strong_ordering operator<=>(const JsonString& a, const JsonString& b) noexcept {
        return a.view() <=> b.view();
    }
    friend std::strong_ordering operator<=>(const JsonString& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::string operator+(std::string a, const JsonString& b) { return std::move(a.append(b.view())); }
    friend std::string operator+(const char* a, const JsonString& b) { return std::string(a).append(b.view()); }
    friend std::string operator+(const JsonString& a, std::string_view b) {
        std::string out(a.view());
        out.append(b);
        return out;
    }
    friend std::string operator+(const JsonString& a, const char* b) { return a + std::string_view(b); }
    friend std::string operator+(const JsonString& a, const JsonString& b) { return a + b.view(); }
    friend std::ostream& operator<<(std::ostream& out, const JsonString& text);

private:
    // Room for n bytes, and the terminating zero after them, replacing the
    // text; the caller fills it.
    char* Reserve(size_t n) {
        Release();
        if (n <= kInline) {
            SetInlineSize(n);
            return reinterpret_cast<char*>(bytes_);
        }
        char* block = AllocateHeap(n);
        block[n] = '\0';
        SetHeap(block, n);
        return block;
    }

    friend class JsonBuilder;

    // The last byte tells the form: kInline - size for a text kept inline
    // (so a text of kInline bytes ends with the zero it needs), kHeap for one
    // kept in a block, whose pointer and size fill the bytes before it. The
    // block begins with the run it was cut from (null for its own heap
    // block); the pointer is to the text after that.
    static constexpr unsigned char kHeap = 0xFF;
    static constexpr size_t kSizeBytes = 16 - 1 - sizeof(char*);
    static_assert(sizeof(char*) <= 8);

    bool IsInline() const noexcept { return bytes_[kInline] != kHeap; }
    void SetInlineSize(size_t n) noexcept {
        bytes_[n] = 0;
        bytes_[kInline] = static_cast<unsigned char>(kInline - n);
    }
    char* HeapData() const noexcept {
        char* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    size_t HeapSize() const noexcept {
        size_t n = 0;
        for (size_t i = 0; i < kSizeBytes; ++i) n |= size_t{bytes_[sizeof(char*) + i]} << (8 * i);
        return n;
    }
    void SetHeap(char* block, size_t n) noexcept {
        std::memcpy(bytes_, &block, sizeof block);
        for (size_t i = 0; i < kSizeBytes; ++i) bytes_[sizeof(char*) + i] = static_cast<unsigned char>(n >> (8 * i));
        bytes_[kInline] = kHeap;
    }
    static char* AllocateHeap(size_t n) {
        char* base = static_cast<char*>(::operator new(sizeof(JsonChunk*) + n + 1));
        JsonChunk* none = nullptr;
        std::memcpy(base, &none, sizeof none);
        return base + sizeof none;
    }
    void Init(const char* text, size_t n) {
        char* to = n <= kInline ? reinterpret_cast<char*>(bytes_) : AllocateHeap(n);
        if (n) std::memcpy(to, text, n);
        if (n <= kInline) {
            SetInlineSize(n);
        } else {
            to[n] = '\0';
            SetHeap(to, n);
        }
    }
    void Release() noexcept {
        if (IsInline()) return;
        char* text = HeapData();
        JsonChunk* owner;
        std::memcpy(&owner, text - sizeof owner, sizeof owner);
        if (owner)
            JsonChunkRelease(owner);
        else
            ::operator delete(text - sizeof owner);
    }

    alignas(8) unsigned char bytes_[16];
};

// The children of a value: one pointer wide, with the size, the capacity and
// the run the block was cut from (if any) kept in front of the items, so that
// an empty container costs nothing and a value stays small; the reader
// allocates each container once at its final size. Offers the part of
// std::vector that the users of Json rely on.
template <typename T>
class JsonVector {
public:
    using value_type = T;
    using size_type = size_t;
    using difference_type = ptrdiff_t;
    using reference = T&;
    using const_reference = const T&;
    using pointer = T*;
    using const_pointer = const T*;
    using iterator = T*;
    using const_iterator = const T*;

    JsonVector() noexcept = default;
    JsonVector(std::initializer_list<T> items) {
        reserve(items.size());
        for (const T& item : items) emplace_back(item);
    }
    JsonVector(const JsonVector& other) {
        const size_t n = other.size();
        if (n == 0) return;
        Block* block = Allocate(n);
        T* to = Items(block);
        size_t done = 0;
        try {
            for (; done < n; ++done) ::new (static_cast<void*>(to + done)) T(other.data()[done]);
        } catch (...) {
            for (size_t i = 0; i < done; ++i) to[i].~T();
            Free(block);
            throw;
        }
        block->size = n;
        head_ = block;
    }
    JsonVector(JsonVector&& other) noexcept : head_(std::exchange(other.head_, nullptr)) {}
    // The old items go only after the new ones are in place: the source may
    // lie inside them.
    JsonVector& operator=(const JsonVector& other) {
        if (this != &other) {
            JsonVector copy(other);
            swap(copy);
        }
        return *this;
    }
    JsonVector& operator=(JsonVector&& other) noexcept {
        if (this != &other) {
            Block* old = std::exchange(head_, std::exchange(other.head_, nullptr));
            Release(old);
        }
        return *this;
    }
    JsonVector& operator=(std::initializer_list<T> items) { return *this = JsonVector(items); }
    ~JsonVector() { Release(head_); }

    size_t size() const noexcept { return head_ ? head_->size : 0; }
    size_t capacity() const noexcept { return head_ ? head_->capacity : 0; }
    bool empty() const noexcept { return size() == 0; }

    T* data() noexcept { return head_ ? Items(head_) : nullptr; }
    const T* data() const noexcept { return head_ ? Items(head_) : nullptr; }
    T* begin() noexcept { return data(); }
    T* end() noexcept { return data() + size(); }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size(); }
    const T* cbegin() const noexcept { return data(); }
    const T* cend() const noexcept { return data() + size(); }

    T& operator[](size_t i) noexcept { return Items(head_)[i]; }
    const T& operator[](size_t i) const noexcept { return Items(head_)[i]; }
    T& front() noexcept { return Items(head_)[0]; }
    const T& front() const noexcept { return Items(head_)[0]; }
    T& back() noexcept { return Items(head_)[head_->size - 1]; }
    const T& back() const noexcept { return Items(head_)[head_->size - 1]; }

    void reserve(size_t n) {
        if (n > capacity()) Reallocate(n);
    }
    template <typename... Args>
    T& emplace_back(Args&&... args) {
        if (head_ && head_->size < head_->capacity) {
            T* item = ::new (static_cast<void*>(Items(head_) + head_->size)) T(std::forward<Args>(args)...);
            ++head_->size;
            return *item;
        }
        return GrowAndEmplace(std::forward<Args>(args)...);
    }
    void push_back(const T& item) { emplace_back(item); }
    void push_back(T&& item) { emplace_back(std::move(item)); }
    void pop_back() noexcept {
        Items(head_)[--head_->size].~T();
    }
    void clear() noexcept {
        if (!head_) return;
        DestroyItems(head_);
        head_->size = 0;
    }
    T* erase(const T* first, const T* last) {
        T* from = begin() + (first - cbegin());
        const size_t count = static_cast<size_t>(last - first);
        if (count == 0) return from;
        T* const stop = end();
        T* to = std::move(from + count, stop, from);
        for (T* p = to; p != stop; ++p) p->~T();
        head_->size -= count;
        return from;
    }
    T* erase(const T* at) { return erase(at, at + 1); }
    void swap(JsonVector& other) noexcept { std::swap(head_, other.head_); }

    friend bool operator==(const JsonVector& a, const JsonVector& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    template <typename U>
    friend bool operator==(const JsonVector& a, const std::vector<U>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                          [](const T& x, const U& y) { return x == y; });
    }

private:
    friend class JsonBuilder;

    // owner: the run the block was cut from, or null for its own heap block.
    struct Block {
        size_t size;
        size_t capacity;
        JsonChunk* owner;
    };

    static T* Items(Block* block) noexcept { return reinterpret_cast<T*>(block + 1); }

    static Block* Allocate(size_t capacity) {
        static_assert(alignof(T) <= alignof(Block));
        Block* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity * sizeof(T)));
        block->size = 0;
        block->capacity = capacity;
        block->owner = nullptr;
        return block;
    }
    static void Free(Block* block) noexcept {
        if (block->owner)
            JsonChunkRelease(block->owner);
        else
            ::operator delete(block);
    }
    static void DestroyItems(Block* block) noexcept {
        T* items = Items(block);
        for (size_t i = 0, n = block->size; i < n; ++i) items[i].~T();
    }
    static void Release(Block* block) noexcept {
        if (!block) return;
        DestroyItems(block);
        Free(block);
    }
    // Moves the items into a block of `capacity`; items move without throwing.
    void Reallocate(size_t capacity) {
        Block* block = Allocate(capacity);
        MoveItems(block);
        Release(std::exchange(head_, block));
    }
    void MoveItems(Block* block) noexcept {
        if (!head_) return;
        T* from = Items(head_);
        T* to = Items(block);
        const size_t n = head_->size;
        for (size_t i = 0; i < n; ++i) ::new (static_cast<void*>(to + i)) T(std::move(from[i]));
        block->size = n;
    }
    // The new item is made before the old ones move: the arguments may refer
    // to one of them.
    template <typename... Args>
    T& GrowAndEmplace(Args&&... args) {
        const size_t n = size();
        Block* block = Allocate(n < 2 ? 4 : 2 * n);
        T* item;
        try {
            item = ::new (static_cast<void*>(Items(block) + n)) T(std::forward<Args>(args)...);
        } catch (...) {
            Free(block);
            throw;
        }
        MoveItems(block);
        block->size = n + 1;
        Release(std::exchange(head_, block));
        return *item;
    }

    Block* head_ = nullptr;
};

class Json {
public:
    enum Kind : uint32_t { Null = 0, Bool = 1, Number = 2, String = 3, Array = 4, Object = 5 };

    // The fields of other kinds stay cleared. A number keeps its double
    // always, and its exact 64-bit form beside it when it has one.
    uint32_t kind = Null;
    bool boolValue = false;
    bool hasInt = false;
    int64_t intValue = 0;
    double doubleValue = 0.0;
    JsonString stringValue;            // UTF-8, never validated
    JsonVector<Json> elements;         // array
    JsonVector<JsonString> keys;       // object: member names in insertion order
    JsonVector<Json> values;           // object: parallel to keys

    // Provided rather than defaulted, so that making an element does not zero
    // the whole value before the members set themselves.
    Json() noexcept {}
    Json(const Json&) = default;
    Json(Json&&) noexcept = default;
    // A value may be given one of its own members or elements: the source is
    // taken whole before what this value held is dropped.
    Json& operator=(const Json& other);
    Json& operator=(Json&& other) noexcept;
    ~Json() = default;
    Json(bool value);
    Json(int value);
    Json(int64_t value);
    // UTF-8 text; a null pointer gives an empty string.
    Json(const char* utf8);
    // Wide text, stored as UTF-8. The pointer form keeps a wide literal from
    // silently becoming a bool; a null pointer gives an empty string.
    Json(const std::wstring& text);
    Json(const wchar_t* text);

    static Json MakeArray();
    static Json MakeObject();

    // True only for a bool that is true.
    bool AsBool() const;
    // The integer form, else the double truncated toward zero and saturated
    // (NaN gives 0); `def` for anything but a number.
    int64_t AsInt64(int64_t def = 0) const;
    // The user interface's readers of reply members: the boolean, else `def`;
    // the number as AsInt64 reads it, else 0.
    bool AsBoolOr(bool def) const;
    int64_t AsInt64Plain() const;
    // A string's text; `def` for anything else.
    std::wstring AsWString(const std::wstring& def = std::wstring()) const;
    // A number with an exact integer form, or a finite whole double below
    // 9.2e18 in magnitude.
    bool IsInteger() const;
    // Elements of an array, members of an object, 0 otherwise.
    size_t Size() const;
    // Byte-exact member lookups by linear scan; Get and At give a shared null
    // value when there is no such member or element.
    bool Has(std::string_view key) const;
    const Json& Get(std::string_view key) const;
    const Json& At(size_t index) const;

    // Turns any other kind into an empty object first; a missing key is
    // appended with a null value.
    Json& operator[](std::string_view key);
    // Turns any other kind into an empty array first, then appends the value.
    void PushBack(Json value);

    // JSON text without a trailing line feed; pretty indents by two spaces.
    std::string Dump(bool pretty = false) const;
    // Reads the whole text. On failure the target is untouched and `error`
    // (when given) receives the reason, such as "unexpected character".
    // With a sink, the elements of its array go to it instead (below).
    static bool Parse(std::string_view text, Json& target, std::string* error = nullptr,
                      JsonElementSink* sink = nullptr);
};

// Takes the elements of one array of a text while Json::Parse reads them,
// each read with memory of its own and dropped once taken: a text of
// thousands of large elements is not held whole as values besides what the
// sink makes of them. The array is the value of the member that `path`
// names, object by object from the top value; the value read holds it empty.
// Everything else (the checks, the limits, the errors) is as without a sink.
class JsonElementSink {
public:
    explicit JsonElementSink(std::vector<std::string> path) : path(std::move(path)) {}
    virtual ~JsonElementSink() = default;

    const std::vector<std::string> path;

    // A member named by the first `names` of the path begins: whatever was
    // taken before belongs to a value it replaces (a repeated key keeps the
    // last value).
    virtual void Restart(size_t names) = 0;
    // The element at `index` of the array; the sink may move from it.
    virtual void Take(Json& element, size_t index) = 0;
};

// Appends UTF-8 text as a JSON string, quoted and escaped as Dump writes it:
// for texts written often enough that building a Json for them costs.
void AppendJsonString(std::string& out, std::string_view utf8);

// Writes JSON text straight from records of the program's own, value by
// value, as Dump writes the Json that holds the same values in the same
// order (the same bytes), without building that Json first. Members are a
// Key and then their value. The text replaces what `out` held; Finish ends
// it. A writer writes one text.
class JsonWriter {
public:
    JsonWriter(std::string& out, bool pretty);
    ~JsonWriter();
    JsonWriter(const JsonWriter&) = delete;
    JsonWriter& operator=(const JsonWriter&) = delete;

    void BeginObject();
    void EndObject();
    void BeginArray();
    void EndArray();
    void Key(std::string_view utf8);
    void String(std::string_view utf8);
    // As Json of the wide text: converted to UTF-8 first.
    void String(const std::wstring& text);
    void String(const wchar_t* text);
    void Bool(bool value);
    void Int(int64_t value);
    // Cuts `out` to what was written. Then no more is written.
    void Finish();
    // The values written so far, as the reader counts them (containers and
    // scalars; keys are none).
    size_t Values() const { return values_; }

private:
    // Before a value: its separator and line, unless it follows a key.
    void BeforeValue();
    void String(std::wstring_view text);

    struct Out;
    Out* out_;
    bool pretty_;
    bool afterKey_ = false;
    size_t values_ = 0;
    // Per open container: whether it holds anything yet.
    std::vector<bool> filled_;
    std::string utf8_;  // a wide text's conversion, kept for the next
};

// The reply of a failed request on a pipe: {"ok":false,"error":<text>}.
Json ErrorReply(const std::wstring& text);

// Slots that the reader's index of repeated keys looked at during the last
// Json::Parse on this thread (objects of more than 16 members are indexed):
// a measure of its work, for tests and benchmarks.
size_t JsonKeyIndexProbes();
