// Rewriting an objective over variables as a quadratic expression over their weighted binary slots.
#include "objective/objective_assembly.hpp"

#include <algorithm>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <span>
#include <utility>

namespace kvx {

namespace {

/// The binary slots of one variable: first slot and one weight per slot.
template <class C>
struct SlotRun {
    Index first;
    std::span<const C> weights;

    std::size_t size() const { return weights.size(); }
    C weight(std::size_t b) const { return weights[b]; }
};

/// How the diagonal terms of a quadratic row treat the linear part.
enum class Diagonal {
    quadratic_only,  ///< no linear partner: the offset enters
    shared_first,    ///< first diagonal term of a shared variable: its linear coefficient enters here
    shared_later,    ///< later diagonal terms of a shared variable
};

/// The inputs being read and the rows emitted so far, every operation in the coefficient type C.
template <class C>
class Assembly {
public:
    using Quad = BasicQuadRecord<C>;
    using Lin = BasicLinRecord<C>;
    using Run = SlotRun<C>;

    /// `rows` and `entries` bound the result (see assembly_extent): its room is taken once.
    Assembly(const Quad& quad, const Lin& lin, const IndexList& binindptr, const Jagged<C>& weights,
             const Jagged<C>& ranges, std::size_t rows, std::size_t entries)
        : quad_(quad),
          lin_(lin),
          binindptr_(binindptr),
          weights_(weights),
          ranges_(ranges),
          columns_(rows, entries),
          coefs_(rows, entries) {
        try {
            index_list_.reserve(rows);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }

    /// Looks up s(v), then w_v.
    Result<Run> slot_run(Index v) const {
        if (v >= binindptr_.size()) return out_of_bounds(binindptr_.size(), v);
        if (v >= weights_.size()) return out_of_bounds(weights_.size(), v);
        return Run{binindptr_[v], weights_[v]};
    }

    /// One row per slot of `run` with l * w[b], l being the coefficient of linear position p.
    Status linear_rows(std::size_t p, const Run& run) {
        if (run.size() == 0) return success();
        if (p >= lin_.coef_list.size()) return out_of_bounds(lin_.coef_list.size(), p);
        const C l = lin_.coef_list[p];
        for (std::size_t b = 0; b < run.size(); ++b) open_row(run.first + b, l * run.weight(b));
        return success();
    }

    /// The rows of quadratic row k, whose variable owns `run`. `shared` is the linear position of
    /// the same variable, or nullptr for a quadratic-only row.
    Status quadratic_rows(std::size_t k, const Run& run, const std::size_t* shared) {
        if (k >= quad_.index_list_list.size()) return out_of_bounds(quad_.index_list_list.size(), k);
        const Index q = quad_.index_list[k];
        const std::span<const Index> columns = quad_.index_list_list[k];
        Diagonal diagonal = shared == nullptr ? Diagonal::quadratic_only : Diagonal::shared_first;
        // Without a diagonal term to carry it, the linear coefficient gets rows of its own, first.
        if (shared != nullptr && std::find(columns.begin(), columns.end(), q) == columns.end()) {
            if (Status status = linear_rows(*shared, run); !status) return status;
        }
        for (std::size_t j = 0; j < columns.size(); ++j) {
            if (columns[j] == q) {
                if (Status status = diagonal_rows(k, j, q, run, diagonal, shared); !status) return status;
                if (diagonal == Diagonal::shared_first) diagonal = Diagonal::shared_later;
            } else {
                if (Status status = off_diagonal_rows(k, j, q, run, columns[j]); !status) return status;
            }
        }
        return success();
    }

    Quad take() && {
        Quad out;
        out.index_list = std::move(index_list_);
        out.index_list.shrink_to_fit();
        out.index_list_list = std::move(columns_).finish();
        out.coef_list_list = std::move(coefs_).finish();
        return out;
    }

private:
    /// c = coef_list_list[k][j].
    Result<C> coefficient(std::size_t k, std::size_t j) const {
        if (k >= quad_.coef_list_list.size()) return out_of_bounds(quad_.coef_list_list.size(), k);
        const std::span<const C> row = quad_.coef_list_list[k];
        if (j >= row.size()) return out_of_bounds(row.size(), j);
        return row[j];
    }

    /// r_v = variable_range[v][0].
    Result<C> offset(Index v) const {
        if (v >= ranges_.size()) return out_of_bounds(ranges_.size(), v);
        const std::span<const C> range = ranges_[v];
        if (range.empty()) return out_of_bounds(0, 0);
        return range[0];
    }

    /// c * x_q^2 over q's slots: the upper triangle of the run, diagonal first.
    Status diagonal_rows(std::size_t k, std::size_t j, Index q, const Run& run, Diagonal diagonal,
                         const std::size_t* shared) {
        const std::size_t n = run.size();
        if (n == 0) return success();
        Result<C> c = coefficient(k, j);
        if (!c) return std::move(c).failure();
        C r = C(0);
        C l = C(0);
        if (diagonal == Diagonal::quadratic_only) {
            Result<C> offset_q = offset(q);
            if (!offset_q) return std::move(offset_q).failure();
            r = offset_q.value();
        } else if (diagonal == Diagonal::shared_first) {
            if (*shared >= lin_.coef_list.size()) return out_of_bounds(lin_.coef_list.size(), *shared);
            l = lin_.coef_list[*shared];
        }
        const C cc = c.value();
        const C twice = cc + cc;
        for (std::size_t b = 0; b < n; ++b) {
            const C w = run.weight(b);
            C first;
            switch (diagonal) {
                case Diagonal::quadratic_only: first = (cc * w) * (w + (r + r)); break;
                case Diagonal::shared_first: first = (l * w) + (w * (w * cc)); break;
                default: first = w * (w * cc); break;
            }
            open_row(run.first + b, first);
            const C twice_w = twice * w;
            for (std::size_t b2 = b + 1; b2 < n; ++b2) add_column(run.first + b2, twice_w * run.weight(b2));
        }
        return success();
    }

    /// c * x_q * x_p for p != q, without its constant c * r_q * r_p.
    Status off_diagonal_rows(std::size_t k, std::size_t j, Index q, const Run& run_q, Index p) {
        Result<Run> found = slot_run(p);
        if (!found) return std::move(found).failure();
        const Run& run_p = found.value();
        const std::size_t n_q = run_q.size();
        const std::size_t n_p = run_p.size();
        if (n_q == 0 && n_p == 0) return success();
        Result<C> c = coefficient(k, j);
        if (!c) return std::move(c).failure();
        C r_p = C(0);
        C r_q = C(0);
        if (n_q > 0) {
            Result<C> r = offset(p);
            if (!r) return std::move(r).failure();
            r_p = r.value();
        }
        if (n_p > 0) {
            Result<C> r = offset(q);
            if (!r) return std::move(r).failure();
            r_q = r.value();
        }
        const C cc = c.value();
        for (std::size_t b = 0; b < n_q; ++b) {
            const C cw = cc * run_q.weight(b);
            open_row(run_q.first + b, cw * r_p);
            for (std::size_t b2 = 0; b2 < n_p; ++b2) add_column(run_p.first + b2, cw * run_p.weight(b2));
        }
        for (std::size_t b2 = 0; b2 < n_p; ++b2) open_row(run_p.first + b2, (cc * run_p.weight(b2)) * r_q);
        return success();
    }

        /// Starts a new row for `slot` whose first entry is that slot.
    void open_row(Index slot, C coef) {
        index_list_.push_back(slot);
        columns_.open_row();
        coefs_.open_row();
        columns_.push_back(slot);
        coefs_.push_back(coef);
    }

    void add_column(Index column, C coef) {
        columns_.push_back(column);
        coefs_.push_back(coef);
    }

    const Quad& quad_;
    const Lin& lin_;
    const IndexList& binindptr_;
    const Jagged<C>& weights_;
    const Jagged<C>& ranges_;
    IndexList index_list_;
    JaggedWriter<Index> columns_;
    JaggedWriter<C> coefs_;
};

/// The rows and entries the assembly emits, found by the same merge without reading a coefficient
/// or failing: where a lookup of the assembly would fail, the count stops, so it bounds what is
/// emitted before any failure. Notes an overflow instead of wrapping.
struct Extent {
    std::size_t rows = 0;
    std::size_t entries = 0;
    bool overflow = false;

    void add(std::size_t more_rows, std::size_t more_entries) {
        overflow |= __builtin_add_overflow(rows, more_rows, &rows);
        overflow |= __builtin_add_overflow(entries, more_entries, &entries);
    }
    /// a * b, noting an overflow.
    std::size_t times(std::size_t a, std::size_t b) {
        std::size_t product = 0;
        overflow |= __builtin_mul_overflow(a, b, &product);
        return product;
    }
};

template <class C>
Extent assembly_extent(const BasicQuadRecord<C>& quad, const BasicLinRecord<C>& lin, const IndexList& binindptr,
                       const Jagged<C>& weights) {
    Extent extent;
    const auto run_size = [&](Index v, std::size_t& size) {
        if (v >= binindptr.size() || v >= weights.size()) return false;
        size = weights.row_size(static_cast<std::size_t>(v));
        return true;
    };
    const IndexList& rows = quad.index_list;
    const IndexList& linear = lin.index_list;
    std::size_t k = 0;
    std::size_t p = 0;
    std::size_t n = 0;
    while (k < rows.size()) {
        if (p < linear.size() && linear[p] < rows[k]) {
            if (!run_size(linear[p], n)) return extent;
            extent.add(n, n);
            ++p;
            continue;
        }
        const bool shared = p < linear.size() && linear[p] == rows[k];
        const Index q = rows[k];
        std::size_t n_q = 0;
        if (!run_size(q, n_q) || k >= quad.index_list_list.size()) return extent;
        const std::span<const Index> columns = quad.index_list_list[k];
        if (shared && std::find(columns.begin(), columns.end(), q) == columns.end()) extent.add(n_q, n_q);
        for (const Index column : columns) {
            if (column == q) {
                extent.add(n_q, n_q % 2 == 0 ? extent.times(n_q / 2, n_q + 1) : extent.times(n_q, (n_q + 1) / 2));
            } else {
                std::size_t n_p = 0;
                if (!run_size(column, n_p)) return extent;
                extent.add(n_q + n_p, extent.times(n_q, n_p + 1) + n_p);
            }
        }
        if (shared) ++p;
        ++k;
    }
    for (; p < linear.size(); ++p) {
        if (!run_size(linear[p], n)) return extent;
        extent.add(n, n);
    }
    return extent;
}

}  // namespace

template <class C>
Result<BasicQuadRecord<C>> obj_bin(const BasicQuadRecord<C>& quad, const BasicLinRecord<C>& lin,
                                   const IndexList& index_binindptr, const Jagged<C>& variable_A,
                                   const Jagged<C>& variable_range) {
    // Room for the whole result at once; a count that overflowed asks for more than can be had,
    // and the room then grows as rows come.
    const Extent extent = assembly_extent(quad, lin, index_binindptr, variable_A);
    Assembly<C> assembly(quad, lin, index_binindptr, variable_A, variable_range, extent.overflow ? 0 : extent.rows,
                      extent.overflow ? 0 : extent.entries);
    const IndexList& rows = quad.index_list;
    const IndexList& linear = lin.index_list;

    const auto linear_step = [&](std::size_t p) -> Status {
        Result<SlotRun<C>> run = assembly.slot_run(linear[p]);
        if (!run) return std::move(run).failure();
        return assembly.linear_rows(p, run.value());
    };

    std::size_t k = 0;
    std::size_t p = 0;
    // Only the heads are compared: the result follows the given order of both parts.
    while (k < rows.size()) {
        if (p < linear.size() && linear[p] < rows[k]) {
            if (Status status = linear_step(p); !status) return std::move(status).failure();
            ++p;
            continue;
        }
        const bool shared = p < linear.size() && linear[p] == rows[k];
        Result<SlotRun<C>> run = assembly.slot_run(rows[k]);
        if (!run) return std::move(run).failure();
        if (Status status = assembly.quadratic_rows(k, run.value(), shared ? &p : nullptr); !status) {
            return std::move(status).failure();
        }
        if (shared) ++p;
        ++k;
    }
    for (; p < linear.size(); ++p) {
        if (Status status = linear_step(p); !status) return std::move(status).failure();
    }
    return std::move(assembly).take();
}

template Result<QuadRecord> obj_bin(const QuadRecord&, const LinRecord&, const IndexList&, const CoefListList&,
                                    const CoefListList&);
template Result<Quad64Record> obj_bin(const Quad64Record&, const Lin64Record&, const IndexList&, const Jagged<Coef64>&,
                                      const Jagged<Coef64>&);

}  // namespace kvx
