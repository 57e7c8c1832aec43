// A bench's sections, chosen by name on the command line: none named runs them all.
#pragma once

#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace movrek::bench {

struct Section {
  std::string_view name;
  void (*print)();
};

// Runs the sections named in argv (all when none is), in their own order; 2 with the usage for
// a name it does not know.
inline int run_sections(int argc, char** argv, std::span<const Section> sections) {
  const std::vector<std::string_view> chosen(argv + 1, argv + argc);
  for (const std::string_view name : chosen) {
    if (std::ranges::find(sections, name, &Section::name) == sections.end()) {
      std::string usage;
      for (const Section& section : sections) usage += " [" + std::string(section.name) + "]";
      std::fprintf(stderr, "usage: %s%s\n", argv[0], usage.c_str());
      return 2;
    }
  }
  for (const Section& section : sections)
    if (chosen.empty() || std::ranges::find(chosen, section.name) != chosen.end()) section.print();
  return 0;
}

}  // namespace movrek::bench
