// Jagged arrays: rows of varying length stored as one flat value array and the rows' offsets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/flat_memory.hpp"

namespace kvx {

/// An allocator whose value construction leaves numbers uninitialised, so that a buffer sized up
/// front for slices that are filled later is not written twice; its memory comes from allocate_flat.
template <class T>
struct DefaultInitAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_alloc();
        return static_cast<T*>(allocate_flat(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { release_flat(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const DefaultInitAllocator<U>&) const noexcept {
        return true;
    }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

template <class T>
class JaggedWriter;

/// Rows of T: row k is values[offsets[k] .. offsets[k+1]). offsets holds rows + 1 entries, starts
/// at 0, never decreases and ends at the number of values; an array without rows stores no
/// offsets at all, so that an empty array allocates nothing.
template <class T>
class Jagged {
public:
    using Storage = std::vector<T, DefaultInitAllocator<T>>;
    using OffsetStorage = std::vector<std::size_t, DefaultInitAllocator<std::size_t>>;

    Jagged() noexcept = default;

    /// The rows as flat values and offsets (both copied into the array's own storage); throws
    /// std::invalid_argument when the offsets do not describe the values as above.
    Jagged(const std::vector<T>& values, const std::vector<std::size_t>& offsets)
        : values_(values.begin(), values.end()), offsets_(offsets.begin(), offsets.end()) {
        check_shape();
    }

    /// Rows whose offsets are given and whose values are left uninitialised, for the caller to fill
    /// row by row through row(k). Same requirements on the offsets as above.
    static Jagged with_offsets(std::span<const std::size_t> offsets) {
        Jagged rows;
        if (!offsets.empty()) rows.values_.resize(offsets.back());
        rows.offsets_.assign(offsets.begin(), offsets.end());
        rows.check_shape();
        return rows;
    }

    /// Rows whose values and offsets were written elsewhere, taken over without a copy. Same
    /// requirements on the offsets as above (a lone offset 0 means no rows).
    static Jagged adopt(Storage values, OffsetStorage offsets) {
        Jagged rows;
        rows.values_ = std::move(values);
        if (offsets.size() > 1) rows.offsets_ = std::move(offsets);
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
        if (values.size() == 1) {
            values_.push_back(values[0]);  // the common short row, without the range insertion
        } else {
            values_.insert(values_.end(), values.begin(), values.end());
        }
        offsets_.back() = values_.size();
    }
    /// Appends a row holding a copy of `values`.
    void push_row(std::span<const T> values) {
        open_row();
        append(values);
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
    template <class>
    friend class JaggedWriter;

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
    OffsetStorage offsets_;
};



/// Builds a jagged array forward into room taken once from a bound of its rows and values, left
/// uninitialised; finish() cuts it to what was written. A bound that is too small costs a
/// regrowth, and room that cannot be had up front is grown as the rows come (so only values that
/// are really written can run out of memory). The value interface (size, push_back, insert at the
/// end, resize, element access) is that of a vector, so merges can append to it.
template <class T>
class JaggedWriter {
public:
    JaggedWriter(std::size_t max_rows, std::size_t max_values) {
        try {
            offsets_.resize(max_rows + 1);
            values_.resize(max_values);
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
        if (offsets_.empty()) offsets_.resize(1);
        point_at_rows(0);
        point_at_values(0);
    }

    /// Starts a row; its values are those written until the next open_row() or finish().
    void open_row() {
        if (row_cursor_ == row_limit_) grow_rows();
        *row_cursor_++ = size();
    }
    void push_back(const T& value) {
        if (cursor_ == limit_) grow(1);
        *cursor_++ = value;
    }
    /// Appends a copy of `row` as a row of its own.
    void push_row(std::span<const T> row) {
        open_row();
        insert(end(), row.begin(), row.end());
    }

    std::size_t size() const noexcept { return static_cast<std::size_t>(cursor_ - values_.data()); }
    T* data() noexcept { return values_.data(); }
    T* end() noexcept { return cursor_; }
    T& operator[](std::size_t k) noexcept { return values_[k]; }
    /// Grows or cuts the values of the last row (new ones uninitialised).
    void resize(std::size_t size) {
        if (size > values_.size()) grow(size - this->size());
        cursor_ = values_.data() + size;
    }
    /// Appends [first, last); `at` must be end().
    template <class It>
    void insert(T*, It first, It last) {
        const auto n = static_cast<std::size_t>(last - first);
        if (n > static_cast<std::size_t>(limit_ - cursor_)) grow(n);
        if (n == 1) {
            *cursor_ = *first;  // the common short row, without a call to memmove
        } else {
            std::copy(first, last, cursor_);
        }
        cursor_ += n;
    }

    /// The rows written, with the room beyond them given back.
    Jagged<T> finish() && {
        const auto rows = static_cast<std::size_t>(row_cursor_ - offsets_.data());
        if (rows == 0) return {};
        const std::size_t written = size();
        offsets_[rows] = written;
        offsets_.resize(rows + 1);
        values_.resize(written);
        // Giving room back copies the array: worth it when much is unused, not for a few rows
        // that came out shorter than their bound (merged or cancelled entries).
        if (offsets_.capacity() - offsets_.size() > offsets_.size() / 8) offsets_.shrink_to_fit();
        if (values_.capacity() - values_.size() > values_.size() / 8) values_.shrink_to_fit();
        Jagged<T> out;
        out.values_ = std::move(values_);
        out.offsets_ = std::move(offsets_);
        return out;
    }

private:
    // The write positions are pointers rather than counts: a count is an integer like the values
    // written, so every store of a value would make the compiler reload it.
    void point_at_values(std::size_t written) {
        cursor_ = values_.data() + written;
        limit_ = values_.data() + values_.size();
    }
    void point_at_rows(std::size_t rows) {
        row_cursor_ = offsets_.data() + rows;
        row_limit_ = offsets_.data() + (offsets_.size() - 1);  // the last offset closes the last row
    }

    // Room for `more` values beyond those written, at least doubling: only what is written is kept.
    void grow(std::size_t more) {
        const std::size_t written = size();
        typename Jagged<T>::Storage grown;
        grown.resize(std::max(written + more, 2 * values_.size()));
        std::copy(values_.data(), values_.data() + written, grown.data());
        values_ = std::move(grown);
        point_at_values(written);
    }
    void grow_rows() {
        const auto rows = static_cast<std::size_t>(row_cursor_ - offsets_.data());
        offsets_.resize(2 * offsets_.size());
        point_at_rows(rows);
    }

    typename Jagged<T>::Storage values_;
    typename Jagged<T>::OffsetStorage offsets_;
    T* cursor_ = nullptr;
    T* limit_ = nullptr;
    std::size_t* row_cursor_ = nullptr;
    std::size_t* row_limit_ = nullptr;
};

}  // namespace kvx
