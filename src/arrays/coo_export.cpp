// Export of a quadratic record as coordinate arrays: keys ascending, equal keys summed.
#include "arrays/coo_export.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include <oneapi/tbb/parallel_sort.h>

#include "parallel/parallel_map.hpp"
#include "parallel/worker_pool.hpp"

namespace kvx {

namespace {

/// The flat terms of a record whose every row has its coefficients: term t is position
/// t - offsets[i] of row i, for offsets[i] <= t < offsets[i + 1].
class FlatTerms {
public:
    /// offsets: those of the rows of quad.index_list_list that hold terms.
    FlatTerms(const QuadRecord& quad, std::span<const std::size_t> offsets) : quad_(quad), offsets_(offsets) {}

    std::size_t size() const { return offsets_.back(); }

    /// A walk over the terms from t on.
    class Cursor {
    public:
        Cursor(const FlatTerms& terms, std::size_t t) : terms_(terms), t_(t) {
            // The last row starting at or before t holds term t (empty rows start at the same place).
            row_ = static_cast<std::size_t>(std::upper_bound(terms.offsets_.begin(), terms.offsets_.end(), t) -
                                            terms.offsets_.begin()) - 1;
        }
        std::size_t position() const { return t_; }
        Index row() const { return terms_.quad_.index_list[row_]; }
        Index col() const {
            std::span<const Index> columns = terms_.quad_.index_list_list[row_];
            return columns[t_ - terms_.offsets_[row_]];
        }
        Coef coef() const {
            std::span<const Coef> coefs = terms_.quad_.coef_list_list[row_];
            return coefs[t_ - terms_.offsets_[row_]];
        }
        void next() {
            ++t_;
            while (t_ >= terms_.offsets_[row_ + 1] && row_ + 2 < terms_.offsets_.size()) ++row_;
        }

    private:
        const FlatTerms& terms_;
        std::size_t t_;
        std::size_t row_;
    };

private:
    const QuadRecord& quad_;
    std::span<const std::size_t> offsets_;
};

struct Key {
    Index row;
    Index col;
    bool operator==(const Key&) const = default;
    auto operator<=>(const Key&) const = default;
};

/// Blocks of about this many terms are checked, counted and written by one task each.
constexpr std::size_t block_terms = 1 << 16;

/// Per block: whether its terms (and the one before it) are in key order, and how many keys start in it.
struct BlockScan {
    bool ordered = true;
    std::size_t starts = 0;
};

Coordinates allocate(std::size_t count) {
    return Coordinates{OwnedArray<Index>::uninitialised(count), OwnedArray<Index>::uninitialised(count),
                       OwnedArray<Coef>::uninitialised(count)};
}

/// Terms already in key order: each block writes the keys that start in it, summing each run of
/// equal keys to its end (past the block if it must), so the sums are the sequential left folds.
Result<Coordinates> export_ordered(const FlatTerms& terms, std::size_t blocks, std::span<const BlockScan> scans) {
    const std::size_t m = terms.size();
    std::vector<std::size_t> first(blocks + 1, 0);
    for (std::size_t b = 0; b < blocks; ++b) first[b + 1] = first[b] + scans[b].starts;
    Coordinates out = allocate(first[blocks]);
    Status written = parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t b = begin; b < end; ++b) {
            const std::size_t stop = std::min(m, (b + 1) * block_terms);
            FlatTerms::Cursor at(terms, b * block_terms);
            std::size_t slot = first[b];
            if (at.position() > 0 && at.position() < stop) {
                FlatTerms::Cursor before(terms, at.position() - 1);
                const Key key{at.row(), at.col()};
                while (at.position() < stop && Key{at.row(), at.col()} == key &&
                       key == Key{before.row(), before.col()}) {
                    at.next();  // this run started in an earlier block, which sums it
                }
            }
            while (at.position() < stop) {
                const Key key{at.row(), at.col()};
                Coef sum = at.coef();
                for (at.next(); at.position() < m && Key{at.row(), at.col()} == key; at.next()) sum = sum + at.coef();
                out.row[slot] = key.row;
                out.col[slot] = key.col;
                out.coef[slot] = sum;
                ++slot;
            }
        }
        return success();
    });
    if (!written) return std::move(written).failure();
    return out;
}

/// A term on its way to the sort.
struct Term {
    Key key;
    std::size_t position;
    Coef value;
};

Result<Coordinates> export_sorted(const FlatTerms& terms, std::size_t blocks) {
    const std::size_t m = terms.size();
    std::vector<Term> sorted(m);
    Status gathered = parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t b = begin; b < end; ++b) {
            const std::size_t stop = std::min(m, (b + 1) * block_terms);
            for (FlatTerms::Cursor at(terms, b * block_terms); at.position() < stop; at.next()) {
                sorted[at.position()] = Term{Key{at.row(), at.col()}, at.position(), at.coef()};
            }
        }
        return success();
    });
    if (!gathered) return std::move(gathered).failure();
    const auto before = [](const Term& x, const Term& y) {
        return x.key != y.key ? x.key < y.key : x.position < y.position;
    };
    if (m <= cheap_grain || !worker_pool_usable()) {
        std::sort(sorted.begin(), sorted.end(), before);
    } else {
        worker_pool().execute([&] { tbb::parallel_sort(sorted.begin(), sorted.end(), before); });
    }
    std::size_t count = 0;
    for (std::size_t t = 0; t < m; ++t) count += t == 0 || sorted[t].key != sorted[t - 1].key;
    Coordinates out = allocate(count);
    std::size_t slot = 0;
    for (std::size_t t = 0; t < m;) {
        const Key key = sorted[t].key;
        Coef sum = sorted[t].value;
        for (++t; t < m && sorted[t].key == key; ++t) sum = sum + sorted[t].value;
        out.row[slot] = key.row;
        out.col[slot] = key.col;
        out.coef[slot] = sum;
        ++slot;
    }
    return out;
}

}  // namespace

Result<Coordinates> quad_to_coo(const QuadRecord& quad) {
    const std::size_t rows = quad.index_list.size();
    const std::size_t column_rows = quad.index_list_list.size();
    const std::size_t coef_rows = quad.coef_list_list.size();
    if (!known_rows_in_order(quad)) {  // a record in row order pairs every term
        if (column_rows < rows) return out_of_bounds(column_rows, column_rows);
        const std::size_t valued_rows = std::min(rows, coef_rows);
        for (std::size_t i = 0; i < valued_rows; ++i) {
            const std::size_t have = quad.coef_list_list[i].size();
            if (have < quad.index_list_list[i].size()) return out_of_bounds(have, have);
        }
        if (valued_rows < rows) return out_of_bounds(coef_rows, coef_rows);
    }

    // A term's flat position is its place in the column values: the rows' own offsets number them.
    const FlatTerms terms(quad, quad.index_list_list.offsets().first(rows + 1));
    const std::size_t m = terms.size();
    const std::size_t blocks = (m + block_terms - 1) / block_terms;
    const bool known_ordered = known_keys_in_order(quad);
    std::vector<BlockScan> scans(blocks);
    Status scanned = parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t b = begin; b < end; ++b) {
            const std::size_t start = b * block_terms;
            const std::size_t stop = std::min(m, start + block_terms);
            BlockScan scan;
            FlatTerms::Cursor at(terms, start == 0 ? 0 : start - 1);
            Key previous{at.row(), at.col()};
            if (start == 0) scan.starts = 1;
            if (known_ordered) {
                for (at.next(); at.position() < stop; at.next()) {
                    const Key key{at.row(), at.col()};
                    scan.starts += key != previous;
                    previous = key;
                }
            } else {
                for (at.next(); at.position() < stop; at.next()) {
                    const Key key{at.row(), at.col()};
                    if (key < previous) scan.ordered = false;
                    scan.starts += key != previous;
                    previous = key;
                }
            }
            scans[b] = scan;
        }
        return success();
    });
    if (!scanned) return std::move(scanned).failure();
    const bool ordered = std::all_of(scans.begin(), scans.end(), [](const BlockScan& s) { return s.ordered; });
    return ordered ? export_ordered(terms, blocks, scans) : export_sorted(terms, blocks);
}

Result<Coordinates> quad_to_coo(const QuadRecord& quad, const IndexListList& binindex_index, std::size_t table_length) {
    Result<LabelledDict> exported = quad_todict(quad, binindex_index, table_length);
    if (!exported) return std::move(exported).failure();
    const LabelledDict& dict = exported.value();
    const std::size_t m = dict.entries.size();
    Coordinates out{OwnedArray<Index>::uninitialised(2 * m), OwnedArray<Index>::uninitialised(2 * m),
                    OwnedArray<Coef>::uninitialised(m)};
    for (std::size_t t = 0; t < m; ++t) {
        const LabelledEntry& entry = dict.entries[t];
        out.row[2 * t] = dict.labels[entry.row][0];
        out.row[2 * t + 1] = dict.labels[entry.row][1];
        out.col[2 * t] = dict.labels[entry.column][0];
        out.col[2 * t + 1] = dict.labels[entry.column][1];
        out.coef[t] = entry.value;
    }
    return out;
}

}  // namespace kvx
