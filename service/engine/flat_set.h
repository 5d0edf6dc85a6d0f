// A set over values that live elsewhere (positions in a text or a list),
// hashed and compared through them. Open addressing with each slot's hash
// kept, so an insert allocates nothing of its own and growing never hashes a
// text again: the resolution and the fingerprint map each index thousands of
// entries, where a node per entry would cost an allocation each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

template <class Value, class Hash, class Equal>
class FlatSet {
public:
    FlatSet(size_t expected, Hash hash, Equal equal) : hash_(hash), equal_(equal) {
        size_t capacity = 16;
        while (capacity < expected * 2) capacity *= 2;
        slots_.resize(capacity);
    }

    // The value already present that equals `value`, or null once it is added.
    const Value* Insert(const Value& value) {
        const size_t hash = hash_(value);
        if (const Value* present = Find(value, hash)) return present;
        Add(value, hash);
        return nullptr;
    }

    // The value present that equals `key` (a value, or anything else the
    // equality compares with one), given the hash a value equal to `key`
    // would have; null when there is none.
    template <class Key>
    const Value* Find(const Key& key, size_t hash) const {
        const auto tag = static_cast<uint32_t>(hash);
        const size_t mask = slots_.size() - 1;
        for (size_t i = tag & mask; slots_[i].used; i = (i + 1) & mask) {
            const Slot& slot = slots_[i];
            if (slot.hash == tag && equal_(slot.value, key)) return &slot.value;
        }
        return nullptr;
    }

    // Adds a value known to be absent, with its hash.
    void Add(const Value& value, size_t hash) {
        if ((used_ + 1) * 2 > slots_.size()) Grow();
        Place(Slot{static_cast<uint32_t>(hash), true, value});
        ++used_;
    }

private:
    // Only the low half of a hash is kept: it picks the slot and rules out
    // most unequal values before they are compared.
    struct Slot {
        uint32_t hash = 0;
        bool used = false;
        Value value{};
    };

    void Place(const Slot& slot) {
        const size_t mask = slots_.size() - 1;
        size_t i = slot.hash & mask;
        while (slots_[i].used) i = (i + 1) & mask;
        slots_[i] = slot;
    }
    void Grow() {
        std::vector<Slot> old(slots_.size() * 2);
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.used) Place(slot);
    }

    Hash hash_;
    Equal equal_;
    std::vector<Slot> slots_;
    size_t used_ = 0;
};
