#include "orrery/platform/metrics.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace orrery::metrics {
namespace {

TEST(Metrics, SeriesAppearOnFirstUseAndRenderInTextFormat) {
  Registry r;
  auto& missions = r.counter("ort_http_requests_total", {{"endpoint", "missions"}});
  auto& dsn = r.counter("ort_http_requests_total", {{"endpoint", "dsn"}});
  auto& points = r.gauge("ort_trajectory_points_total");
  EXPECT_EQ(r.render(), "");  // handles alone register nothing

  missions.increment();
  missions.increment();
  dsn.increment();
  points.set(1234);
  r.gauge("ort_websocket_connections").add(1);
  r.gauge("ort_websocket_connections").add(-1);
  EXPECT_EQ(&r.counter("ort_http_requests_total", {{"endpoint", "dsn"}}), &dsn);

  EXPECT_EQ(r.render(),
            "# TYPE ort_http_requests_total counter\n"
            "ort_http_requests_total{endpoint=\"dsn\"} 1\n"
            "ort_http_requests_total{endpoint=\"missions\"} 2\n"
            "\n"
            "# TYPE ort_trajectory_points_total gauge\n"
            "ort_trajectory_points_total 1234\n"
            "\n"
            "# TYPE ort_websocket_connections gauge\n"
            "ort_websocket_connections 0\n");
}

TEST(Metrics, GaugeValuesAndLabelEscaping) {
  Registry r;
  r.gauge("g_half").set(0.5);
  r.gauge("g_nan").set(std::nan(""));
  r.counter("c", {{"endpoint", "a\"b\\c\nd"}}).increment();
  auto out = r.render();
  EXPECT_NE(out.find("g_half 0.5\n"), std::string::npos);
  EXPECT_NE(out.find("g_nan NaN\n"), std::string::npos);
  EXPECT_NE(out.find(R"(c{endpoint="a\"b\\c\nd"} 1)"), std::string::npos);
}

TEST(Metrics, InstallSucceedsOnce) {
  auto first = install();
  ASSERT_TRUE(first);
  EXPECT_EQ(&global(), *first);
  EXPECT_FALSE(install());
}

}  // namespace
}  // namespace orrery::metrics
