#include "orrery/platform/cpus.hpp"

#include <gtest/gtest.h>

namespace orrery::cpus {
namespace {

TEST(UsableCpus, AffinityLoweredByAQuotaRoundedUp) {
  struct Case {
    unsigned mask;
    const char* cpu_max;
    unsigned expected;
  };
  const Case cases[] = {
      {4, "", 4},                 // no cgroup v2 file
      {4, "max 100000\n", 4},     // no quota
      {4, "100000 100000\n", 1},  // one whole CPU
      {4, "150000 100000\n", 2},  // a CPU and a half: rounded up
      {4, "200000 100000", 2},
      {2, "800000 100000\n", 2},  // a quota above the mask does not raise it
      {4, "5000 100000\n", 1},    // a twentieth of a CPU still gets one thread
      {1, "max 100000", 1},
      {0, "", 1},  // at least one
      {8, "garbage", 8},
      {8, "100000 0", 8},  // a zero period is ignored
      {8, "-1 100000", 8},
      {8, "100000x 100000", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(usable(c.mask, c.cpu_max), c.expected) << c.mask << " '" << c.cpu_max << "'";
}

TEST(UsableCpus, ThisProcessHasAtLeastOne) { EXPECT_GE(usable_by_this_process(), 1u); }

}  // namespace
}  // namespace orrery::cpus
