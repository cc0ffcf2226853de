// Building a quadratic record from flat rows: the one place that knows how a record stores its rows.
#pragma once

#include <cstddef>
#include <utility>

#include "core/records.hpp"

namespace kvx {

/// Flat storage for the rows of a record being built: written in place, then taken over.
using FlatColumns = IndexListList::Storage;
template <class C>
using BasicFlatCoefs = typename Jagged<C>::Storage;
using FlatCoefs = BasicFlatCoefs<Coef>;
/// Row k has the row variable row_variables[k] and the columns and coefficients at positions
/// offsets[k] .. offsets[k + 1] of the flat lists; offsets has one entry more than there are rows,
/// from 0 to the number of entries.
using Offsets = IndexListList::OffsetStorage;

/// The record holding these rows: every list taken over as it is (only the offsets, which both
/// jagged arrays hold, are copied once).
template <class C>
BasicQuadRecord<C> quad_from_flat(IndexList row_variables, FlatColumns columns, typename Jagged<C>::Storage coefs,
                                  Offsets offsets) {
    BasicQuadRecord<C> out;
    out.index_list = std::move(row_variables);
    out.index_list_list = IndexListList::adopt(std::move(columns), offsets);
    out.coef_list_list = Jagged<C>::adopt(std::move(coefs), std::move(offsets));
    return out;
}

}  // namespace kvx
