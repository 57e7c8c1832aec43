// The model's hot paths allocate nothing. Eigen allocates with malloc, not operator new, so this
// binary counts malloc itself (glibc's __libc_* underneath).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdlib>

#include "movrek/model/model.hpp"

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {
// Constant-initialised, so it is ready for calls to malloc made before main. Relaxed order is
// enough because only the total matters.
std::atomic<size_t> allocations{0};
}

// Defined in the executable, this takes the place of the library's malloc for shared libraries
// too. It must call __libc_malloc, as calling malloc would recurse. free is left alone, since the
// blocks still come from glibc's own heap.
extern "C" void* malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* pointer, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(pointer, size);
}
extern "C" int posix_memalign(void** pointer, size_t alignment, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  *pointer = __libc_memalign(alignment, size);
  // posix_memalign reports failure through its return value, so a null block has to become a
  // nonzero result.
  return *pointer ? 0 : 12;
}
extern "C" void* aligned_alloc(size_t alignment, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

namespace movrek::model {
namespace {

TEST(ModelHotPaths, AllocateNothing) {
  auto loaded = Model::load();
  ASSERT_TRUE(std::holds_alternative<Model>(loaded)) << std::get<std::string>(loaded);
  Model& model = std::get<Model>(loaded);
  const JointVector q{0.3, -0.4, 0.9, 0.2, -0.7, 0.1}, dq{0.5, -0.3, 0.8, 1.1, -0.6, 0.4};
  // Within 0.1 rad of q on each joint, so solving from q below converges.
  const Pose target = model.toolPose({0.35, -0.3, 0.8, 0.25, -0.6, 0.2});
  std::vector<Pose> links;
  model.linkPoses(q, 0.5, links);  // sized once
  // Read after loading and after the first linkPoses, both of which may allocate.
  const size_t before = allocations.load();
  // Summing the results keeps the calls from being optimised away; the check at the end uses the
  // sum.
  double sink = 0;
  for (int i = 0; i < 100; ++i) {
    sink += model.toolPose(q).position[0];
    sink += model.framePose(3, q, 0.2).position[2];
    sink += model.jacobian(q)[7];
    sink += model.gravity(q)[1];
    sink += model.massMatrix(q)[0];
    sink += model.coriolis(q, dq)[3];
    sink += model.manipulability(q).first;
    model.linkPoses(q, 0.5, links);
    const IkResult result = model.solveIk(target, q);
    ASSERT_TRUE(result.solved()) << result.reason;
    sink += result.joints[0];
  }
  EXPECT_EQ(allocations.load() - before, 0u);
  EXPECT_TRUE(std::isfinite(sink));
}

}  // namespace
}  // namespace movrek::model
