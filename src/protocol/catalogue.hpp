// Command ids and payload sizes of a packet list, derived at compile time from
// the list itself so that there is no second table to keep in step.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "frame.hpp"
#include "movrek/usb/packets.hpp"

namespace movrek::usb {

template <class... Packets>
struct Catalogue {
  // Payload size of cmd, or 0 when cmd is not a packet of the list.
  static constexpr size_t size_of(uint16_t cmd) {
    size_t size = 0;
    (void)((cmd == Packets::cmd ? (size = sizeof(Packets), true) : false) || ...);
    return size;
  }

  static constexpr bool contains(uint16_t cmd) { return size_of(cmd) != 0; }

  static constexpr size_t count = sizeof...(Packets);
  static constexpr size_t max_size = std::max({sizeof(Packets)...});

 private:
  static constexpr bool ids_unique() {
    const uint16_t ids[] = {Packets::cmd...};
    for (size_t i = 0; i < count; ++i)
      for (size_t j = i + 1; j < count; ++j)
        if (ids[i] == ids[j]) return false;
    return true;
  }
  static_assert(ids_unique(), "two packets share a command id");
  // size_of() uses 0 for "unknown", and the receiver accepts payloads up to kMaxPayload.
  static_assert(((sizeof(Packets) > 0 && sizeof(Packets) <= kMaxPayload) && ...));
};

template <class List>
struct CatalogueFor;
template <class... Packets>
struct CatalogueFor<TypeList<Packets...>> {
  using type = Catalogue<Packets...>;
};

using PacketCatalogue = CatalogueFor<CataloguePackets>::type;

static_assert(PacketCatalogue::max_size == kMaxPayload);
static_assert(PacketCatalogue::size_of(ArmStatus::cmd) == 120);
static_assert(PacketCatalogue::size_of(0x6302) == 0);

}  // namespace movrek::usb
