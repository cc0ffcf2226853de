// The module's plain data: indices, coefficients, and the linear and quadratic records.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "core/jagged.hpp"

namespace kvx {

using Index = std::uint64_t;  ///< a variable index
using Coef = float;           ///< korvalixfunc's coefficient; its arithmetic is single precision
using Coef64 = double;        ///< the coefficient of korvalix._arrays' float64 expressions

using IndexList = std::vector<Index>;
using CoefList = std::vector<Coef>;
/// Lists of lists, as jagged arrays: row k is a span over the flat values.
using IndexListList = Jagged<Index>;
using CoefListList = Jagged<Coef>;

/// A linear expression: term k is coef_list[k] * x[index_list[k]], coefficients of type C.
/// Lengths are not enforced.
template <class C>
struct BasicLinRecord {
    using Coefficient = C;
    IndexList index_list;
    std::vector<C> coef_list;
};
using LinRecord = BasicLinRecord<Coef>;
using Lin64Record = BasicLinRecord<Coef64>;

/// What is known of a quadratic record's row order: nothing yet, or the answer found once and kept
/// until the record's lists change. A copy knows what the original knew (its lists are equal); a
/// record moved from knows nothing. Reads and the one write of an answer may race harmlessly:
/// every thread that finds it finds the same.
class RowOrderNote {
public:
    enum State : std::uint8_t { unknown, unordered, ordered, ordered_distinct };

    RowOrderNote() noexcept = default;
    RowOrderNote(const RowOrderNote& other) noexcept : state_(other.get()) {}
    RowOrderNote(RowOrderNote&& other) noexcept : state_(other.get()) { other.forget(); }
    RowOrderNote& operator=(const RowOrderNote& other) noexcept {
        set(other.get());
        return *this;
    }
    RowOrderNote& operator=(RowOrderNote&& other) noexcept {
        set(other.get());
        other.forget();
        return *this;
    }

    State get() const noexcept { return state_.load(std::memory_order_relaxed); }
    void set(State state) const noexcept { state_.store(state, std::memory_order_relaxed); }
    void forget() noexcept { set(unknown); }

private:
    mutable std::atomic<State> state_{unknown};
};

/// A quadratic expression in row-list form: entry j of row k is
/// coef_list_list[k][j] * x[index_list[k]] * x[index_list_list[k][j]]. No shape is enforced: the
/// two jagged arrays are independent, and either may hold more or fewer rows than index_list.
/// Code that changes the lists of a record that may have been read must call lists_changed().
template <class C>
struct BasicQuadRecord {
    using Coefficient = C;
    IndexList index_list;
    IndexListList index_list_list;
    Jagged<C> coef_list_list;
    /// Whether the rows are in order (see rows_in_order), once asked.
    RowOrderNote row_order{};
};
using QuadRecord = BasicQuadRecord<Coef>;
using Quad64Record = BasicQuadRecord<Coef64>;

/// Tells a record that its lists were replaced or edited: what was known of their order is dropped.
template <class C>
void lists_changed(BasicQuadRecord<C>& quad) noexcept {
    quad.row_order.forget();
}
template <class C>
void lists_changed(BasicLinRecord<C>&) noexcept {}

/// Whether the record is in row order: as many column and coefficient rows as row variables, the
/// row variables non-decreasing, and in each row as many coefficients as columns, the columns
/// non-decreasing. Found by one pass on first call, then kept on the record. O(size) once, O(1) after.
template <class C>
bool rows_in_order(const BasicQuadRecord<C>& quad);
/// The same answer when it is known already, without a pass to find it: false when unknown. For
/// kernels whose own pass over the record costs about what finding the order would.
template <class C>
bool known_rows_in_order(const BasicQuadRecord<C>& quad) noexcept {
    const RowOrderNote::State state = quad.row_order.get();
    return state == RowOrderNote::ordered || state == RowOrderNote::ordered_distinct;
}
/// Known to be in row order with no row variable repeated: then the terms, row by row, are in
/// ascending order of their (row variable, column) keys. False when unknown.
template <class C>
bool known_keys_in_order(const BasicQuadRecord<C>& quad) noexcept {
    return quad.row_order.get() == RowOrderNote::ordered_distinct;
}
/// Marks a record just built as in row order (distinct: no row variable repeated), so that no
/// kernel reading it checks again. The caller vouches for it.
template <class C>
void note_in_row_order(const BasicQuadRecord<C>& quad, bool distinct) noexcept {
    quad.row_order.set(distinct ? RowOrderNote::ordered_distinct : RowOrderNote::ordered);
}

/// The two lists of a linear expression, read in place: a linear record, or one row of a quadratic
/// one. It only borrows the lists, so it must not outlive them.
template <class C>
struct BasicLinView {
    std::span<const Index> index_list;
    std::span<const C> coef_list;

    BasicLinView(std::span<const Index> indices, std::span<const C> coefs) : index_list(indices), coef_list(coefs) {}
    BasicLinView(const BasicLinRecord<C>& record) : index_list(record.index_list), coef_list(record.coef_list) {}
};
using LinView = BasicLinView<Coef>;
using Lin64View = BasicLinView<Coef64>;

/// The view of a whole linear record (for the kernels that take a view and deduce its type).
template <class C>
BasicLinView<C> view_of(const BasicLinRecord<C>& record) {
    return BasicLinView<C>(record);
}

}  // namespace kvx
