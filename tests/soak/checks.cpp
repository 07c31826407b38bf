#include "soak/checks.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <sstream>
#include <string_view>

namespace orrery::soak {

namespace {

// A sample may show data the stand-in made up to this long after a fault
// began: a good answer already on its way when the phase turned.
constexpr std::int64_t kGraceMs = 1000;
// Fresh data must be seen within one period plus this: the sampling interval,
// one sample's requests and one exchange with the stand-in.
constexpr std::int64_t kMarginMs = 2000;
// A failure caused by a phase is logged at the latest this long after it ends
// (the stand-in cuts stalled answers when the phase ends).
constexpr std::int64_t kLogTailMs = 2000;

// Milliseconds of a run are far below 2^53, so a double holds them exactly.
double seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// The views are copied into strings because %s needs a terminating null. Six significant digits
// are printed, so 1234567 appears as 1.23457e+06.
void figure(std::string_view name, double value, std::string_view unit) {
  std::printf("%s %.6g %s\n", std::string(name).c_str(), value, std::string(unit).c_str());
}

struct Verdict {
  int failures = 0;
  std::map<std::string, int> reported;  // at most a few lines of each kind
  // Counts every failure but prints only the first five of a kind, so a fault that shows in
  // thousands of samples cannot flood the output.
  void fail(const std::string& kind, const std::string& detail) {
    ++failures;
    if (reported[kind]++ < 5) std::fprintf(stderr, "FAILED %s: %s\n", kind.c_str(), detail.c_str());
  }
};

// Times are shown relative to the start of the run: 12,500 ms after it reads as +12.5 s.
std::string at(const Phase& p, std::int64_t t, std::int64_t start) {
  std::ostringstream s;
  s << "phase " << p.index << " (" << name(p.fault) << ") at +" << seconds(t - start) << " s";
  return s.str();
}

struct LogLine {
  std::int64_t t_ms;
  std::string text;
};

// Keeps only lines whose first word is a readable time; continuation lines and other output are
// skipped. The stored text is the whole line, time included.
std::vector<LogLine> log_lines(const std::string& log) {
  std::vector<LogLine> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    const auto sp = line.find(' ');
    if (sp == std::string::npos) continue;
    const auto t = rfc3339_ms(std::string_view(line).substr(0, sp));
    if (t >= 0) out.push_back({t, line});
  }
  return out;
}

// The services whose failures the kiosk logs, with the messages that say so.
struct LoggedService {
  std::string_view name;
  // Points to the member of Periods that holds this service's polling period, so one loop can
  // serve all the services.
  std::int64_t Periods::*period;
  std::vector<std::string_view> messages;
};

// These texts must match the kiosk's log wording. If a message changes there, its faults count as
// not logged, and its failures outside faults go unnoticed.
const std::array<LoggedService, 3> kLogged = {{
    {"dsn",
     &Periods::dsn,
     {"ERROR orrery_core::service: DSN poll failed: ", "ERROR orrery_core::service: DSN fetch failed: "}},
    {"horizons",
     &Periods::trajectory,
     {"ERROR orrery_core::service:   Trajectory fetch failed for ",
      "ERROR orrery_core::service:   Moon trajectory fetch failed for ",
      "ERROR orrery_core::service:   Approach computation failed for "}},
    {"missions",
     &Periods::catalogue,
     {"WARN orrery_core::missions_config: Missions config: fetch failed from ",
      "ERROR orrery_core::missions_config: Missions config: parse error from ",
      "WARN orrery_core::missions_config: Missions config: remote returned HTTP "}},
}};

bool says(const LogLine& line, const LoggedService& s) {
  return std::any_of(s.messages.begin(), s.messages.end(),
                     [&](std::string_view m) { return line.text.find(m) != std::string::npos; });
}

// Jumps from the end of one phase to the next, so each phase must end after the time asked for or
// the loop would not finish. The last phase may reach beyond the end of the run, which the checks
// allow for.
std::vector<Phase> phases_of(const RunRecord& run) {
  std::vector<Phase> out;
  for (std::int64_t t = run.schedule.start_ms; t < run.end_ms;) {
    const Phase p = run.schedule.at(t);
    out.push_back(p);
    t = p.end_ms;
  }
  return out;
}

// Takes a copy because it sorts. An even count gives the mean of the middle two: 4, 1, 3, 2 gives
// 2.5.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) sx += x[i], sy += y[i], sxx += x[i] * x[i], sxy += x[i] * y[i];
  const double d = n * sxx - sx * sx;
  // The divisor is zero when there are fewer than two distinct x values, and the slope is then
  // given as 0. For the points (0, 1) and (1, 3) it is 2 * 1 - 1 * 1 = 1, and the slope is (2 * 3
  // - 1 * 4) / 1 = 2.
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

// ---- the stores keep their last good value through every fault ----------

void check_stores(const RunRecord& run, const std::vector<Phase>& phases, Verdict& v) {
  const auto start = run.schedule.start_ms;
  // -1 means nothing seen yet; creation times in the samples are valid from 0 upwards.
  std::int64_t last_dsn = -1, last_catalogue = -1;
  bool catalogue_loaded = false, version_seen = false;
  std::string approach;  // the computed date, once seen
  int emptied_trajectories = 0;
  for (const Sample& s : run.samples) {
    if (s.dsn_made >= 0) {
      // An unchanged time is fine, since a store may show the same data in many samples; only an
      // older one is a failure.
      if (s.dsn_made < last_dsn) v.fail("dsn_went_back", "at +" + std::to_string(seconds(s.t_ms - start)) + " s");
      last_dsn = s.dsn_made;
    }
    if (s.catalogue_made >= 0) {
      if (s.catalogue_made < last_catalogue) v.fail("catalogue_went_back", std::to_string(s.t_ms - start));
      last_catalogue = s.catalogue_made;
    }
    if (!approach.empty() && s.catalogue_made >= 0 && s.approach_date != approach)
      v.fail("approach_time_lost", "showed " + s.approach_date + " after " + approach);
    // Ended strictly before the phase: both clocks read whole milliseconds, and
    // a sample ending in the phase's end millisecond may carry an answer the
    // stand-in made in the next phase.
    const auto p = std::find_if(phases.begin(), phases.end(),
                                [&](const Phase& q) { return s.t_ms >= q.start_ms && s.t_end_ms < q.end_ms; });
    // A sample that straddles two phases matches none and is not held to the fault rules.
    if (p != phases.end() && p->fault != Fault::none) {
      // For a fault starting at 60,000 ms, data made up to 61,000 still passes, and data made at
      // 61,001 does not.
      const auto newest = p->start_ms + kGraceMs;
      if (last_dsn >= 0 && (s.dsn_stations == 0 || s.dsn_made < 0 || s.dsn_made > newest))
        v.fail("dsn_store", at(*p, s.t_ms, start) + ": " + std::to_string(s.dsn_stations) + " stations, made " +
                                std::to_string(s.dsn_made - start));
      if (catalogue_loaded && (s.catalogue_made < 0 || s.catalogue_made > newest))
        v.fail("catalogue_store", at(*p, s.t_ms, start));
      // An empty trajectory during a fault is not a failure; it is only counted for the figure
      // below. Points made after the grace time are.
      if (s.trajectory_points > 0 && s.trajectory_made > newest) v.fail("trajectory_store", at(*p, s.t_ms, start));
      if (s.trajectory_points == 0) ++emptied_trajectories;
      // A registry that answers 200 with garbage gives a new version: that is no failure of the registry.
      const bool version_rule = p->fault != Fault::garbage && s.version_status != 0;
      // Applies once a version has been seen: the kiosk must go on answering 200 with a version
      // from before the fault. Samples with status 0 are left out.
      if (version_seen && version_rule && (s.version_status != 200 || s.version_made < 0 || s.version_made > newest))
        v.fail("version_store", at(*p, s.t_ms, start) + ": status " + std::to_string(s.version_status));
    }
    // Both flags are set after the rules, so a sample is judged by what earlier samples had shown.
    catalogue_loaded = catalogue_loaded || s.catalogue_made >= 0;
    version_seen = version_seen || s.version_made >= 0;
    // The date may at first be the catalogue's own hint, so only a different one counts as
    // computed. From then on, every sample with a catalogue must show exactly this date.
    if (approach.empty() && s.catalogue_made >= 0 && !s.approach_date.empty() && s.approach_date != run.approach_hint)
      approach = s.approach_date;
  }
  figure("approach_time_computed", approach.empty() ? 0 : 1, "bool");
  figure("trajectory_empty_samples_in_faults", emptied_trajectories, "count");
  if (approach.empty()) v.fail("approach_time", "no closest approach was ever computed");
}

// ---- fresh data within one period of each fault's end ---------------------

void check_recovery(const RunRecord& run, const std::vector<Phase>& phases, Verdict& v) {
  const Periods periods = Periods::divided_by(run.divisor);
  struct Store {
    std::string_view name;
    std::int64_t period;
    // Names the Sample field that carries this store's creation time, so the same search works for
    // all the stores.
    std::int64_t Sample::*made;
  };
  const Store stores[] = {{"dsn", periods.dsn, &Sample::dsn_made},
                          {"trajectory", periods.trajectory, &Sample::trajectory_made},
                          {"catalogue", periods.catalogue, &Sample::catalogue_made},
                          {"version", periods.version, &Sample::version_made}};
  for (const Store& store : stores) {
    std::int64_t worst = 0;
    int judged = 0;
    for (const Phase& p : phases) {
      const std::int64_t limit = store.period + kMarginMs;
      // A fault too close to the end of the run cannot be judged. With a period of 15,000 ms the
      // limit is 17,000 ms, and the run must last at least that long after the fault.
      if (p.fault == Fault::none || p.end_ms + limit > run.end_ms) continue;
      ++judged;
      // Both the sample and its data must date from after the fault; a good answer made before its
      // end does not show that polling resumed.
      const auto fresh = std::find_if(run.samples.begin(), run.samples.end(),
                                      [&](const Sample& s) { return s.t_ms >= p.end_ms && s.*store.made >= p.end_ms; });
      // Measured to the end of the sample, as the data is known to be there only once the sample
      // is complete.
      const std::int64_t took = fresh == run.samples.end() ? -1 : fresh->t_end_ms - p.end_ms;
      if (took < 0 || took > limit)
        v.fail(std::string(store.name) + "_not_fresh",
               "after " + at(p, p.end_ms, run.schedule.start_ms) + ": " +
                   (took < 0 ? std::string("never") : std::to_string(took) + " ms") + ", allowed " +
                   std::to_string(limit) + " ms");
      // A store that never recovered counts with the whole rest of the run, so the maximum does
      // not hide it.
      worst = std::max(worst, took < 0 ? run.end_ms - p.end_ms : took);
    }
    figure(std::string(store.name) + "_recovery_max", static_cast<double>(worst), "ms");
    figure(std::string(store.name) + "_recovery_allowed", static_cast<double>(store.period + kMarginMs), "ms");
    figure(std::string(store.name) + "_recoveries_judged", judged, "count");
  }
}

// ---- every fault leaves its line in the log -------------------------------

void check_logged(const RunRecord& run, const std::vector<Phase>& phases, Verdict& v) {
  const Periods periods = Periods::divided_by(run.divisor);
  const auto lines = log_lines(run.kiosk_log);
  int required = 0, missing = 0;
  for (const Phase& p : phases) {
    // A fault cut off by the end of the run is left out, because its log lines may not have been
    // written yet.
    if (p.fault == Fault::none || p.end_ms > run.end_ms) continue;
    for (const LoggedService& s : kLogged) {
      // Only when the phase is long enough for the service's loop to ask.
      if (p.end_ms - p.start_ms < periods.*s.period + 1000) continue;
      ++required;
      // One matching line anywhere from the start of the phase to 2 s after its end is enough,
      // whichever of the service's messages it is.
      const bool logged = std::any_of(lines.begin(), lines.end(), [&](const LogLine& l) {
        return l.t_ms >= p.start_ms && l.t_ms <= p.end_ms + kLogTailMs && says(l, s);
      });
      if (!logged) {
        ++missing;
        v.fail("fault_not_logged", std::string(s.name) + " in " + at(p, p.start_ms, run.schedule.start_ms));
      }
    }
  }
  int unexplained = 0;
  for (const LogLine& l : lines) {
    if (!std::any_of(kLogged.begin(), kLogged.end(), [&](const LoggedService& s) { return says(l, s); })) continue;
    const Phase p = run.schedule.at(l.t_ms);
    // Looking back by the tail excuses late lines: if a fault ends at 60,000 ms, a line at 61,500
    // is checked against 59,500, which still lies in the fault.
    const Phase before = run.schedule.at(l.t_ms - kLogTailMs);
    if (p.fault == Fault::none && before.fault == Fault::none) {
      ++unexplained;
      v.fail("failure_outside_faults", l.text);
    }
  }
  figure("fault_log_lines_required", required, "count");
  figure("fault_log_lines_missing", missing, "count");
  figure("failure_lines_outside_faults", unexplained, "count");
}

// ---- the process: alive, and no growth ------------------------------------

void check_process(const RunRecord& run, Verdict& v) {
  const auto dead = std::count_if(run.samples.begin(), run.samples.end(), [](const Sample& s) { return !s.alive; });
  figure("kiosk_restarts", static_cast<double>(dead > 0 || !run.alive_at_end), "count");
  figure("kiosk_dead_samples", static_cast<double>(dead), "count");
  if (dead > 0 || !run.alive_at_end) v.fail("kiosk_alive", "the kiosk process ended during the soak");

  // The first tenth warms up (allocator pools, TLS session state, first loads).
  std::vector<const Sample*> steady;
  // With 300 samples, judging starts at index 30. Samples of a dead process or without a memory
  // reading are left out.
  for (std::size_t i = run.samples.size() / 10; i < run.samples.size(); ++i)
    if (run.samples[i].alive && run.samples[i].rss_anon_kib >= 0) steady.push_back(&run.samples[i]);
  // Without enough samples the halves say little, so this counts as a failure and the growth
  // figures are not printed.
  if (steady.size() < 20) {
    v.fail("samples", "too few samples to judge growth: " + std::to_string(steady.size()));
    return;
  }
  // With an odd count the second half gets the extra sample: 21 split into 10 and 11.
  const auto half = steady.size() / 2;
  std::vector<double> fd1, fd2, rss1, rss2, hours, rss;
  for (std::size_t i = 0; i < steady.size(); ++i) {
    (i < half ? fd1 : fd2).push_back(static_cast<double>(steady[i]->fds));
    (i < half ? rss1 : rss2).push_back(static_cast<double>(steady[i]->rss_anon_kib));
    hours.push_back(seconds(steady[i]->t_ms - steady.front()->t_ms) / 3600.0);
    rss.push_back(static_cast<double>(steady[i]->rss_anon_kib));
  }
  const double fd_a = median(fd1), fd_b = median(fd2), rss_a = median(rss1), rss_b = median(rss2);
  std::size_t fd_max = 0;
  for (const auto* s : steady) fd_max = std::max(fd_max, s->fds);
  figure("fds_first_half_median", fd_a, "count");
  figure("fds_second_half_median", fd_b, "count");
  figure("fds_max", static_cast<double>(fd_max), "count");
  figure("rss_anon_first_half_median", rss_a, "KiB");
  figure("rss_anon_second_half_median", rss_b, "KiB");
  // Reported only; the verdict on memory rests on the two medians, which single peaks hardly move.
  figure("rss_anon_slope", slope(hours, rss), "KiB/h");
  // Tolerances: descriptors move with the connections open at that moment;
  // memory may drift by a tenth plus 1 MiB between the halves.
  if (fd_b > fd_a + 4) v.fail("fd_growth", std::to_string(fd_a) + " -> " + std::to_string(fd_b));
  // A first-half median of 100,000 KiB allows up to 111,024 KiB in the second half.
  if (rss_b > rss_a * 1.10 + 1024)
    v.fail("memory_growth", std::to_string(rss_a) + " -> " + std::to_string(rss_b) + " KiB");
}

// ---- the stand-in's account ------------------------------------------------

void check_standin(const RunRecord& run, Verdict& v) {
  std::istringstream in(run.standin_output);
  std::map<std::string, long> faulted;
  int alerts = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("ALERT")) {
      ++alerts;
      v.fail("bad_certificate_accepted", line);
    }
    // Only the lines of fault phases are added up; those of phases without a fault carry the word
    // none.
    if (!line.starts_with("phase ") || line.find(" none ") != std::string::npos) continue;
    std::istringstream words(line);
    // Words of the form service=count are summed by service over all phases, so dsn=3 and a later
    // dsn=4 give 7. A value that does not start with a number makes std::stol throw and ends the
    // judging.
    for (std::string word; words >> word;)
      if (const auto eq = word.find('='); eq != std::string::npos)
        faulted[word.substr(0, eq)] += std::stol(word.substr(eq + 1));
  }
  for (const auto& [service, n] : faulted) figure("faulty_answers_" + service, static_cast<double>(n), "count");
  figure("bad_certificates_accepted", alerts, "count");
}

void check_traffic(const TrafficFigures& traffic, Verdict& v) {
  figure("requests", static_cast<double>(traffic.requests), "count");
  figure("request_errors", static_cast<double>(traffic.request_errors), "count");
  figure("slowest_request", static_cast<double>(traffic.slowest_request_ms), "ms");
  figure("ws_sessions", static_cast<double>(traffic.ws_sessions), "count");
  figure("ws_refused", static_cast<double>(traffic.ws_refused), "count");
  figure("ws_messages", static_cast<double>(traffic.ws_messages), "count");
  figure("ws_bad_messages", static_cast<double>(traffic.ws_bad_messages), "count");
  if (traffic.request_errors > 0)
    v.fail("requests", std::to_string(traffic.request_errors.load()) + " requests failed");
  if (traffic.ws_refused > 0 || traffic.ws_bad_messages > 0) v.fail("websocket", "refused or bad messages");
  // Without this, a run in which no client ever received a message would pass, as nothing was
  // refused or malformed.
  if (traffic.ws_messages == 0) v.fail("websocket", "no DSN snapshot reached a WebSocket client");
}

}  // namespace

// The divisor must not be 0. With 60, the periods become 250, 30,000, 60,000 and 5,000 ms; very
// large divisors are held at 1 ms, as integer division would otherwise give 0.
Periods Periods::divided_by(unsigned divisor) {
  const std::int64_t d = divisor;
  return {std::max<std::int64_t>(1, 15'000 / d), std::max<std::int64_t>(1, 1'800'000 / d),
          std::max<std::int64_t>(1, 3'600'000 / d), std::max<std::int64_t>(1, 300'000 / d)};
}

// The traffic figures are optional: with a null pointer their checks are skipped. A result of 0
// means that every expectation held.
int judge(const RunRecord& run, const TrafficFigures* traffic) {
  Verdict v;
  const auto phases = phases_of(run);
  const double wall_s = seconds(run.end_ms - run.schedule.start_ms);
  figure("soak_wall_time", wall_s, "s");
  figure("period_divisor", run.divisor, "x");
  // The shortened periods make time pass faster by the divisor: 1,440 s of wall time at 60 count
  // as one day.
  figure("simulated_time", wall_s * run.divisor / 86'400.0, "days");
  figure("fault_phases",
         static_cast<double>(
             std::count_if(phases.begin(), phases.end(), [](const Phase& p) { return p.fault != Fault::none; })),
         "count");
  figure("samples", static_cast<double>(run.samples.size()), "count");
  check_process(run, v);
  check_stores(run, phases, v);
  check_recovery(run, phases, v);
  check_logged(run, phases, v);
  check_standin(run, v);
  if (traffic) check_traffic(*traffic, v);
  figure("failed_expectations", v.failures, "count");
  return v.failures;
}

}  // namespace orrery::soak
