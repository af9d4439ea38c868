// A console reporter that keeps each benchmark's items per second, for the ratio tables the
// benchmark programs print after their runs, and the side-by-side run that fills it.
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

// Runs the benchmarks with defaults that make side-by-side figures robust on a shared machine:
// repetitions in random order, compared by their medians. Arguments given on the command line
// come later and win. False when an argument is not understood.
inline bool RunSideBySide(int argc, char** argv, RatioReporter& reporter) {
  std::vector<char*> args{argv[0]};
  char repetitions[] = "--benchmark_repetitions=5";
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  char aggregates[] = "--benchmark_report_aggregates_only=true";
  char minTime[] = "--benchmark_min_time=0.2";
  for (char* a : {repetitions, interleave, aggregates, minTime}) args.push_back(a);
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return true;
}
