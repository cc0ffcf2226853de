// A sampling run: reads spread over threads of its own, stoppable, with progress read as it goes.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sampling/exact.hpp"
#include "sampling/graph.hpp"
#include "sampling/kernels.hpp"
#include "sampling/moves.hpp"
#include "sampling/tempering.hpp"

namespace kvx::sampling {

enum class Method : std::uint8_t { anneal, descend, tabu, tempering };

/// Everything a run reads; the run owns it (no caller memory is read after start).
struct Job {
    Method method = Method::anneal;
    std::shared_ptr<const Graph> graph;
    MoveSet moves;
    Schedule schedule;
    bool polish = true;
    TabuSettings tabu;
    std::uint64_t replicas = 0;  ///< tempering's ladder; its sweeps and ends are the schedule's
    std::uint64_t seed = 0;
    std::uint64_t first_read = 0;  ///< read r of the run has stream (seed, first_read + r)
    std::size_t reads = 0;
    std::vector<std::uint8_t> initial;  ///< initial_count states of `variables` values, read r starts from r % count
    std::size_t initial_count = 0;
    std::optional<Clock::time_point> deadline;
    std::optional<double> target;
};

/// The state of each read at the end: not started, finished, or cut short by a stop.
enum class ReadStatus : std::uint8_t { not_started = 0, finished = 1, cut_short = 2 };

/// Reads are handed to the threads one at a time; each writes its own row of the samples, so the
/// samples do not depend on the number of threads or on timing (unless the run is stopped).
class Run {
public:
    /// Starts up to `threads` threads: no more than the reads, nor than the work pays for (at
    /// least one; fewer when the system refuses some), or none for a run small enough for the
    /// caller to do in run_here(). Throws
    /// std::system_error when it cannot start any, std::bad_alloc when memory runs out.
    Run(Job job, std::size_t threads);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    /// Runs the reads on the calling thread when the run is small enough to be done there (the
    /// constructor then started no thread), and returns when they are done; otherwise nothing.
    void run_here() noexcept;
    /// Waits up to `seconds` (forever when negative); true once every thread is done.
    bool wait(double seconds);
    /// Asks every read to stop at its next check (a sweep, or 65536 variables of one).
    void stop() { stop_.store(true); }
    bool done() const;

    struct Progress {
        std::uint64_t reads_done;
        std::uint64_t work;  ///< sweeps (anneal), iterations (tabu), reads (descent), rounds (tempering)
        bool stopped;
        bool target_reached;
        double best_energy;  ///< the lowest exact energy among the reads ended so far (+inf before the first)
    };
    Progress progress() const;

    /// After wait() returned true: the rows of the samples (reads x variables; only rows of reads
    /// that started are written), each read's status, and the failure that ended the run early, if
    /// any (empty when none).
    const std::uint8_t* row(std::size_t r) const { return samples_.data() + r * job_.graph->variables; }
    const std::vector<ReadStatus>& status() const { return status_; }
    const std::string& failure() const { return failure_; }
    bool out_of_memory() const { return out_of_memory_; }
    /// The threads the reads run on (the calling one, for a run done in run_here()).
    std::size_t threads() const { return std::max<std::size_t>(1, threads_.size()); }

private:
    void work() noexcept;
    void read(std::size_t r, std::vector<std::uint8_t>& state);
    void read_lanes(std::size_t first);
    /// Read r's start: its initial state (or a random one), settled for the moves.
    Placement start_state(std::size_t r, std::vector<std::uint8_t>& state, Stream& stream) const;
    /// A rough count of the run's memory touches (a flip attempt and its row, per variable and sweep).
    double work_estimate() const;
    /// The threads worth starting for the run's work, at most `asked` and at most one per read.
    std::size_t useful_threads(std::size_t asked) const;
    static constexpr double least_work = double{1 << 18};  ///< about a millisecond
    static constexpr double here_work = double{1 << 20};   ///< a few milliseconds
    /// The number of reads handed out eight at a time to the interleaved annealer (a multiple of 8).
    std::size_t lane_reads(std::size_t threads) const;
    /// Read r has ended in `state`: its exact energy joins the best so far.
    void ended(const std::uint8_t* state, ExactSum& sum);

    Job job_;
    Array<std::uint8_t> samples_;  // rows are written by their reads only
    std::vector<ReadStatus> status_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> target_reached_{false};
    std::atomic<std::uint64_t> work_{0};
    std::atomic<std::size_t> next_read_{0};
    std::atomic<std::size_t> single_read_{0};
    std::size_t lane_reads_ = 0;
    std::atomic<std::uint64_t> reads_done_{0};
    std::atomic<double> best_energy_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::size_t running_ = 0;  // under mutex_
    std::string failure_;      // under mutex_
    bool out_of_memory_ = false;
    bool here_ = false;  // the reads wait for run_here()
    std::vector<std::thread> threads_;
};

}  // namespace kvx::sampling
