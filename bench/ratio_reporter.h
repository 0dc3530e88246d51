// A console reporter that also keeps every benchmark's time per iteration, so
// that a benchmark program can print its figures as ratios to a baseline
// measured in the same run (this machine is shared; absolute times swing).
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plix {

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations <= 0 || r.error_occurred) continue;
      const double n = static_cast<double>(r.iterations);
      times_[r.benchmark_name()] = {r.real_accumulated_time / n, r.cpu_accumulated_time / n};
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Seconds per iteration of the first benchmark whose name starts with
  // prefix; 0 when none ran.
  double RealTime(std::string_view prefix) const { return Find(prefix).real; }
  double CpuTime(std::string_view prefix) const { return Find(prefix).cpu; }

 private:
  struct Times {
    double real = 0, cpu = 0;
  };
  Times Find(std::string_view prefix) const {
    for (const auto& [name, t] : times_)
      if (std::string_view(name).substr(0, prefix.size()) == prefix) return t;
    return {};
  }
  std::map<std::string, Times> times_;
};

}  // namespace plix
