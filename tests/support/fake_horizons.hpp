#pragma once
// A stand-in for the JPL Horizons API in tests: vector tables laid out as
// Horizons writes them, its JSON envelope, and readers of the query a client
// sent.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "orrery/json_writer.hpp"
#include "orrery/service.hpp"
#include "orrery/utc_time.hpp"
#include "support/fake_https.hpp"

namespace orrery::testing {

// ---- times ----

inline UtcTime utc(std::string_view rfc3339) {
  auto t = parse_rfc3339(rfc3339);
  if (!t) throw std::invalid_argument("bad test time " + std::string(rfc3339));
  return *t;
}

// Seconds since the epoch of a TDB reading such as "2025-03-10 12:00:00".
inline std::int64_t tdb_seconds(std::string_view text) { return utc(std::string(text) + "Z").seconds; }

// ---- a data service that asks a fake Horizons ----

// Settings that send the data service's Horizons queries to `horizons`, one
// after another without the pause between missions, and its DSN polls to a
// closed port.
inline ServiceSettings horizons_only_settings(const FakeHttpsServer& horizons) {
  ServiceSettings settings;
  settings.horizons_base_url = horizons.url("");
  settings.dsn_base_url = "http://127.0.0.1:9";
  settings.timings.horizons_pause = std::chrono::milliseconds(0);
  return settings;
}

// ---- what the fake Horizons answers ----

struct Sample {
  std::int64_t tdb;  // seconds since the epoch, TDB
  double x, y, z, vx, vy, vz;
};

inline std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "% .15E", v);
  return buf;
}

// "2025-Mar-10 12:00:00.0000"
inline std::string horizons_date(std::int64_t tdb) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::string iso = format_rfc3339(UtcTime{tdb, 0});
  return iso.substr(0, 4) + "-" + kMonths[std::stoi(iso.substr(5, 2)) - 1] + "-" + iso.substr(8, 2) + " " +
         iso.substr(11, 8) + ".0000";
}

// The result text of a VEC_TABLE=2 query, laid out as Horizons writes it.
inline std::string vector_table(const std::vector<Sample>& samples) {
  std::string out =
      "*******************************************************************************\n"
      "Ephemeris / API_USER Mon Mar 10 05:19:05 2025 Pasadena, USA      / Horizons\n"
      "*******************************************************************************\n"
      "JDTDB\n   X     Y     Z\n   VX    VY    VZ\n"
      "*******************************************************************************\n"
      "$$SOE\n";
  for (const Sample& s : samples) {
    char jd[40];
    std::snprintf(jd, sizeof jd, "%.9f", 2440587.5 + static_cast<double>(s.tdb) / 86400.0);
    out += std::string(jd) + " = A.D. " + horizons_date(s.tdb) + " TDB \n";
    out += " X =" + number(s.x) + " Y =" + number(s.y) + " Z =" + number(s.z) + "\n";
    out += " VX=" + number(s.vx) + " VY=" + number(s.vy) + " VZ=" + number(s.vz) + "\n";
  }
  out += "$$EOE\n*******************************************************************************\n";
  return out;
}

inline std::string envelope(std::string_view result) {
  std::string out = R"({"signature":{"source":"NASA/JPL Horizons API","version":"1.2"},"result":)";
  orrery::json::append_string(out, result);
  out += "}";
  return out;
}

inline std::string message_envelope(std::string_view message) {
  std::string out = R"({"signature":{"source":"NASA/JPL Horizons API","version":"1.2"},"message":)";
  orrery::json::append_string(out, message);
  out += "}";
  return out;
}

// ---- what the client asked ----

inline std::string query_of(const RecordedRequest& r) {
  const auto q = r.target.find('?');
  return q == std::string::npos ? std::string() : r.target.substr(q + 1);
}

inline std::string form_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

inline std::map<std::string, std::string> params(const RecordedRequest& r) {
  std::map<std::string, std::string> out;
  std::istringstream in(query_of(r));
  for (std::string pair; std::getline(in, pair, '&');) {
    const auto eq = pair.find('=');
    out[form_decode(pair.substr(0, eq))] = form_decode(pair.substr(eq + 1));
  }
  return out;
}

}  // namespace orrery::testing
