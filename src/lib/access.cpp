// Taking shared and exclusive access of a Lin or Quad instance.
#include "lib/access.hpp"

namespace kvx::py {

bool take_shared(AccessState& access) {
    if (access == exclusive_access) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
    }
    ++access;
    return true;
}

bool take_exclusive(AccessState& access) {
    if (access != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
    }
    access = exclusive_access;
    return true;
}

}  // namespace kvx::py
