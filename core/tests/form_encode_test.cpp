/*
 * Pins the form encoding byte for byte: keys as well as values are escaped, and UTF-8 goes byte by
 * byte.
 */
#include "../src/form_encode.hpp"

#include <gtest/gtest.h>

namespace orrery {
namespace {

TEST(FormEncode, SpacesBecomePlusAndAllButUnreservedBytesAreEscaped) {
  EXPECT_EQ(form_encode({{"CENTER", "coord@399 a+b/\xC3\xA9~'"}, {"STEP_SIZE", "1 h*-._"}, {"e=", ""}}),
            "CENTER=coord%40399+a%2Bb%2F%C3%A9%7E%27&STEP_SIZE=1+h*-._&e%3D=");
}

}  // namespace
}  // namespace orrery
