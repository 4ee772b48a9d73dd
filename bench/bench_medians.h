// A console reporter that also keeps each case's items per second by thread
// count, and hands their medians (over repetitions, when repeated) to
// Summary() at the end: for ratios between cases measured in one run.
#ifndef BENCH_MEDIANS_H
#define BENCH_MEDIANS_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace benchmedians {

// Medians of items per second: [threads][case name with its arguments].
using Medians = std::map<int, std::map<std::string, double>>;

class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            // Single runs, or the median of repetitions when only the
            // aggregates are reported.
            const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
            if ((r.run_type != Run::RT_Iteration && !median) || r.error_occurred)
                continue;
            auto it = r.counters.find("items_per_second");
            if (it == r.counters.end())
                continue;
            const std::string name = r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args);
            (median ? reported_ : rates_)[r.threads][name].push_back(it->second.value);
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        Medians medians;
        for (auto &[threads, cases] : rates_)
            for (auto &[name, v] : cases) {
                std::sort(v.begin(), v.end());
                medians[threads][name] = v[v.size() / 2];
            }
        for (auto &[threads, cases] : reported_)
            for (auto &[name, v] : cases)
                medians[threads][name] = v.back();
        Summary(medians);
    }

protected:
    virtual void Summary(const Medians &medians) = 0;

private:
    std::map<int, std::map<std::string, std::vector<double>>> rates_, reported_;
};

} // namespace benchmedians

#endif
