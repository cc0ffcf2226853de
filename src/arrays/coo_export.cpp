// Export of a quadratic record as coordinate arrays: keys ascending, equal keys summed.
#include "arrays/coo_export.hpp"

#include <algorithm>
#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "objective/term_walk.hpp"
#include "parallel/parallel_map.hpp"

namespace kvx {

namespace {

struct Key {
    Index row;
    Index col;
    bool operator==(const Key&) const = default;
    auto operator<=>(const Key&) const = default;
};

/// The terms of a record whose every row has its coefficients, read in place.
template <class C>
struct Terms {
    std::span<const std::size_t> offsets;  // those of the rows holding terms
    const Index* row_variables;
    const Index* columns;
    const Jagged<C>& coefs;

    explicit Terms(const BasicQuadRecord<C>& quad)
        : offsets(term_offsets(quad, quad.index_list.size())),
          row_variables(quad.index_list.data()),
          columns(quad.index_list_list.values().data()),
          coefs(quad.coef_list_list) {}

    std::size_t size() const { return offsets.back(); }
    Key key(std::size_t i, std::size_t t) const { return Key{row_variables[i], columns[t]}; }
    C coef(std::size_t i, std::size_t j) const { return coefs[i][j]; }
};

/// Blocks of about this many terms are checked, counted and written by one task each.
constexpr std::size_t block_terms = 1 << 16;

/// Per block: whether its terms (and the one before it) are in key order, and how many keys start in it.
struct BlockScan {
    bool ordered = true;
    std::size_t starts = 0;
};

template <class C>
BasicCoordinates<C> allocate(std::size_t count) {
    return BasicCoordinates<C>{OwnedArray<Index>::uninitialised(count), OwnedArray<Index>::uninitialised(count),
                               OwnedArray<C>::uninitialised(count)};
}

/// Terms already in key order: each block writes the keys that start in it, summing each run of
/// equal keys to its end (past the block if it must), so the sums are the sequential left folds.
template <class C>
Result<BasicCoordinates<C>> export_ordered(const Terms<C>& terms, std::size_t blocks, std::span<const BlockScan> scans) {
    const std::size_t m = terms.size();
    std::vector<std::size_t> first(blocks + 1, 0);
    for (std::size_t b = 0; b < blocks; ++b) first[b + 1] = first[b] + scans[b].starts;
    BasicCoordinates<C> out = allocate<C>(first[blocks]);
    Status written = parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t b = begin; b < end; ++b) {
            const std::size_t start = b * block_terms;
            const std::size_t stop = std::min(m, start + block_terms);
            std::size_t slot = first[b];
            Key run{};
            C sum = C(0);
            bool in_run = false;
            // A run going on from the block before is that block's to sum.
            bool continued = start > 0;
            if (continued) {
                walk_terms(terms.offsets, start - 1, start, [&](std::size_t i, std::size_t, std::size_t t) {
                    run = terms.key(i, t);
                    return true;
                });
            }
            const auto write = [&] {
                out.row[slot] = run.row;
                out.col[slot] = run.col;
                out.coef[slot] = sum;
                ++slot;
            };
            walk_terms(terms.offsets, start, m, [&](std::size_t i, std::size_t j, std::size_t t) {
                const Key key = terms.key(i, t);
                if (continued) {
                    if (key == run) return true;
                    continued = false;
                }
                if (in_run && key == run) {
                    sum = add_term(sum, terms.coef(i, j));
                    return true;
                }
                if (in_run) write();
                in_run = t < stop;  // a key starting past the block is the next block's
                run = key;
                sum = terms.coef(i, j);
                return in_run;
            });
            if (in_run) write();
        }
        return success();
    });
    if (!written) return std::move(written).failure();
    return out;
}

/// A term on its way to the sort.
template <class C>
struct Term {
    Key key;
    std::size_t position;
    C value;
};

template <class C>
Result<BasicCoordinates<C>> export_sorted(const Terms<C>& terms, std::size_t blocks) {
    const std::size_t m = terms.size();
    std::vector<Term<C>> sorted(m);
    Status gathered = parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t b = begin; b < end; ++b) {
            const std::size_t stop = std::min(m, (b + 1) * block_terms);
            walk_terms(terms.offsets, b * block_terms, stop, [&](std::size_t i, std::size_t j, std::size_t t) {
                sorted[t] = Term<C>{terms.key(i, t), t, terms.coef(i, j)};
                return true;
            });
        }
        return success();
    });
    if (!gathered) return std::move(gathered).failure();
    sort_terms(sorted.data(), sorted.data() + m);
    BasicCoordinates<C> out = allocate<C>(count_keys(sorted.data(), sorted.data() + m));
    std::size_t slot = 0;
    sum_equal_keys(sorted.data(), sorted.data() + m, [&](const Key& key, C sum) {
        out.row[slot] = key.row;
        out.col[slot] = key.col;
        out.coef[slot] = sum;
        ++slot;
    });
    return out;
}

}  // namespace

template <class C>
Result<BasicCoordinates<C>> quad_to_coo(const BasicQuadRecord<C>& quad) {
    if (Status paired = check_pairing(quad); !paired) return std::move(paired).failure();
    const Terms<C> terms(quad);
    const std::size_t m = terms.size();
    const std::size_t blocks = (m + block_terms - 1) / block_terms;
    const bool known_ordered = known_keys_in_order(quad);
    std::vector<BlockScan> scans(blocks);
    Status scanned = parallel_for(blocks, 1, [&](std::size_t begin, std::size_t end) -> Status {
        for (std::size_t b = begin; b < end; ++b) {
            const std::size_t start = b * block_terms;
            const std::size_t stop = std::min(m, start + block_terms);
            BlockScan scan;
            Key previous{};
            // The first term starts a key; a later block's first term is compared with the one before it.
            bool first = true;
            scan.starts = start == 0 ? 1 : 0;
            walk_terms(terms.offsets, start == 0 ? 0 : start - 1, stop, [&](std::size_t i, std::size_t, std::size_t t) {
                const Key key = terms.key(i, t);
                if (first) {
                    first = false;
                } else {
                    if (!known_ordered && key < previous) scan.ordered = false;
                    scan.starts += key != previous;
                }
                previous = key;
                return true;
            });
            scans[b] = scan;
        }
        return success();
    });
    if (!scanned) return std::move(scanned).failure();
    const bool ordered = std::all_of(scans.begin(), scans.end(), [](const BlockScan& s) { return s.ordered; });
    return ordered ? export_ordered(terms, blocks, scans) : export_sorted(terms, blocks);
}

template Result<Coordinates> quad_to_coo(const QuadRecord&);
template Result<BasicCoordinates<Coef64>> quad_to_coo(const Quad64Record&);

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
