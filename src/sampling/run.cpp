// Running reads on threads of the run's own: the calling thread only starts, waits and reads progress.
#include "sampling/run.hpp"

#include "parallel/thread_setup.hpp"
#include "sampling/lanes.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <system_error>

namespace kvx::sampling {

Run::Run(Job job, std::size_t threads) : job_(std::move(job)), best_energy_(std::numeric_limits<double>::infinity()) {
    const std::size_t n = job_.graph->variables;
    samples_.resize(job_.reads * n);
    status_.assign(job_.reads, ReadStatus::not_started);
    threads = useful_threads(threads);
    lane_reads_ = lane_reads(threads);
    if (threads == 1 && work_estimate() <= here_work) {
        // Work of a few milliseconds is done by the caller, in run_here(): a new thread would wait
        // for a core about as long on a busy machine, and its end for the waiting thread to wake.
        here_ = true;
        running_ = 1;
        return;
    }
    threads_.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) {
        {
            std::lock_guard lock(mutex_);
            ++running_;
        }
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            std::lock_guard lock(mutex_);
            --running_;
            if (threads_.empty()) throw;
            break;  // run on the threads that did start
        }
    }
}

Run::~Run() {
    // Without the stop, the joins would last until all reads had run; with it, until each running
    // read's next check.
    stop();
    for (auto& thread : threads_) thread.join();
}

bool Run::wait(double seconds) {
    std::unique_lock lock(mutex_);
    if (seconds < 0) {
        finished_.wait(lock, [this] { return running_ == 0; });
        return true;
    }
    // On a timeout this returns the predicate's value, so 0 seconds acts as a poll.
    return finished_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return running_ == 0; });
}

bool Run::done() const {
    std::lock_guard lock(mutex_);
    return running_ == 0;
}

Run::Progress Run::progress() const {
    return {reads_done_.load(), work_.load(), stop_.load(), target_reached_.load(), best_energy_.load()};
}

void Run::ended(const std::uint8_t* state, ExactSum& sum) {
    // O(entries), once per read: small beside a read's sweeps or iterations, each O(entries) too.
    // A stopped run's reads skip it: the run is ending, and its reads are scored then anyway.
    if (stop_.load(std::memory_order_relaxed)) return;
    const double energy = exact_energy(*job_.graph, state, sum);
    double best = best_energy_.load(std::memory_order_relaxed);
    while (energy < best && !best_energy_.compare_exchange_weak(best, energy, std::memory_order_relaxed)) {
    }
}

void Run::run_here() noexcept {
    if (!here_) return;
    here_ = false;
    work();
}

double Run::work_estimate() const {
    const Graph& g = *job_.graph;
    const double n = static_cast<double>(g.variables), row = n + static_cast<double>(g.neighbour.size());
    double per_read = row;  // the start and the fields
    switch (job_.method) {
        case Method::anneal:
            per_read += static_cast<double>(job_.schedule.size()) * row + (job_.polish ? 4.0 * row : 0.0);
            break;
        case Method::descend:
            per_read += 4.0 * row;
            break;
        case Method::tabu:
            per_read += static_cast<double>(job_.tabu.iterations) * (n + row / std::max(1.0, n));
            break;
        case Method::tempering:
            per_read += static_cast<double>(job_.schedule.size()) * static_cast<double>(job_.replicas) * row +
                        (job_.polish ? 4.0 * row : 0.0);
            break;
    }
    return per_read * static_cast<double>(job_.reads);
}

std::size_t Run::useful_threads(std::size_t asked) const {
    // A thread costs tens of microseconds to start and join (and, on a busy machine, as long as
    // the scheduler takes to give it a core): each one is given at least about a millisecond of
    // work (reads are handed out whole, so never more threads than reads). The samples do not
    // depend on the number of threads, only the time does.
    const double worth = std::max(1.0, std::floor(work_estimate() / least_work));
    const std::size_t most = worth < static_cast<double>(asked) ? static_cast<std::size_t>(worth) : asked;
    return std::max<std::size_t>(1, std::min(most, job_.reads));
}

std::size_t Run::lane_reads(std::size_t threads) const {
    const bool single_flips = job_.moves.groups() == 0 && job_.moves.grid_size == 0;
    if (job_.method != Method::anneal || !single_flips) return 0;
    // Eight interleaved reads take about as long as two alone: hand out blocks of eight when that
    // ends sooner than reads one at a time (the reads left over then go one at a time).
    const std::size_t blocks = job_.reads / lane_count, rest = job_.reads % lane_count;
    // Division rounded up. With 20 reads on 4 threads, 2 blocks and 4 single reads cost 2 * 1 + 1
    // = 3 rounds against 5, so 16 reads go to lanes; with 8 reads it is 2 against 2, and none do.
    const auto rounds = [threads](std::size_t tasks) { return (tasks + threads - 1) / threads; };
    const std::size_t interleaved = 2 * rounds(blocks) + rounds(rest);
    return interleaved < rounds(job_.reads) ? blocks * lane_count : 0;
}

void Run::read_lanes(std::size_t first) {
    const Graph& graph = *job_.graph;
    const std::size_t n = graph.variables;
    std::array<std::vector<std::uint8_t>, lane_count> states;
    std::array<Stream, lane_count> streams{Stream(0, 0), Stream(0, 0), Stream(0, 0), Stream(0, 0),
                                           Stream(0, 0), Stream(0, 0), Stream(0, 0), Stream(0, 0)};
    for (std::size_t l = 0; l < lane_count; ++l) {
        const std::size_t r = first + l;
        streams[l] = Stream(job_.seed, job_.first_read + r);
        start_state(r, states[l], streams[l]);
    }
    Control control{&stop_, job_.deadline, job_.target, &work_, &target_reached_};
    std::array<ReadEnd, lane_count> ends;
    anneal_lanes(graph, job_.moves, job_.schedule, job_.polish, states, streams, control, ends);
    ExactSum sum;
    for (std::size_t l = 0; l < lane_count; ++l) {
        const std::size_t r = first + l;
        std::copy(states[l].begin(), states[l].end(), samples_.begin() + static_cast<std::ptrdiff_t>(r * n));
        status_[r] = ends[l] == ReadEnd::finished ? ReadStatus::finished : ReadStatus::cut_short;
        ended(states[l].data(), sum);
    }
}

Placement Run::start_state(std::size_t r, std::vector<std::uint8_t>& state, Stream& stream) const {
    const std::size_t n = job_.graph->variables;
    if (job_.initial_count > 0) {
        // The row is picked by r within the run, without first_read: with 3 initial states, read 5
        // starts from state 2.
        const std::uint8_t* start = job_.initial.data() + (r % job_.initial_count) * n;
        state.assign(start, start + n);
        return settle(job_.moves, state, stream);
    }
    state.assign(n, 0);
    return random_state(job_.moves, state, stream);
}

void Run::read(std::size_t r, std::vector<std::uint8_t>& state) {
    const Graph& graph = *job_.graph;
    const std::size_t n = graph.variables;
    Stream stream(job_.seed, job_.first_read + r);
    Placement placement = start_state(r, state, stream);
    Control control{&stop_, job_.deadline, job_.target, &work_, &target_reached_};
    ReadEnd end = ReadEnd::finished;
    switch (job_.method) {
        case Method::anneal:
            end = anneal(graph, job_.moves, job_.schedule, job_.polish, state, placement, stream, control);
            break;
        case Method::descend:
            end = descend(graph, job_.moves, state, placement, control);
            break;
        case Method::tabu:
            end = tabu(graph, job_.tabu, state, stream, control);
            break;
        case Method::tempering: {
            const Schedule& ladder = job_.schedule;
            TemperingSettings settings{ladder.size(), job_.replicas, ladder.hot, ladder.cold};
            if (!ladder.betas.empty()) {
                settings.hot = ladder.betas.front();
                settings.cold = ladder.betas.back();
            }
            end = temper(graph, settings, state, stream, control);
            // the best state a replica reached, brought down to a local minimum
            if (job_.polish && end == ReadEnd::finished) end = polish_read(graph, job_.moves, state, placement, control);
            break;
        }
    }
    std::copy(state.begin(), state.end(), samples_.begin() + static_cast<std::ptrdiff_t>(r * n));
    status_[r] = end == ReadEnd::finished ? ReadStatus::finished : ReadStatus::cut_short;
    ExactSum sum;
    ended(state.data(), sum);
}

void Run::work() noexcept {
    // A thread's exception state is allocated on its first use, and a failure there ends the
    // process (parallel/thread_setup.hpp): a thread started without memory for it runs no read.
    if (!thread_local_state_allocatable()) {
        stop();
        std::lock_guard lock(mutex_);
        out_of_memory_ = true;
        if (--running_ == 0) finished_.notify_all();
        return;
    }
    touch_exception_state();
    try {
        std::vector<std::uint8_t> state;
        // No read starts past the deadline: a read's start (its state and fields) comes before its
        // first look at the clock, and is not small on a dense QUBO.
        const auto past_deadline = [this] {
            if (!job_.deadline || Clock::now() < *job_.deadline) return false;
            stop();
            return true;
        };
        // blocks of eight first, then single reads
        while (!stop_.load(std::memory_order_relaxed) && !past_deadline()) {
            const std::size_t r = next_read_.fetch_add(lane_count);
            if (r >= lane_reads_) break;
            read_lanes(r);
            reads_done_.fetch_add(lane_count);
        }
        while (!stop_.load(std::memory_order_relaxed) && !past_deadline()) {
            const std::size_t r = lane_reads_ + single_read_.fetch_add(1);
            if (r >= job_.reads) break;
            read(r, state);
            reads_done_.fetch_add(1);
        }
    } catch (const std::bad_alloc&) {
        stop();
        std::lock_guard lock(mutex_);
        out_of_memory_ = true;
    } catch (const std::exception& error) {
        stop();
        std::lock_guard lock(mutex_);
        if (failure_.empty()) failure_ = error.what();
    }
    std::lock_guard lock(mutex_);
    if (--running_ == 0) finished_.notify_all();
}

}  // namespace kvx::sampling
