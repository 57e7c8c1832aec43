#include "description.hpp"

#include <cmath>
#include <fstream>
#include <sstream>

namespace movrek::model {

std::string descriptionFile(std::string_view name) {
  return std::string(MOVREK_DESCRIPTION_DIR "/").append(name);
}

namespace detail {

std::variant<MotorTable, std::string> readMotorDynamics(const std::string& path, const MotorNames& names) {
  std::ifstream file(path);
  if (!file) return "cannot read the dynamics file " + path;
  MotorTable table{};
  std::array<bool, usb::kJointCount + 1> seen{};
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string name;
    if (!(fields >> name)) continue;
    MotorDynamics motor;
    std::string rest;
    if (!(fields >> motor.armature >> motor.viscous >> motor.coulomb) || (fields >> rest) ||
        !std::isfinite(motor.armature + motor.viscous + motor.coulomb))
      return path + " line " + std::to_string(number) + ": expected \"motor armature viscous coulomb\"";
    size_t index = 0;
    while (index < names.size() && (names[index].empty() || names[index] != name)) ++index;
    if (index == names.size()) return path + " line " + std::to_string(number) + ": no motor named " + name;
    table[index] = motor;
    seen[index] = true;
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty() && !seen[i]) return path + " has no line for " + names[i];
  return table;
}

}  // namespace detail
}  // namespace movrek::model
