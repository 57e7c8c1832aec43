// Reading the virtual arm's description files, without the kinematics library: the companion
// file's table of motor dynamics.
#pragma once

#include <array>
#include <string>
#include <variant>

#include "movrek/model/model.hpp"

namespace movrek::model::detail {

// The companion file at `path`: one line per motor, "name armature viscous coulomb", # comments.
// Every motor named in `names` (an empty name: none) must have its line; lines of other names are
// an error, as is a number that is not one.
std::variant<MotorTable, std::string> readMotorDynamics(const std::string& path, const MotorNames& names);

}  // namespace movrek::model::detail
