// The one JSON value type: configuration files, pipe messages and manifests
// all pass through it. The writer has a compact and a pretty form; the reader
// is strict, with fixed limits and fixed lower-case error texts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The reader refuses a text with more values than this (containers, scalars
// and the top-level value all count; object keys do not).
constexpr size_t kMaxJsonValues = 1000000;

// The children of a value: one pointer wide, with the size and capacity kept
// in front of the items, so that an empty container costs nothing and a value
// stays small; the reader allocates each container once at its final size.
// Offers the part of std::vector that the users of Json rely on.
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
            ::operator delete(block);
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
    friend bool operator==(const JsonVector& a, const std::vector<T>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    struct Block {
        size_t size;
        size_t capacity;
    };

    static T* Items(Block* block) noexcept { return reinterpret_cast<T*>(block + 1); }

    static Block* Allocate(size_t capacity) {
        static_assert(alignof(T) <= alignof(Block));
        Block* block = static_cast<Block*>(::operator new(sizeof(Block) + capacity * sizeof(T)));
        block->size = 0;
        block->capacity = capacity;
        return block;
    }
    static void DestroyItems(Block* block) noexcept {
        T* items = Items(block);
        for (size_t i = 0, n = block->size; i < n; ++i) items[i].~T();
    }
    static void Release(Block* block) noexcept {
        if (!block) return;
        DestroyItems(block);
        ::operator delete(block);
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
            ::operator delete(block);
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
    std::string stringValue;          // UTF-8, never validated
    JsonVector<Json> elements;         // array
    JsonVector<std::string> keys;      // object: member names in insertion order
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
    static bool Parse(std::string_view text, Json& target, std::string* error = nullptr);
};

// The reply of a failed request on a pipe: {"ok":false,"error":<text>}.
Json ErrorReply(const std::wstring& text);
