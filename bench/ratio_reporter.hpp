/*
 * Records each benchmark's adjusted real time as the console reporter prints it. After the run, it
 * finds each pair's two times by name prefix and divides them. The macro at the end supplies main,
 * so a benchmark file only names its pairs.
 */
#pragma once

// Runs the registered benchmarks, then prints each named pair's time
// ratio (subject / limit) from the same run.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kiv::bench {

struct RatioPair {
    std::string subject;
    std::string limit;
    std::string label;
};

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) {
            // Only iteration runs are kept, not aggregates such as mean. If a name repeats, the
            // last run overwrites the earlier one.
            if (run.run_type == Run::RT_Iteration) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
    const std::map<std::string, double>& times() const { return times_; }

private:
    std::map<std::string, double> times_;
};

inline int run_with_ratios(int argc, char** argv, const std::vector<RatioPair>& pairs) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n");
    for (const auto& pair : pairs) {
        auto find = [&](const std::string& prefix) -> double {
            for (const auto& [name, time] : reporter.times()) {
                // rfind at position 0 is a prefix test. The map is ordered by name, so the first
                // matching name alphabetically wins.
                if (name.rfind(prefix, 0) == 0) return time;
            }
            // A benchmark that did not run gives 0, and the check below then skips its pair.
            return 0;
        };
        double subject = find(pair.subject), limit = find(pair.limit);
        if (subject > 0 && limit > 0) std::printf("ratio  %-44s %.2fx\n", pair.label.c_str(), subject / limit);
    }
    benchmark::Shutdown();
    // Always returns 0, even when a pair could not be printed.
    return 0;
}

}  // namespace kiv::bench

#define KIV_BENCHMARK_MAIN_WITH_RATIOS(...)                                  \
    int main(int argc, char** argv) { return kiv::bench::run_with_ratios(argc, argv, __VA_ARGS__); }
