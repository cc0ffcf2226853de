// The samplers' classes and functions: building the graph, starting a run, and the run's methods.
// A run works on its own copies; its threads never touch a Python object, so waiting releases the lock.
#include "korvalix/sampling_entries.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

#include "korvalix/buffer_object.hpp"
#include "korvalix/fast_entry.hpp"
#include "korvalix/inputs.hpp"
#include "lib/buffer_view.hpp"
#include "lib/errors.hpp"
#include "lib/entry.hpp"
#include "lib/matching.hpp"
#include "lib/py_ref.hpp"
#include "parallel/worker_pool.hpp"
#include "sampling/graph.hpp"
#include "sampling/run.hpp"

namespace kvx::py {

namespace {

using sampling::Graph;
using sampling::Run;

// -- SamplerGraph ---------------------------------------------------------------------------------

struct GraphObject {
    // Python allocates this struct as raw memory, so no C++ constructor or destructor runs by
    // itself: sampler_graph constructs the shared_ptr in place and graph_dealloc destroys it.
    PyObject_HEAD
    std::shared_ptr<const Graph> graph;
};

// Set once by add_type and kept for the life of the process; convert checks arguments against it
// and sampler_graph allocates from it, so both need add_sampling_types to have run.
PyTypeObject* graph_class = nullptr;

// The type is read first because self is gone after tp_free. Destroying the shared_ptr drops this
// object's share only, so a run that took the graph keeps it alive. An instance of a heap type
// owns a reference to its type, which is released last.
void graph_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<GraphObject*>(self)->graph.~shared_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* graph_variables(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<GraphObject*>(self)->graph->variables);
}
// The graph stores every coupling in both directions, so three coupled pairs take six neighbour
// entries and the count is half of that.
PyObject* graph_couplings(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<GraphObject*>(self)->graph->neighbour.size() / 2);
}
PyObject* graph_nbytes(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<GraphObject*>(self)->graph->bytes());
}

PyObject* graph_scales(PyObject* self, void*) {
    const Graph& g = *reinterpret_cast<GraphObject*>(self)->graph;
    return Py_BuildValue("(ddd)", g.largest_rise, g.typical_rise, g.smallest_coef);
}

PyObject* graph_energies(PyObject* self, PyObject* samples) {
    return guarded([&]() -> PyObject* {
        const Graph& g = *reinterpret_cast<GraphObject*>(self)->graph;
        SampleArg states;
        if (!read_samples(samples, "samples", states)) return nullptr;
        const SampleMatrix& matrix = states.matrix;
        if (matrix.variables != g.variables) {
            PyErr_Format(PyExc_ValueError, "argument 'samples': %zu columns; the graph has %zu variables",
                         matrix.variables, g.variables);
            return nullptr;
        }
        OwnedArray<double> out = OwnedArray<double>::uninitialised(matrix.count);
        sampling::energies_in_order(g, matrix.data, matrix.count, matrix.stride, out.data.get());
        return new_buffer(std::move(out), "d").release();
    });
}

PyMethodDef graph_methods[] = {
    {"energies", graph_energies, METH_O,
     "energies($self, samples, /)\n--\n\nThe energy of each 0/1 sample (float64 buffer): per sample, from 0.0, for i "
     "ascending with x_i = 1, the linear term and then the couplings to the neighbours j > i with x_j = 1, ascending; "
     "the offset at the end. For a graph of coordinates with row <= col, one per pair, in row-major order, the sums "
     "over those coordinates in their order."},
    {nullptr, nullptr, 0, nullptr},
};

// No entry has a setter, so the attributes are read-only, in keeping with a graph that runs may be
// sharing.
PyGetSetDef graph_getset[] = {
    {"scales", graph_scales, nullptr,
     "(largest rise of a flip: |linear| plus the row's |couplings|; typical rise from a random state; smallest "
     "nonzero |coefficient|).", nullptr},
    {"num_variables", graph_variables, nullptr, "The number of variables.", nullptr},
    {"num_couplings", graph_couplings, nullptr, "The number of coupled pairs.", nullptr},
    {"nbytes", graph_nbytes, nullptr, "The bytes its arrays hold.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot graph_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(graph_dealloc)},
    {Py_tp_getset, graph_getset},
    {Py_tp_methods, graph_methods},
    {Py_tp_doc, const_cast<char*>("A QUBO as the samplers read it: float64 linear terms and both directions of "
                                  "every coupling. Immutable.")},
    {0, nullptr},
};

// Instantiation from Python is disallowed because an object made that way would have no graph
// behind its pointer, and the getters dereference it unchecked. The size covers the shared_ptr
// after the object header.
PyType_Spec graph_spec = {
    "korvalix._arrays.SamplerGraph",
    sizeof(GraphObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    graph_slots,
};

// -- SampleRun --------------------------------------------------------------------------------------

struct RunObject {
    PyObject_HEAD
    std::unique_ptr<Run> run;
    // Kept beside the run because the job, and the graph pointer in it, is moved into the Run;
    // run_result needs the row length.
    std::size_t variables;
};

PyTypeObject* run_class = nullptr;

// Stops the run before destroying it, so that dropping the object ends the sampling early instead
// of waiting for all reads. The pointer is null here only if no Run was put in the object, and
// then there is nothing to stop.
void run_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* object = reinterpret_cast<RunObject*>(self);
    if (object->run) {
        object->run->stop();
        // The lock is released because ending the threads can take until their next check; other
        // Python threads go on meanwhile. Nothing else refers to the object by now, so nobody can
        // use the run while it goes away.
        Py_BEGIN_ALLOW_THREADS  // the threads end at their next check
        object->run.reset();
        Py_END_ALLOW_THREADS
    }
    object->run.~unique_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

// Dereferences without a check: start_sampling is the one place that creates these objects, and it
// stores a Run in each before returning it.
Run& run_of(PyObject* self) { return *reinterpret_cast<RunObject*>(self)->run; }

// Waits without the interpreter lock, so another Python thread can call stop() or progress() on
// the same run meanwhile. False means that the time ran out with the run still going; the call can
// be repeated.
PyObject* run_wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> params{"timeout"};
        PyObject* slots[1] = {};
        if (!match("wait()", params, args, nargs, kwnames, slots)) return nullptr;
        // A negative timeout stands for waiting until the end, and only None leaves it in place.
        double timeout = -1.0;
        if (slots[0] != Py_None) {
            timeout = PyFloat_AsDouble(slots[0]);
            // PyFloat_AsDouble returns -1.0 for a failure as well as for a real -1.0, so the
            // exception state decides; a real -1.0 is refused just below.
            if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
            // Written as a negation so that NaN, for which every comparison is false, is refused
            // too.
            if (!(timeout >= 0.0)) {
                PyErr_SetString(PyExc_ValueError, "argument 'timeout': expected None or a number >= 0");
                return nullptr;
            }
        }
        Run& run = run_of(self);
        // Declared outside the region because the macros open and close a block of their own; no
        // Python call may be made between them.
        bool done = false;
        Py_BEGIN_ALLOW_THREADS
        done = run.wait(timeout);
        Py_END_ALLOW_THREADS
        return PyBool_FromLong(done);
    });
}

// Returns at once without waiting for the reads to end, so wait() is still needed before result().
PyObject* run_stop(PyObject* self, PyObject*) {
    run_of(self).stop();
    Py_RETURN_NONE;
}

PyObject* run_progress(PyObject* self, PyObject*) {
    const Run::Progress p = run_of(self).progress();
    Ref best = std::isinf(p.best_energy) && p.best_energy > 0 ? Ref::borrow(Py_None)
                                                              : Ref::steal(PyFloat_FromDouble(p.best_energy));
    if (!best) return nullptr;
    return Py_BuildValue("(KKOOO)", static_cast<unsigned long long>(p.reads_done),
                         static_cast<unsigned long long>(p.work), p.stopped ? Py_True : Py_False,
                         p.target_reached ? Py_True : Py_False, best.get());
}

std::size_t run_graph_variables(PyObject* self) { return reinterpret_cast<RunObject*>(self)->variables; }

// Checks in turn that the run has ended, that no read ran out of memory and that none failed
// otherwise, and only then reads the results. It consumes nothing, so it can be called again and
// builds new bytes each time.
PyObject* run_result(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        Run& run = run_of(self);
        if (!run.done()) {
            PyErr_SetString(PyExc_RuntimeError, "the run has not ended: wait() for it first");
            return nullptr;
        }
        if (run.out_of_memory()) {
            PyErr_SetString(PyExc_MemoryError, "a read of the run ran out of memory");
            return nullptr;
        }
        if (!run.failure().empty()) return raise_internal(run.failure().c_str());
        // The reads that started, in read order: their rows, statuses and numbers.
        const auto& status = run.status();
        // Holds read positions within this run. With three reads of which the second never started
        // it becomes [0, 2], and the result has two rows.
        std::vector<std::uint64_t> started;
        for (std::size_t r = 0; r < status.size(); ++r) {
            if (status[r] != sampling::ReadStatus::not_started) started.push_back(r);
        }
        const std::size_t n = run_graph_variables(self);
        Ref samples = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(started.size() * n)));
        Ref codes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(started.size())));
        // The positions are copied as raw uint64 in native byte order, eight bytes each. With no
        // started read all three bytes objects are empty.
        Ref reads = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(started.data()),
                                                         static_cast<Py_ssize_t>(started.size() * sizeof(std::uint64_t))));
        if (!samples || !codes || !reads) return nullptr;
        char* rows = PyBytes_AS_STRING(samples.get());
        char* marks = PyBytes_AS_STRING(codes.get());
        // Rows are packed without gaps: in the case of reads [0, 2], read 2 is k = 1 and its n
        // values start at byte n. The status goes in as a one-byte code at the same k.
        for (std::size_t k = 0; k < started.size(); ++k) {
            std::copy_n(run.row(started[k]), n, rows + k * n);
            marks[k] = static_cast<char>(status[started[k]]);
        }
        return PyTuple_Pack(3, samples.get(), codes.get(), reads.get());
    });
}

PyObject* run_threads(PyObject* self, void*) { return PyLong_FromSize_t(run_of(self).threads()); }

PyMethodDef run_methods[] = {
    {"wait", as_method(run_wait), METH_FASTCALL | METH_KEYWORDS,
     "wait($self, timeout)\n--\n\nWaits up to timeout seconds (None: until the end) with the interpreter lock released; "
     "True once the run has ended."},
    {"stop", run_stop, METH_NOARGS, "stop($self, /)\n--\n\nAsks every read to stop at its next check."},
    {"progress", run_progress, METH_NOARGS,
     "progress($self, /)\n--\n\n(reads done, work done, stop requested, target reached, the lowest exact energy of the "
     "reads ended so far or None)."},
    {"result", run_result, METH_NOARGS,
     "result($self, /)\n--\n\n(samples, status, reads) as bytes once the run has ended, for the reads that started, in "
     "read order: their rows of 0/1 values, 1 finished or 2 cut short, and their numbers (uint64)."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef run_getset[] = {
    {"threads", run_threads, nullptr, "The number of threads the run got.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot run_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(run_dealloc)},
    {Py_tp_methods, run_methods},
    {Py_tp_getset, run_getset},
    {Py_tp_doc, const_cast<char*>("A sampling run on threads of its own; dropping it stops it.")},
    {0, nullptr},
};

PyType_Spec run_spec = {
    "korvalix._arrays.SampleRun",
    sizeof(RunObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    run_slots,
};

// -- functions ------------------------------------------------------------------------------------

constexpr std::uint64_t slot_limit = std::uint64_t{1} << 32;

/// The slots of a list of moves into `out`, marking each in `placed`, so that no slot has two
/// moves and every slot is below n.
bool place_slots(const IndexList& slots, const char* name, std::size_t n, std::vector<std::uint8_t>& placed,
                 std::vector<sampling::Slot>& out) {
    out.reserve(slots.size());
    // The caller passes the same `placed` for all its lists, so a repeat is caught across lists as
    // well: free = [0, 1] followed by group_members = [2, 1] fails on slot 1.
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const Index s = slots[k];
        // The range test has to come first, since it keeps the lookup in `placed` within its n
        // entries.
        if (s >= n || placed[s] != 0) {
            PyErr_Format(PyExc_ValueError,
                         s >= n ? "argument '%s': slot %llu is not below the %zu variables"
                                : "argument '%s': slot %llu has a move already",
                         name, static_cast<unsigned long long>(s), n);
            return false;
        }
        placed[s] = 1;
        out.push_back(static_cast<sampling::Slot>(s));
    }
    return true;
}

}  // namespace

// Shares ownership of the graph instead of copying it, so the run may outlive the Python object it
// was given. Subclass checks aside, only the class in graph_class is accepted.
bool convert(PyObject* object, const char* name, GraphArg& out) {
    if (!PyObject_TypeCheck(object, graph_class)) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected a SamplerGraph, got %.200s", name,
                     Py_TYPE(object)->tp_name);
        return false;
    }
    out.graph = reinterpret_cast<GraphObject*>(object)->graph;
    return true;
}

// Accepts two forms: a tuple (hot, cold, sweeps), or any other object that reads as float64
// numbers, one beta each. The tuple test comes first, so explicit betas have to come as a list or
// buffer; a tuple of them is read as the first form.
bool convert(PyObject* object, const char* name, ScheduleArg& out) {
    sampling::Schedule& schedule = out.schedule;
    if (PyTuple_Check(object)) {
        Size sweeps;
        // The length is tested before the items are fetched, because PyTuple_GET_ITEM does no
        // bounds check.
        if (PyTuple_GET_SIZE(object) != 3 || !convert_argument(PyTuple_GET_ITEM(object, 0), name, schedule.hot) ||
            !convert_argument(PyTuple_GET_ITEM(object, 1), name, schedule.cold) ||
            !convert_argument(PyTuple_GET_ITEM(object, 2), name, sweeps)) {
            // A failed item conversion has set its own exception, which is kept; only a wrong
            // length arrives here without one.
            if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "argument '%s': expected (hot, cold, sweeps)", name);
            return false;
        }
        schedule.sweeps = sweeps.value;
        // The negated comparison also refuses NaN, and the finiteness tests refuse infinity.
        if (!(schedule.hot > 0.0 && schedule.cold > 0.0 && std::isfinite(schedule.hot) && std::isfinite(schedule.cold))) {
            PyErr_Format(PyExc_ValueError, "argument '%s': hot and cold must be finite and > 0", name);
            return false;
        }
        return true;
    }
    DoubleArray betas;
    if (!convert(object, name, betas)) return false;
    schedule.betas = std::move(betas.values);
    for (std::size_t s = 0; s < schedule.betas.size(); ++s) {
        // Zero is allowed here, unlike for hot and cold. An empty list has nothing to refuse and
        // passes.
        if (!(schedule.betas[s] >= 0.0) || !std::isfinite(schedule.betas[s])) {
            PyErr_Format(PyExc_ValueError, "argument '%s': betas[%zu] is not a finite number >= 0", name, s);
            return false;
        }
    }
    return true;
}

namespace sampling_entries {

// Validates the coordinates, coefficients and offset completely before building, then wraps the
// immutable graph in a Python object. Row and column may come in any order here; only their range
// is checked.
PyObject* sampler_graph(const Size& num_variables, const IndexSpan& row_arg, const IndexSpan& col_arg,
                        const NumberSpan& coef, double offset) {
    const std::uint64_t n = num_variables.value;
    const std::span<const Index> row = row_arg.data, col = col_arg.data;
    // Keeps slot numbers below 2**32; place_slots later narrows them to sampling::Slot.
    if (n >= slot_limit) {
        PyErr_Format(PyExc_ValueError, "argument 'num_variables': %llu variables; the samplers take fewer than 2**32",
                     static_cast<unsigned long long>(n));
        return nullptr;
    }
    const std::size_t coef_size = coef.size();
    if (col.size() != row.size() || coef_size != row.size()) {
        PyErr_Format(PyExc_ValueError, "argument '%s': length %zu differs from the length %zu of row",
                     col.size() != row.size() ? "col" : "coef", col.size() != row.size() ? col.size() : coef_size,
                     row.size());
        return nullptr;
    }
    // Generic over the element type, so float32 and float64 coefficients are checked in place.
    // With n = 0 any entry is out of range, so a graph without variables must come with empty
    // arrays.
    auto checked = [&](auto values) -> bool {
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (row[k] >= n || col[k] >= n) {
                PyErr_Format(PyExc_ValueError,
                             "argument '%s': entry %zu names variable %llu, not below num_variables = %llu",
                             row[k] >= n ? "row" : "col", k, static_cast<unsigned long long>(std::max(row[k], col[k])),
                             static_cast<unsigned long long>(n));
                return false;
            }
            if (!std::isfinite(values[k])) {
                PyErr_Format(PyExc_ValueError, "argument 'coef': entry %zu is not finite", k);
                return false;
            }
        }
        return true;
    };
    if (!(coef.is_single() ? checked(coef.single) : checked(coef.data))) return nullptr;
    if (!std::isfinite(offset)) {
        PyErr_SetString(PyExc_ValueError, "argument 'offset': expected a finite number");
        return nullptr;
    }
    // Built before the Python object is allocated, so an exception from the build leaves no
    // half-made object behind.
    auto graph = std::make_shared<const Graph>(coef.is_single() ? sampling::build_graph(n, row, col, coef.single, offset)
                                                                : sampling::build_graph(n, row, col, coef.data, offset));
    PyObject* object = graph_class->tp_alloc(graph_class, 0);
    if (object == nullptr) return nullptr;
    // Placement new, because tp_alloc returns memory in which no shared_ptr has been constructed;
    // plain assignment would treat those bytes as an existing one. Nothing can fail between the
    // allocation and this line.
    new (&reinterpret_cast<GraphObject*>(object)->graph) std::shared_ptr<const Graph>(std::move(graph));
    return object;
}

PyObject* start_sampling(const GraphArg& graph, const Size& method, const Size& seed, const Size& first_read,
                         const Size& num_reads, ScheduleArg& betas, const Truth& polish, const Size& iterations,
                         const Size& tenure, const Size& restart_after, const IndexArray& free,
                         const IndexArray& group_starts, const IndexArray& group_members, const Size& grid_size,
                         const IndexArray& grid, const Optional<SampleArg>& initial, const Optional<double>& time_limit,
                         const Optional<double>& target, const Size& threads, const IndexArray& group_ones,
                         const Size& replicas) {
    sampling::Job job;
    job.graph = graph.graph;
    const std::size_t n = job.graph->variables;
    if (method.value > 3) {
        PyErr_SetString(PyExc_ValueError,
                        "argument 'method': expected 0 (anneal), 1 (descent), 2 (tabu) or 3 (tempering)");
        return nullptr;
    }
    job.method = static_cast<sampling::Method>(method.value);
    job.seed = seed.value;
    job.first_read = first_read.value;
    job.reads = num_reads.value;
    job.schedule = std::move(betas.schedule);
    job.polish = polish.value;
    job.tabu.iterations = iterations.value;
    job.tabu.tenure = tenure.value;
    job.tabu.restart_after = restart_after.value;
    if (job.method == sampling::Method::tempering && replicas.value < 2) {
        PyErr_SetString(PyExc_ValueError, "argument 'replicas': expected at least 2 for tempering");
        return nullptr;
    }
    job.replicas = replicas.value;
    // The moves: every variable in exactly one of free, a group, the grid.
    std::vector<std::uint8_t> placed(n, 0);
    sampling::MoveSet& moves = job.moves;
    const IndexList& starts = group_starts.values;
    if (!place_slots(free.values, "free", n, placed, moves.free) ||
        !place_slots(group_members.values, "group_members", n, placed, moves.group_member) ||
        !place_slots(grid.values, "grid", n, placed, moves.grid)) {
        return nullptr;
    }
    if (starts.empty() || starts.front() != 0 || starts.back() != moves.group_member.size()) {
        PyErr_SetString(PyExc_ValueError, "argument 'group_starts': expected 0, the group ends, and the number of members");
        return nullptr;
    }
    for (std::size_t g = 1; g < starts.size(); ++g) {
        if (starts[g] <= starts[g - 1]) {
            PyErr_Format(PyExc_ValueError, "argument 'group_starts': group %zu is empty or out of order", g - 1);
            return nullptr;
        }
    }
    moves.group_start.assign(starts.begin(), starts.end());
    // a group's number of 1s; none given: every group is one-hot
    const IndexList& ones = group_ones.values;
    if (!ones.empty() && ones.size() != moves.groups()) {
        PyErr_Format(PyExc_ValueError, "argument 'group_ones': %zu numbers for %zu groups", ones.size(), moves.groups());
        return nullptr;
    }
    moves.group_ones.assign(moves.groups(), 1);
    for (std::size_t g = 0; g < ones.size(); ++g) {
        if (ones[g] > starts[g + 1] - starts[g]) {
            PyErr_Format(PyExc_ValueError, "argument 'group_ones': group %zu of %llu members cannot hold %llu 1s", g,
                         static_cast<unsigned long long>(starts[g + 1] - starts[g]),
                         static_cast<unsigned long long>(ones[g]));
            return nullptr;
        }
        moves.group_ones[g] = static_cast<std::uint32_t>(ones[g]);
    }
    const std::uint64_t side = grid_size.value;
    if (side * side != moves.grid.size() || side >= slot_limit) {
        PyErr_Format(PyExc_ValueError, "argument 'grid': %zu slots do not make a %llu x %llu table", moves.grid.size(),
                     static_cast<unsigned long long>(side), static_cast<unsigned long long>(side));
        return nullptr;
    }
    moves.grid_size = side;
    for (std::size_t s = 0; s < n; ++s) {
        if (placed[s] == 0) {
            PyErr_Format(PyExc_ValueError, "argument 'free': slot %zu has no move", s);
            return nullptr;
        }
    }
    moves.is_free.assign(n, 0);
    for (const auto s : moves.free) moves.is_free[s] = 1;
    if (const SampleArg* states = initial.get()) {
        const SampleMatrix& matrix = states->matrix;
        if (matrix.variables != n || matrix.count == 0) {
            PyErr_Format(PyExc_ValueError, "argument 'initial': %zu states of %zu values; expected at least one of %zu",
                         matrix.count, matrix.variables, n);
            return nullptr;
        }
        job.initial_count = matrix.count;
        job.initial.resize(job.initial_count * n);
        for (std::size_t s = 0; s < job.initial_count; ++s) {
            std::copy_n(matrix.row(s), n, job.initial.begin() + static_cast<std::ptrdiff_t>(s * n));
        }
    }
    if (const double* limit = time_limit.get()) {
        if (!(*limit >= 0.0)) {
            PyErr_SetString(PyExc_ValueError, "argument 'time_limit': expected None or a number >= 0");
            return nullptr;
        }
        const auto now = sampling::Clock::now();
        const double room = std::chrono::duration<double>(sampling::Clock::time_point::max() - now).count();
        if (*limit < room) {
            job.deadline = now + std::chrono::duration_cast<sampling::Clock::duration>(std::chrono::duration<double>(*limit));
        }
    }
    if (const double* value = target.get()) job.target = *value;
    if (threads.value == 0) {
        PyErr_SetString(PyExc_ValueError, "argument 'threads': expected at least 1");
        return nullptr;
    }
    if (n != 0 && job.reads > SIZE_MAX / n) throw std::bad_alloc();
    std::unique_ptr<Run> run;
    try {
        run = std::make_unique<Run>(std::move(job), threads.value);
    } catch (const std::system_error& error) {
        PyErr_Format(PyExc_RuntimeError, "could not start a thread to sample on: %s", error.what());
        return nullptr;
    }
    // a small run is done here and now, with the interpreter lock released like any wait
    Py_BEGIN_ALLOW_THREADS
    run->run_here();
    Py_END_ALLOW_THREADS
    PyObject* object = run_class->tp_alloc(run_class, 0);
    if (object == nullptr) return nullptr;  // the run stops and ends with it
    new (&reinterpret_cast<RunObject*>(object)->run) std::unique_ptr<Run>(std::move(run));
    reinterpret_cast<RunObject*>(object)->variables = n;
    return object;
}

PyObject* worker_threads(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return PyLong_FromSize_t(worker_pool_size()); });
}

}  // namespace sampling_entries

namespace {

// Creates the type on the first call and reuses it afterwards, so a repeated initialisation
// exposes the same class and existing objects still pass the type check. The module takes its own
// reference, and `keep` holds on to the first one.
bool add_type(PyObject* module, PyType_Spec& spec, PyTypeObject*& keep, const char* name) {
    if (keep == nullptr) {
        PyObject* type = PyType_FromSpec(&spec);
        if (type == nullptr) return false;
        keep = reinterpret_cast<PyTypeObject*>(type);
    }
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(keep)) == 0;
}

}  // namespace

// Stops at the first failure with the exception set, which initialise passes on by returning null.
bool add_sampling_types(PyObject* module) {
    return add_type(module, graph_spec, graph_class, "SamplerGraph") && add_type(module, run_spec, run_class, "SampleRun");
}

}  // namespace kvx::py
