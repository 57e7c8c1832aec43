// How the functions and classes declared beside Arm, in their own public headers, reach the
// client's internals: Arm has this one friend rather than one per extension.
#pragma once

#include "arm/arm_impl.hpp"
#include "movrek/usb/arm.hpp"

namespace movrek::usb::detail {

struct ArmAccess {
  static Arm::Impl& impl(const Arm& arm) { return *arm.impl_; }
};

}  // namespace movrek::usb::detail
