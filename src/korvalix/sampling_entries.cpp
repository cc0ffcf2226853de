// Entry points of the samplers: building the graph, starting a run, and the run's methods. A run
// works on its own copies; its threads never touch a Python object, so waiting releases the lock.
#include "korvalix/sampling_entries.hpp"

#include <cmath>
#include <cstdint>
#include <span>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <utility>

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
    PyObject_HEAD
    std::shared_ptr<const Graph> graph;
};

PyTypeObject* graph_class = nullptr;

void graph_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<GraphObject*>(self)->graph.~shared_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* graph_variables(PyObject* self, void*) {
    return PyLong_FromSize_t(reinterpret_cast<GraphObject*>(self)->graph->variables);
}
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
    {Py_tp_doc, const_cast<char*>("A QUBO as the samplers read it: float64 linear terms and both directions of "
                                  "every coupling. Immutable.")},
    {0, nullptr},
};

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
    std::size_t variables;
};

PyTypeObject* run_class = nullptr;

void run_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    auto* object = reinterpret_cast<RunObject*>(self);
    if (object->run) {
        object->run->stop();
        Py_BEGIN_ALLOW_THREADS  // the threads end at their next check
        object->run.reset();
        Py_END_ALLOW_THREADS
    }
    object->run.~unique_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

Run& run_of(PyObject* self) { return *reinterpret_cast<RunObject*>(self)->run; }

PyObject* run_wait(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 1> params{"timeout"};
        PyObject* slots[1] = {};
        if (!match("wait()", params, args, nargs, kwnames, slots)) return nullptr;
        double timeout = -1.0;
        if (slots[0] != Py_None) {
            timeout = PyFloat_AsDouble(slots[0]);
            if (timeout == -1.0 && PyErr_Occurred()) return nullptr;
            if (!(timeout >= 0.0)) {
                PyErr_SetString(PyExc_ValueError, "argument 'timeout': expected None or a number >= 0");
                return nullptr;
            }
        }
        Run& run = run_of(self);
        bool done = false;
        Py_BEGIN_ALLOW_THREADS
        done = run.wait(timeout);
        Py_END_ALLOW_THREADS
        return PyBool_FromLong(done);
    });
}

PyObject* run_stop(PyObject* self, PyObject*) {
    run_of(self).stop();
    Py_RETURN_NONE;
}

PyObject* run_progress(PyObject* self, PyObject*) {
    const Run::Progress p = run_of(self).progress();
    return Py_BuildValue("(KKOO)", static_cast<unsigned long long>(p.reads_done),
                         static_cast<unsigned long long>(p.work), p.stopped ? Py_True : Py_False,
                         p.target_reached ? Py_True : Py_False);
}

std::size_t run_graph_variables(PyObject* self) { return reinterpret_cast<RunObject*>(self)->variables; }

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
        std::vector<std::uint64_t> started;
        for (std::size_t r = 0; r < status.size(); ++r) {
            if (status[r] != sampling::ReadStatus::not_started) started.push_back(r);
        }
        const std::size_t n = run_graph_variables(self);
        Ref samples = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(started.size() * n)));
        Ref codes = Ref::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(started.size())));
        Ref reads = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(started.data()),
                                                         static_cast<Py_ssize_t>(started.size() * sizeof(std::uint64_t))));
        if (!samples || !codes || !reads) return nullptr;
        char* rows = PyBytes_AS_STRING(samples.get());
        char* marks = PyBytes_AS_STRING(codes.get());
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
     "progress($self, /)\n--\n\n(reads done, work done, stop requested, target reached)."},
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

bool read_size(PyObject* object, const char* name, std::uint64_t& out) {
    out = PyLong_AsUnsignedLongLong(object);
    if (out == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        PyErr_Format(PyExc_ValueError, "argument '%s': expected an int between 0 and 2**64 - 1", name);
        return false;
    }
    return true;
}

bool read_double(PyObject* object, const char* name, double& out) {
    out = PyFloat_AsDouble(object);
    if (out == -1.0 && PyErr_Occurred()) {
        prefix_argument_error(name);
        return false;
    }
    return true;
}

/// An array argument of T read in place when it is a contiguous one-dimensional buffer of T in
/// native order (format `code`), otherwise copied by `read`: the coordinates of a large model are
/// then not copied before the graph is built from them (the lock is held, so they cannot change).
template <class T>
struct ArrayArg {
    BufferView view;
    std::vector<T> copy;
    std::span<const T> data;

    template <class Read>
    bool take(PyObject* object, const char* name, char code, Read read) {
        if (PyObject_CheckBuffer(object) && view.take(object)) {
            const Py_buffer& b = view.get();
            const char* format = b.format != nullptr ? b.format : "B";
            if (format[0] == '@' || format[0] == '=') ++format;
            const bool same = (format[0] == code || (code == 'Q' && format[0] == 'L' && sizeof(long) == 8)) &&
                              format[1] == '\0' && b.itemsize == static_cast<Py_ssize_t>(sizeof(T));
            if (same && b.ndim == 1 && (b.strides == nullptr || b.strides[0] == b.itemsize) &&
                reinterpret_cast<std::uintptr_t>(b.buf) % alignof(T) == 0) {
                data = {static_cast<const T*>(b.buf), static_cast<std::size_t>(b.shape[0])};
                return true;
            }
            view.release();
        }
        if (!read(object, name, copy)) return false;
        data = copy;
        return true;
    }
};

PyObject* sampler_graph_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 5> params{"num_variables", "row", "col", "coef", "offset"};
        PyObject* slots[5] = {};
        if (!match("sampler_graph()", params, args, nargs, kwnames, slots)) return nullptr;
        std::uint64_t n = 0;
        ArrayArg<Index> row_arg, col_arg;
        ArrayArg<double> coef_arg;
        double offset = 0.0;
        if (!read_size(slots[0], "num_variables", n) || !row_arg.take(slots[1], "row", 'Q', read_index_array) ||
            !col_arg.take(slots[2], "col", 'Q', read_index_array) ||
            !coef_arg.take(slots[3], "coef", 'd', read_double_array) || !read_double(slots[4], "offset", offset)) {
            return nullptr;
        }
        const std::span<const Index> row = row_arg.data, col = col_arg.data;
        const std::span<const double> coef = coef_arg.data;
        if (n >= slot_limit) {
            PyErr_Format(PyExc_ValueError, "argument 'num_variables': %llu variables; the samplers take fewer than 2**32",
                         static_cast<unsigned long long>(n));
            return nullptr;
        }
        if (col.size() != row.size() || coef.size() != row.size()) {
            PyErr_Format(PyExc_ValueError, "argument '%s': length %zu differs from the length %zu of row",
                         col.size() != row.size() ? "col" : "coef",
                         col.size() != row.size() ? col.size() : coef.size(), row.size());
            return nullptr;
        }
        for (std::size_t k = 0; k < row.size(); ++k) {
            if (row[k] >= n || col[k] >= n) {
                PyErr_Format(PyExc_ValueError, "argument '%s': entry %zu names variable %llu, not below num_variables = %llu",
                             row[k] >= n ? "row" : "col", k, static_cast<unsigned long long>(std::max(row[k], col[k])),
                             static_cast<unsigned long long>(n));
                return nullptr;
            }
            if (!std::isfinite(coef[k])) {
                PyErr_Format(PyExc_ValueError, "argument 'coef': entry %zu is not finite", k);
                return nullptr;
            }
        }
        if (!std::isfinite(offset)) {
            PyErr_SetString(PyExc_ValueError, "argument 'offset': expected a finite number");
            return nullptr;
        }
        auto graph = std::make_shared<const Graph>(sampling::build_graph(n, row, col, coef, offset));
        PyObject* object = graph_class->tp_alloc(graph_class, 0);
        if (object == nullptr) return nullptr;
        new (&reinterpret_cast<GraphObject*>(object)->graph) std::shared_ptr<const Graph>(std::move(graph));
        return object;
    });
}

/// Reads a list of slots into `out`, marking each in `placed`, so that no slot has two moves and
/// every slot is below n.
bool read_slots(PyObject* object, const char* name, std::size_t n, std::vector<std::uint8_t>& placed,
                std::vector<sampling::Slot>& out) {
    IndexList slots;
    if (!read_index_array(object, name, slots)) return false;
    out.reserve(slots.size());
    for (std::size_t k = 0; k < slots.size(); ++k) {
        const Index s = slots[k];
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

/// The schedule: a tuple (hot, cold, sweeps) of a geometric one (hot, cold > 0), or the list of
/// inverse temperatures (each finite and >= 0).
bool read_schedule(PyObject* object, sampling::Schedule& out) {
    if (PyTuple_Check(object)) {
        if (PyTuple_GET_SIZE(object) != 3 || !read_double(PyTuple_GET_ITEM(object, 0), "betas", out.hot) ||
            !read_double(PyTuple_GET_ITEM(object, 1), "betas", out.cold) ||
            !read_size(PyTuple_GET_ITEM(object, 2), "betas", out.sweeps)) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "argument 'betas': expected (hot, cold, sweeps)");
            return false;
        }
        if (!(out.hot > 0.0 && out.cold > 0.0 && std::isfinite(out.hot) && std::isfinite(out.cold))) {
            PyErr_SetString(PyExc_ValueError, "argument 'betas': hot and cold must be finite and > 0");
            return false;
        }
        return true;
    }
    if (!read_double_array(object, "betas", out.betas)) return false;
    for (std::size_t s = 0; s < out.betas.size(); ++s) {
        if (!(out.betas[s] >= 0.0) || !std::isfinite(out.betas[s])) {
            PyErr_Format(PyExc_ValueError, "argument 'betas': betas[%zu] is not a finite number >= 0", s);
            return false;
        }
    }
    return true;
}

PyObject* start_sampling_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guarded([&]() -> PyObject* {
        static constexpr std::array<const char*, 19> params{
            "graph",      "method", "seed",          "first_read", "num_reads",    "betas",
            "polish",     "iterations", "tenure",    "restart_after", "free",      "group_starts",
            "group_members", "grid_size", "grid",    "initial",    "time_limit",   "target",
            "threads"};
        PyObject* slots[19] = {};
        if (!match("start_sampling()", params, args, nargs, kwnames, slots)) return nullptr;
        if (!PyObject_TypeCheck(slots[0], graph_class)) {
            PyErr_Format(PyExc_TypeError, "argument 'graph': expected a SamplerGraph, got %.200s",
                         Py_TYPE(slots[0])->tp_name);
            return nullptr;
        }
        sampling::Job job;
        job.graph = reinterpret_cast<GraphObject*>(slots[0])->graph;
        const std::size_t n = job.graph->variables;
        std::uint64_t method = 0, reads = 0, threads = 0, grid_size = 0;
        if (!read_size(slots[1], "method", method) || !read_size(slots[2], "seed", job.seed) ||
            !read_size(slots[3], "first_read", job.first_read) || !read_size(slots[4], "num_reads", reads) ||
            !read_schedule(slots[5], job.schedule) ||
            !read_size(slots[7], "iterations", job.tabu.iterations) || !read_size(slots[8], "tenure", job.tabu.tenure) ||
            !read_size(slots[9], "restart_after", job.tabu.restart_after) ||
            !read_size(slots[13], "grid_size", grid_size) || !read_size(slots[18], "threads", threads)) {
            return nullptr;
        }
        if (method > 2) {
            PyErr_SetString(PyExc_ValueError, "argument 'method': expected 0 (anneal), 1 (descent) or 2 (tabu)");
            return nullptr;
        }
        job.method = static_cast<sampling::Method>(method);
        job.reads = reads;
        const int polish = PyObject_IsTrue(slots[6]);
        if (polish < 0) return nullptr;
        job.polish = polish != 0;
        // The moves: every variable in exactly one of free, a group, the grid.
        std::vector<std::uint8_t> placed(n, 0);
        sampling::MoveSet& moves = job.moves;
        IndexList starts;
        if (!read_slots(slots[10], "free", n, placed, moves.free) || !read_index_array(slots[11], "group_starts", starts) ||
            !read_slots(slots[12], "group_members", n, placed, moves.group_member) ||
            !read_slots(slots[14], "grid", n, placed, moves.grid)) {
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
        if (grid_size * grid_size != moves.grid.size() || grid_size >= slot_limit) {
            PyErr_Format(PyExc_ValueError, "argument 'grid': %zu slots do not make a %llu x %llu table", moves.grid.size(),
                         static_cast<unsigned long long>(grid_size), static_cast<unsigned long long>(grid_size));
            return nullptr;
        }
        moves.grid_size = grid_size;
        for (std::size_t s = 0; s < n; ++s) {
            if (placed[s] == 0) {
                PyErr_Format(PyExc_ValueError, "argument 'free': slot %zu has no move", s);
                return nullptr;
            }
        }
        moves.is_free.assign(n, 0);
        for (const auto s : moves.free) moves.is_free[s] = 1;
        if (slots[15] != Py_None) {
            SampleArg initial;
            if (!read_samples(slots[15], "initial", initial)) return nullptr;
            if (initial.matrix.variables != n || initial.matrix.count == 0) {
                PyErr_Format(PyExc_ValueError, "argument 'initial': %zu states of %zu values; expected at least one of %zu",
                             initial.matrix.count, initial.matrix.variables, n);
                return nullptr;
            }
            job.initial_count = initial.matrix.count;
            job.initial.resize(job.initial_count * n);
            for (std::size_t s = 0; s < job.initial_count; ++s) {
                std::copy_n(initial.matrix.row(s), n, job.initial.begin() + static_cast<std::ptrdiff_t>(s * n));
            }
        }
        if (slots[16] != Py_None) {
            double limit = 0.0;
            if (!read_double(slots[16], "time_limit", limit)) return nullptr;
            if (!(limit >= 0.0)) {
                PyErr_SetString(PyExc_ValueError, "argument 'time_limit': expected None or a number >= 0");
                return nullptr;
            }
            const auto now = sampling::Clock::now();
            const double room = std::chrono::duration<double>(sampling::Clock::time_point::max() - now).count();
            if (limit < room) job.deadline = now + std::chrono::duration_cast<sampling::Clock::duration>(std::chrono::duration<double>(limit));
        }
        if (slots[17] != Py_None) {
            double target = 0.0;
            if (!read_double(slots[17], "target", target)) return nullptr;
            job.target = target;
        }
        if (threads == 0) {
            PyErr_SetString(PyExc_ValueError, "argument 'threads': expected at least 1");
            return nullptr;
        }
        if (n != 0 && reads > SIZE_MAX / n) throw std::bad_alloc();
        std::unique_ptr<Run> run;
        try {
            run = std::make_unique<Run>(std::move(job), threads);
        } catch (const std::system_error& error) {
            PyErr_Format(PyExc_RuntimeError, "could not start a thread to sample on: %s", error.what());
            return nullptr;
        }
        PyObject* object = run_class->tp_alloc(run_class, 0);
        if (object == nullptr) return nullptr;  // the run stops and ends with it
        new (&reinterpret_cast<RunObject*>(object)->run) std::unique_ptr<Run>(std::move(run));
        reinterpret_cast<RunObject*>(object)->variables = n;
        return object;
    });
}

PyObject* worker_threads_entry(PyObject*, PyObject*) {
    return guarded([&]() -> PyObject* { return PyLong_FromSize_t(worker_pool_size()); });
}

constexpr int fast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef functions[] = {
    {"worker_threads", worker_threads_entry, METH_NOARGS,
     "worker_threads()\n--\n\nThe size of the worker pool (KORVALIXFUNC_NUM_THREADS, or the hardware threads)."},
    {"sampler_graph", as_method(sampler_graph_entry), fast, "sampler_graph(num_variables, row, col, coef, offset)\n--\n\n"},
    {"start_sampling", as_method(start_sampling_entry), fast,
     "start_sampling(graph, method, seed, first_read, num_reads, betas, polish, iterations, tenure, restart_after, "
     "free, group_starts, group_members, grid_size, grid, initial, time_limit, target, threads)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

bool add_type(PyObject* module, PyType_Spec& spec, PyTypeObject*& keep, const char* name) {
    if (keep == nullptr) {
        PyObject* type = PyType_FromSpec(&spec);
        if (type == nullptr) return false;
        keep = reinterpret_cast<PyTypeObject*>(type);
    }
    return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(keep)) == 0;
}

}  // namespace

bool add_sampling_types(PyObject* module) {
    return add_type(module, graph_spec, graph_class, "SamplerGraph") && add_type(module, run_spec, run_class, "SampleRun");
}

PyMethodDef* sampling_functions() { return functions; }

}  // namespace kvx::py
