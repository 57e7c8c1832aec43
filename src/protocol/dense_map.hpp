// A small map with dense storage: keys in one vector, values at the same index in
// a deque. Erasing moves the last entry into the hole, so an erase moves no other
// entry; and appending to a deque never moves existing elements. Together this
// keeps pointers into any value that is not erased valid, which the session
// relies on: the payload pointers poll() hands out must survive failure callbacks
// that register new requests.
//
// Look-up is a linear scan over the contiguous key vector. The maps it serves are
// tiny (the handlers of a few telemetry ids; the pending requests, one per blocked
// caller), and for a few dozen 16- or 32-bit keys a scan of one or two cache lines
// beats hashing.
#pragma once

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace movrek::usb {

template <class Key, class Value>
class DenseMap {
 public:
  static constexpr size_t npos = size_t(-1);

  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  size_t index_of(Key key) const {
    for (size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return i;
    return npos;
  }

  Value* find(Key key) {
    const size_t i = index_of(key);
    return i == npos ? nullptr : &values_[i];
  }
  const Value* find(Key key) const {
    const size_t i = index_of(key);
    return i == npos ? nullptr : &values_[i];
  }

  // Replaces the value of an existing key in place, else appends.
  Value& insert_or_assign(Key key, Value value) {
    if (Value* existing = find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    keys_.push_back(key);
    values_.push_back(std::move(value));
    return values_.back();
  }

  Key key_at(size_t i) const { return keys_[i]; }
  Value& value_at(size_t i) { return values_[i]; }
  const Value& value_at(size_t i) const { return values_[i]; }

  // Moves the last entry into slot i; the entry now at i (if any) is the one that was last.
  void erase_at(size_t i) {
    if (i + 1 != keys_.size()) {
      keys_[i] = keys_.back();
      values_[i] = std::move(values_.back());
    }
    keys_.pop_back();
    values_.pop_back();
  }

  void clear() {
    keys_.clear();
    values_.clear();
  }

  bool erase(Key key) {
    const size_t i = index_of(key);
    if (i == npos) return false;
    erase_at(i);
    return true;
  }

 private:
  std::vector<Key> keys_;
  std::deque<Value> values_;
};

}  // namespace movrek::usb
