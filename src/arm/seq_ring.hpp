// A ring of records that one thread writes and any number of threads read, where nobody ever
// waits for anybody: the writer never looks at the readers, and a reader never takes a lock.
//
// Each slot is a small sequence lock. The writer marks it odd, stores the record, and marks it
// even with the position it now holds; a reader copies a slot and keeps the copy only when the
// mark before and after is the one its position expects, otherwise the writer has lapped it.
// Record words are relaxed atomics, so a copy racing the writer is defined behaviour (and
// ThreadSanitizer sees it as such). The newest record's slot is the last one the writer will
// touch again, so reading the latest value only retries if the reader was held off for a lap.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

namespace movrek::usb {

template <class Record, size_t Capacity>
class SeqRing {
  static_assert(std::is_trivially_copyable_v<Record>);
  static_assert(Capacity >= 2);

 public:
  static constexpr size_t kCapacity = Capacity;

  // Writer only.
  void publish(const Record& record) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    const uint64_t position = written_.load(std::memory_order_relaxed);
    Slot& slot = slots_[position % Capacity];
    slot.mark.store(mark_of(position) - 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);  // the odd mark before any word
    for (size_t i = 0; i < kWords; ++i) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + i * sizeof word, std::min(sizeof word, sizeof record - i * sizeof word));
      slot.words[i].store(word, std::memory_order_relaxed);
    }
    slot.mark.store(mark_of(position), std::memory_order_release);
    written_.store(position + 1, std::memory_order_release);
  }

  // Records published so far; position p holds the p-th from 0.
  uint64_t written() const { return written_.load(std::memory_order_acquire); }

  // Copies the record at `position`; false when the writer has overwritten it or is doing so.
  bool copy(uint64_t position, Record& record) const {
    const Slot& slot = slots_[position % Capacity];
    if (slot.mark.load(std::memory_order_acquire) != mark_of(position)) return false;
    uint64_t words[kWords];
    for (size_t i = 0; i < kWords; ++i) words[i] = slot.words[i].load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);  // the words before the second look
    if (slot.mark.load(std::memory_order_relaxed) != mark_of(position)) return false;
    std::memcpy(&record, words, sizeof record);
    return true;
  }

  // Copies the newest record and returns how many were published up to it (0: none yet, and
  // `record` is left alone).
  uint64_t copy_latest(Record& record) const {
    for (;;) {
      const uint64_t count = written();
      if (count == 0 || copy(count - 1, record)) return count;
    }
  }

 private:
  static constexpr size_t kWords = (sizeof(Record) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
  static constexpr uint64_t mark_of(uint64_t position) { return 2 * (position + 1); }

  struct Slot {
    std::atomic<uint64_t> mark{0};  // 2(p+1) once it holds position p; odd while being written
    std::array<std::atomic<uint64_t>, kWords> words{};
  };

  std::unique_ptr<Slot[]> slots_ = std::make_unique<Slot[]>(Capacity);
  std::atomic<uint64_t> written_{0};
};

}  // namespace movrek::usb
