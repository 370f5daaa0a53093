#pragma once
// Console reporter that also keeps each benchmark's time, so a program can print the
// ratio of a measurement to its floor measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kov::bench {

class Relator : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // CPU time: the wall clock of a shared machine is too noisy for a ratio; except for
    // benchmarks marked UseRealTime, whose work runs on other threads than the timed one.
    // With repetitions the median stands for the benchmark; without, its single run.
    for (const Run& r : runs) {
      const std::string nome = r.run_name.str();
      const double t = r.run_name.time_type == "real_time" ? r.GetAdjustedRealTime() : r.GetAdjustedCPUTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        tempos_[nome] = t;
        medianas_.insert(nome);
      } else if (r.run_type == Run::RT_Iteration && r.iterations > 0 && !medianas_.contains(nome)) {
        tempos_[nome] = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  /// Prints "rotulo: R x" for the time of `a` over the time of `b` (with the goal when > 0).
  void razao(const char* rotulo, const std::string& a, const std::string& b, double meta = 0) const {
    auto x = tempos_.find(a), y = tempos_.find(b);
    if (x == tempos_.end() || y == tempos_.end() || y->second <= 0) return;
    if (meta > 0) {
      std::printf("%s: %.3fx (meta <= %.1fx)\n", rotulo, x->second / y->second, meta);
    } else {
      std::printf("%s: %.2fx\n", rotulo, x->second / y->second);
    }
  }

 private:
  std::map<std::string, double> tempos_;
  std::set<std::string> medianas_;
};

}  // namespace kov::bench
