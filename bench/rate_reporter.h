// A console reporter that keeps each benchmark's items per second, for the ratio tables the
// benchmark programs print after their runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// The median of the repetitions when there are several, else the single run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const auto it = r.counters.find("items_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        medians[name] = it->second.value;
      else if (r.run_type == Run::RT_Iteration)
        singles[name] = it->second.value;
    }
  }
  double Rate(const std::string& name) const {
    if (const auto m = medians.find(name); m != medians.end()) return m->second;
    if (const auto s = singles.find(name); s != singles.end()) return s->second;
    return 0.0;
  }
  std::map<std::string, double> medians, singles;
};
