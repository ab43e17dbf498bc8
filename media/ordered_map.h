// A small map that keeps its entries in insertion order (for the type
// switches of the file-type dialog and the preview cache). Look-ups are
// linear: both hold a few dozen entries at most.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace pixelfund {

template <class K, class V>
class OrderedMap {
 public:
  using Entry = std::pair<K, V>;

  V* find(const K& key) {
    for (auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  const V* find(const K& key) const {
    for (const auto& e : entries_) {
      if (e.first == key) return &e.second;
    }
    return nullptr;
  }
  bool contains(const K& key) const { return find(key) != nullptr; }

  // A present key keeps its place and takes the new value; a new key goes last.
  V& insert_or_assign(const K& key, V value) {
    if (V* v = find(key)) {
      *v = std::move(value);
      return *v;
    }
    entries_.emplace_back(key, std::move(value));
    return entries_.back().second;
  }

  // Removes the entry stored first, if any.
  void erase_first() {
    if (!entries_.empty()) entries_.erase(entries_.begin());
  }
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace pixelfund
