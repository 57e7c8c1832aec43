// A global operator new that counts, to prove that a path allocates nothing.
// Link counting_new.cpp into a test binary of its own: the replacement affects the
// whole program.
#pragma once

#include <cstddef>

namespace movrek::testing {

// Allocations made through operator new since the program started, on any thread.
size_t allocation_count();

}  // namespace movrek::testing
