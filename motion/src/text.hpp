// Reasons are sentences with numbers in them; printf is the shortest way to write them.
#pragma once

#include <cstdio>
#include <string>

namespace movrek::motion {

template <class... Args>
std::string printed(const char* format, Args... args) {
  char text[256];
  std::snprintf(text, sizeof text, format, args...);
  return text;
}

}  // namespace movrek::motion
