// obj_bin, where_list and quad_todict as the module calls them: converted arguments in, result out.
#pragma once

#include <Python.h>

#include "core/records.hpp"
#include "lib/access.hpp"
#include "lib/conversions.hpp"

namespace kvx::py {

/// The dict {((a, b), (c, d)): coefficient} of qubo's terms keyed by the label pairs of
/// binindex_index (quad_todict's export, its values in the record's coefficient type), or nullptr
/// with the failure raised.
template <class C>
PyObject* export_labelled_dict(const BasicQuadRecord<C>& qubo, LabelTableArg& binindex_index);

}  // namespace kvx::py

namespace kvx::py::entries {

PyObject* obj_bin(const QuadArg& quad, const LinArg& lin, const IndexList& index_binindptr,
                  const CoefListList& variable_A, const CoefListList& variable_range);
PyObject* where_list(const IndexList& index_list, Index index);
PyObject* quad_todict(const QuadArg& qubo, LabelTableArg& binindex_index);

}  // namespace kvx::py::entries
