// An ordered map whose copies share their contents: entries live in leaves
// of up to 64, held by shared pointers, and a copy takes the leaves, not
// the entries. A change first gives the changed leaf a copy of its own, so
// a transaction made from the committed state costs what it changes, and
// comparing two states skips the leaves they still share. Internal to the
// filtering engine's stand-in.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace winsim::wfp {

template <class K, class V, class Less = std::less<K>>
class CowMap {
public:
    using value_type = std::pair<K, V>;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = CowMap::value_type;
        using difference_type = std::ptrdiff_t;
        using pointer = const value_type*;
        using reference = const value_type&;

        const_iterator() = default;
        const value_type& operator*() const { return map_->leaves_[leaf_]->items[at_]; }
        const value_type* operator->() const { return &**this; }
        const_iterator& operator++() {
            if (++at_ == map_->leaves_[leaf_]->items.size()) {
                ++leaf_;
                at_ = 0;
            }
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const { return leaf_ == other.leaf_ && at_ == other.at_; }
        bool operator!=(const const_iterator& other) const { return !(*this == other); }

    private:
        friend class CowMap;
        const_iterator(const CowMap* map, size_t leaf, size_t at) : map_(map), leaf_(leaf), at_(at) {}
        const CowMap* map_ = nullptr;
        size_t leaf_ = 0, at_ = 0;
    };

    const_iterator begin() const { return const_iterator(this, 0, 0); }
    const_iterator end() const { return const_iterator(this, leaves_.size(), 0); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    size_t count(const K& key) const { return find(key) != end() ? 1 : 0; }

    const_iterator find(const K& key) const {
        size_t leaf = LeafOf(key);
        if (leaf == leaves_.size()) return end();
        const auto& items = leaves_[leaf]->items;
        auto it = LowerBound(items, key);
        if (it == items.end() || less_(key, it->first)) return end();
        return const_iterator(this, leaf, static_cast<size_t>(it - items.begin()));
    }

    // The value of `key`, added with its default value when missing.
    V& operator[](const K& key) { return *Emplace(key).first; }

    // The value of `key` and whether it was added now, with its default
    // value: one search where a look-up and an insertion would make two.
    std::pair<V*, bool> Emplace(const K& key) {
        if (leaves_.empty()) {
            leaves_.push_back(NewLeaf());
            firsts_.push_back(key);
        }
        size_t leaf = LeafOf(key);
        if (leaf == leaves_.size()) leaf = 0;  // before every key: the first leaf takes it
        Own(leaf);
        auto* items = &leaves_[leaf]->items;
        auto it = LowerBound(*items, key);
        if (it != items->end() && !less_(key, it->first)) return {&it->second, false};
        size_t at = static_cast<size_t>(it - items->begin());
        if (items->size() == kLeafSize) {
            // A full leaf splits before it grows, so no leaf holds room for
            // more than a full one. It splits where the entry goes when that
            // is in its upper half: keys that only grow, at the end or
            // before a few larger ones that stay, fill each leaf instead of
            // leaving a trail of half-full ones.
            const size_t keep = at >= kLeafSize / 2 ? at : kLeafSize / 2;
            auto right = NewLeaf();
            right->items.assign(std::make_move_iterator(items->begin() + static_cast<std::ptrdiff_t>(keep)),
                                std::make_move_iterator(items->end()));
            items->resize(keep);
            const K first = right->items.empty() ? key : right->items.front().first;
            leaves_.insert(leaves_.begin() + static_cast<std::ptrdiff_t>(leaf) + 1, std::move(right));
            firsts_.insert(firsts_.begin() + static_cast<std::ptrdiff_t>(leaf) + 1, first);
            if (at >= keep) {
                ++leaf;
                at -= keep;
                items = &leaves_[leaf]->items;
            }
        }
        items->insert(items->begin() + static_cast<std::ptrdiff_t>(at), value_type(key, V()));
        ++size_;
        if (at == 0) firsts_[leaf] = key;
        return {&(*items)[at].second, true};
    }

    size_t erase(const K& key) {
        const_iterator it = find(key);
        if (it == end()) return 0;
        erase(it);
        return 1;
    }

    // Erases the entry and returns the one after it.
    const_iterator erase(const_iterator it) {
        const size_t leaf = it.leaf_;
        Own(leaf);
        auto& items = leaves_[leaf]->items;
        items.erase(items.begin() + static_cast<std::ptrdiff_t>(it.at_));
        --size_;
        if (items.empty()) {
            leaves_.erase(leaves_.begin() + static_cast<std::ptrdiff_t>(leaf));
            firsts_.erase(firsts_.begin() + static_cast<std::ptrdiff_t>(leaf));
            return const_iterator(this, leaf, 0);
        }
        if (it.at_ == 0) firsts_[leaf] = items.front().first;
        if (it.at_ == items.size()) return const_iterator(this, leaf + 1, 0);
        return const_iterator(this, leaf, it.at_);
    }

    void clear() {
        leaves_.clear();
        firsts_.clear();
        size_ = 0;
    }

    // Replaces the contents with `items`, which must be in key order with
    // no key twice: full leaves made in one pass, as a state read whole is
    // built, instead of one search and insertion per entry.
    void AssignSorted(std::vector<value_type>&& items) {
        clear();
        size_ = items.size();
        leaves_.reserve((items.size() + kLeafSize - 1) / kLeafSize);
        firsts_.reserve(leaves_.capacity());
        for (size_t at = 0; at < items.size(); at += kLeafSize) {
            auto leaf = NewLeaf();
            const size_t end = std::min(items.size(), at + kLeafSize);
            leaf->items.assign(std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(at)),
                               std::make_move_iterator(items.begin() + static_cast<std::ptrdiff_t>(end)));
            firsts_.push_back(leaf->items.front().first);
            leaves_.push_back(std::move(leaf));
        }
        items.clear();
    }

    // Gathers the entries into full leaves when a quarter or more of the
    // room the leaves hold is empty, as keys added at random leave it: a
    // state about to be kept long takes what its entries need. Leaves a copy
    // shares stay as they are for it.
    void Compact() {
        if (leaves_.size() * kLeafSize * 3 <= size_ * 4 + 3 * kLeafSize) return;
        std::vector<value_type> items;
        items.reserve(size_);
        for (auto& leaf : leaves_) {
            if (leaf.use_count() == 1)
                std::move(leaf->items.begin(), leaf->items.end(), std::back_inserter(items));
            else
                items.insert(items.end(), leaf->items.begin(), leaf->items.end());
            leaf.reset();
        }
        AssignSorted(std::move(items));
    }

    bool operator==(const CowMap& other) const {
        if (size_ != other.size_) return false;
        for (auto a = begin(), b = other.begin(); a != end(); ++a, ++b)
            if (less_(a->first, b->first) || less_(b->first, a->first) || !(a->second == b->second)) return false;
        return true;
    }
    bool operator!=(const CowMap& other) const { return !(*this == other); }

    // Calls `visit(before, after)` for each key whose entry differs between
    // the two maps: only in `before` (after is null), only in `after`
    // (before is null), or in both with values that are not equal. Leaves
    // the two still share are passed over whole, in key order.
    template <class Visit>
    static void Differences(const CowMap& before, const CowMap& after, Visit&& visit) {
        auto a = before.begin(), b = after.begin();
        const auto aEnd = before.end(), bEnd = after.end();
        while (a != aEnd || b != bEnd) {
            if (a != aEnd && b != bEnd && a.at_ == 0 && b.at_ == 0 &&
                before.leaves_[a.leaf_] == after.leaves_[b.leaf_]) {
                ++a.leaf_;
                ++b.leaf_;
                continue;
            }
            if (b == bEnd || (a != aEnd && before.less_(a->first, b->first))) {
                visit(&*a, static_cast<const value_type*>(nullptr));
                ++a;
            } else if (a == aEnd || before.less_(b->first, a->first)) {
                visit(static_cast<const value_type*>(nullptr), &*b);
                ++b;
            } else {
                if (!(a->second == b->second)) visit(&*a, &*b);
                ++a;
                ++b;
            }
        }
    }

private:
    static constexpr size_t kLeafSize = 64;
    struct Leaf {
        std::vector<value_type> items;
    };

    typename std::vector<value_type>::iterator LowerBound(std::vector<value_type>& items, const K& key) const {
        return std::lower_bound(items.begin(), items.end(), key,
                                [this](const value_type& item, const K& k) { return less_(item.first, k); });
    }
    typename std::vector<value_type>::const_iterator LowerBound(const std::vector<value_type>& items,
                                                                const K& key) const {
        return std::lower_bound(items.begin(), items.end(), key,
                                [this](const value_type& item, const K& k) { return less_(item.first, k); });
    }

    // The leaf whose keys' range holds `key`: the last whose first key is
    // not after it; leaves_.size() when the key comes before every leaf.
    size_t LeafOf(const K& key) const {
        auto it = std::upper_bound(firsts_.begin(), firsts_.end(), key,
                                   [this](const K& k, const K& first) { return less_(k, first); });
        if (it == firsts_.begin()) return leaves_.size();
        return static_cast<size_t>(it - firsts_.begin()) - 1;
    }

    // Room for a full leaf, made once: a leaf never grows past it.
    static std::shared_ptr<Leaf> NewLeaf() {
        auto leaf = std::make_shared<Leaf>();
        leaf->items.reserve(kLeafSize);
        return leaf;
    }

    // The leaf about to change is this map's own, not one a copy shares.
    void Own(size_t leaf) {
        if (leaves_[leaf].use_count() > 1) {
            auto own = NewLeaf();
            own->items = leaves_[leaf]->items;
            leaves_[leaf] = std::move(own);
        }
    }

    std::vector<std::shared_ptr<Leaf>> leaves_;
    std::vector<K> firsts_;
    size_t size_ = 0;
    Less less_{};
};

}  // namespace winsim::wfp
