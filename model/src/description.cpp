/*
 * Locates, writes and reads the text table that gives armature, viscous and coulomb values per
 * motor. dynamicsFileFor picks the path: the caller's choice first, then a per-user file named
 * after the URDF, then the shipped one. formatMotorDynamics writes the layout that
 * readMotorDynamics parses, and both keep the table in the order of the motor names. Reading
 * returns either the complete table or a message saying what is wrong.
 */
#include "description.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace movrek::model {

std::string descriptionFile(std::string_view name) {
  return std::string(MOVREK_DESCRIPTION_DIR "/").append(name);
}

std::string frictionOverrideFile(std::string_view urdf_path) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  const std::filesystem::path base =
      config && *config ? std::filesystem::path(config) : std::filesystem::path(home ? home : "") / ".config";
  std::filesystem::path name = std::filesystem::path(urdf_path).filename();
  // Only a .urdf ending is dropped: /a/arm.urdf leads to movrek/friction/arm.txt, while arm.v2
  // keeps its dot and becomes arm.v2.txt.
  if (name.extension() == ".urdf") name.replace_extension();
  return (base / "movrek" / "friction" / name).string() + ".txt";
}

std::string dynamicsFileFor(std::string_view urdf_path, const std::string& given,
                            const std::string& shipped) {
  // An explicit path wins without a check that it exists, so a wrong one shows up as a read error
  // rather than a silent fallback.
  if (!given.empty()) return given;
  std::string identified = frictionOverrideFile(urdf_path);
  std::error_code error;
  // The error_code overload does not throw: a path that cannot be examined counts as absent.
  return std::filesystem::is_regular_file(identified, error) ? identified : shipped;
}

std::string formatMotorDynamics(const MotorTable& motors, const MotorNames& names, std::string_view comment) {
  std::ostringstream out;
  std::istringstream lines{std::string(comment)};
  // A comment of several lines gets a # on each, or the reader would take the second line for a
  // motor.
  for (std::string line; std::getline(lines, line);) out << "# " << line << "\n";
  out << "#\n# motor     armature   viscous     coulomb\n#           kg·m²      N·m·s/rad   N·m\n";
  char row[160];
  for (size_t m = 0; m < names.size(); ++m) {
    if (names[m].empty()) continue;
    std::snprintf(row, sizeof row, "%-10s  %-9.6g  %-10.6g  %.6g\n", names[m].c_str(), motors[m].armature,
                  motors[m].viscous, motors[m].coulomb);
    out << row;
  }
  return out.str();
}

namespace detail {

std::variant<MotorTable, std::string> readMotorDynamics(const std::string& path, const MotorNames& names) {
  std::ifstream file(path);
  if (!file) return "cannot read the dynamics file " + path;
  MotorTable table{};
  std::array<bool, usb::kJointCount + 1> seen{};
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    // Without a #, find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string name;
    if (!(fields >> name)) continue;
    MotorDynamics motor;
    std::string rest;
    // Reading a further word means too many columns. One sum tests the three numbers together,
    // since an infinity or NaN in one of them makes it non-finite.
    if (!(fields >> motor.armature >> motor.viscous >> motor.coulomb) || (fields >> rest) ||
        !std::isfinite(motor.armature + motor.viscous + motor.coulomb))
      return path + " line " + std::to_string(number) + ": expected \"motor armature viscous coulomb\"";
    size_t index = 0;
    while (index < names.size() && (names[index].empty() || names[index] != name)) ++index;
    if (index == names.size()) return path + " line " + std::to_string(number) + ": no motor named " + name;
    // A motor listed twice keeps the values of its last line.
    table[index] = motor;
    seen[index] = true;
  }
  for (size_t i = 0; i < names.size(); ++i)
    if (!names[i].empty() && !seen[i]) return path + " has no line for " + names[i];
  return table;
}

}  // namespace detail
}  // namespace movrek::model
