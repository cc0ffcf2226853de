// Jagged arrays: rows of varying length stored as one flat value array and the rows' offsets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace kvx {

/// An allocator whose value construction leaves numbers uninitialised, so that a buffer sized up
/// front for slices that are filled later is not written twice.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

/// Rows of T: row k is values[offsets[k] .. offsets[k+1]). offsets holds rows + 1 entries, starts
/// at 0, never decreases and ends at the number of values; an array without rows stores no
/// offsets at all, so that an empty array allocates nothing.
template <class T>
class Jagged {
public:
    using Storage = std::vector<T, DefaultInitAllocator<T>>;

    Jagged() noexcept = default;

    /// Takes the rows as flat values and offsets; throws std::invalid_argument when the offsets do
    /// not describe the values as above.
    Jagged(std::vector<T> values, std::vector<std::size_t> offsets)
        : values_(values.begin(), values.end()), offsets_(std::move(offsets)) {
        check_shape();
    }

    /// Rows whose offsets are given and whose values are left uninitialised, for the caller to fill
    /// row by row through row(k). Same requirements on the offsets as above.
    static Jagged with_offsets(std::vector<std::size_t> offsets) {
        Jagged rows;
        if (!offsets.empty()) rows.values_.resize(offsets.back());
        rows.offsets_ = std::move(offsets);
        rows.check_shape();
        return rows;
    }

    /// The number of rows.
    std::size_t size() const noexcept { return offsets_.empty() ? 0 : offsets_.size() - 1; }
    bool empty() const noexcept { return offsets_.size() <= 1; }

    /// Row k (k < size()).
    std::span<const T> operator[](std::size_t k) const noexcept {
        return {values_.data() + offsets_[k], offsets_[k + 1] - offsets_[k]};
    }
    std::span<T> row(std::size_t k) noexcept { return {values_.data() + offsets_[k], offsets_[k + 1] - offsets_[k]}; }
    std::size_t row_size(std::size_t k) const noexcept { return offsets_[k + 1] - offsets_[k]; }

    /// All values, row after row.
    std::span<const T> values() const noexcept { return values_; }
    std::span<T> values() noexcept { return values_; }
    /// size() + 1 offsets (the single offset 0 when there are no rows).
    std::span<const std::size_t> offsets() const noexcept {
        static constexpr std::size_t none[1] = {0};
        if (offsets_.empty()) return none;
        return offsets_;
    }

    /// Room for `rows` more rows and `values` more values, beyond what is held.
    void reserve(std::size_t rows, std::size_t values) {
        offsets_.reserve(offsets_.size() + rows + (offsets_.empty() ? 1 : 0));
        values_.reserve(values_.size() + values);
    }
    /// reserve() where the room is only a saving: when it cannot be had, the array grows as it is
    /// filled instead, and runs out of memory only if the values really need it.
    void reserve_if_possible(std::size_t rows, std::size_t values) noexcept {
        try {
            reserve(rows, values);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    }
    /// Gives back capacity beyond what is held.
    void shrink_to_fit() {
        offsets_.shrink_to_fit();
        values_.shrink_to_fit();
    }

    /// Appends an empty row.
    void open_row() {
        if (offsets_.empty()) offsets_.push_back(0);
        offsets_.push_back(values_.size());
    }
    /// Appends a value to the last row (there must be one).
    void push_back(const T& value) {
        values_.push_back(value);
        ++offsets_.back();
    }
    /// Appends values to the last row (there must be one).
    void append(std::span<const T> values) {
        values_.insert(values_.end(), values.begin(), values.end());
        offsets_.back() = values_.size();
    }
    /// Appends a row holding a copy of `values`.
    void push_row(std::span<const T> values) {
        open_row();
        append(values);
    }
    /// Appends copies of rows [first, last) of `other`.
    void append_rows(const Jagged& other, std::size_t first, std::size_t last) {
        if (first >= last) return;
        const std::size_t base = values_.size();
        const std::size_t start = other.offsets_[first];
        values_.insert(values_.end(), other.values_.begin() + static_cast<std::ptrdiff_t>(start),
                       other.values_.begin() + static_cast<std::ptrdiff_t>(other.offsets_[last]));
        if (offsets_.empty()) offsets_.push_back(0);
        for (std::size_t k = first + 1; k <= last; ++k) offsets_.push_back(base + (other.offsets_[k] - start));
    }

    /// The flat values while a row is being built: values appended here belong to the last row once
    /// close_row() is called.
    Storage& open_values() noexcept { return values_; }
    /// Ends the last row at the current end of the values.
    void close_row() noexcept { offsets_.back() = values_.size(); }

    friend bool operator==(const Jagged& x, const Jagged& y) {
        return std::ranges::equal(x.offsets(), y.offsets()) && std::ranges::equal(x.values_, y.values_);
    }

private:
    void check_shape() const {
        if (offsets_.empty()) {
            if (!values_.empty()) throw std::invalid_argument("Jagged: values without offsets");
            return;
        }
        if (offsets_.front() != 0 || offsets_.back() != values_.size() ||
            !std::is_sorted(offsets_.begin(), offsets_.end())) {
            throw std::invalid_argument("Jagged: offsets do not describe the values");
        }
    }

    Storage values_;
    std::vector<std::size_t> offsets_;
};

}  // namespace kvx
