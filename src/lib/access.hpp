// The instance layouts of Lin and Quad and the access state that guards their records.
#pragma once

#include <Python.h>

#include <cstddef>
#include <limits>

#include "core/records.hpp"

namespace kvx::py {

/// Access word: 0 free, n for n shared readers, all ones when held exclusively.
using AccessState = std::size_t;
inline constexpr AccessState exclusive_access = std::numeric_limits<AccessState>::max();

/// The instance layout of a class holding one record (Lin, Quad and their float64 forms).
template <class Record>
struct InstanceObject {
    PyObject_HEAD
    Record record;
    AccessState access;
};

using LinObject = InstanceObject<LinRecord>;
using QuadObject = InstanceObject<QuadRecord>;
using Lin64Object = InstanceObject<Lin64Record>;
using Quad64Object = InstanceObject<Quad64Record>;

/// Takes shared read access, or sets RuntimeError "Already mutably borrowed" and returns false.
bool take_shared(AccessState& access);
/// Takes exclusive access, or sets RuntimeError "Already borrowed" and returns false.
bool take_exclusive(AccessState& access);

/// An instance argument: its record read in place under shared read access, released when the
/// argument is destroyed. The instance is borrowed from the call's arguments.
template <class Object, class Record>
class InstanceArg {
public:
    InstanceArg() = default;
    InstanceArg(const InstanceArg&) = delete;
    InstanceArg& operator=(const InstanceArg&) = delete;
    ~InstanceArg() {
        if (object_ != nullptr) --object_->access;
    }

    /// Takes shared read access of `object` (see take_shared).
    bool take(Object* object) {
        if (!take_shared(object->access)) return false;
        object_ = object;
        return true;
    }
    const Record& record() const { return object_->record; }
    PyObject* object() const { return reinterpret_cast<PyObject*>(object_); }

private:
    Object* object_ = nullptr;
};

using LinArg = InstanceArg<LinObject, LinRecord>;
using QuadArg = InstanceArg<QuadObject, QuadRecord>;
using Lin64Arg = InstanceArg<Lin64Object, Lin64Record>;
using Quad64Arg = InstanceArg<Quad64Object, Quad64Record>;

/// Access to an instance held for one getter, method or setter, released on destruction:
/// shared read access, or exclusive access when Exclusive is true.
template <bool Exclusive>
class AccessGuard {
public:
    AccessGuard() = default;
    AccessGuard(const AccessGuard&) = delete;
    AccessGuard& operator=(const AccessGuard&) = delete;
    ~AccessGuard() {
        if (access_ == nullptr) return;
        if constexpr (Exclusive) {
            *access_ = 0;
        } else {
            --*access_;
        }
    }
    /// Takes the access, or sets the RuntimeError of take_exclusive / take_shared.
    bool take(AccessState& access) {
        if (!(Exclusive ? take_exclusive(access) : take_shared(access))) return false;
        access_ = &access;
        return true;
    }

private:
    AccessState* access_ = nullptr;
};

using SharedAccess = AccessGuard<false>;
using ExclusiveAccess = AccessGuard<true>;

}  // namespace kvx::py
