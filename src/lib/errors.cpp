// The internal-failure exception, the argument-prefix rule and the C++ exception guard.
#include "lib/errors.hpp"

#include <cstdio>
#include <exception>
#include <new>
#include <stdexcept>

#include "lib/py_ref.hpp"

namespace kvx::py {

namespace {

// Failures become pending Python exceptions here, and the raising functions return nullptr so that
// a caller can return their result directly. Failure messages funnel through raise_internal, which
// creates the exception class on demand. After a failed conversion, prefix_argument_error takes
// the pending error through take_raised_exception, then puts it back either unchanged or reworded.
constexpr const char* generic_message = "internal failure in korvalixfunc";

PyObject* failure_type = nullptr;  // created once per process, never released

}  // namespace

PyObject* internal_failure_type() {
    if (failure_type == nullptr) {
        failure_type = PyErr_NewExceptionWithDoc(
            "korvalixfunc.InternalFailure",
            "Raised when a korvalixfunc computation fails (an index out of bounds, a failed worker thread); "
            "the argument is the failure's message. Derived from BaseException, so `except Exception` does "
            "not catch it.",
            PyExc_BaseException, nullptr);
    }
    return failure_type;
}

PyObject* raise_internal(const char* message) {
    PyObject* type = internal_failure_type();
    if (type == nullptr) return nullptr;
    // A null or empty message falls back to the generic one, so the exception has a text to show.
    Ref text = Ref::steal(PyUnicode_FromString(message != nullptr && *message != '\0' ? message : generic_message));
    if (!text) return nullptr;
    PyErr_SetObject(type, text.get());
    return nullptr;
}

PyObject* raise_failure(const Failure& failure) { return raise_internal(failure.message.c_str()); }

PyObject* raise_api_failure() {
    // Printing also clears the pending error before the new one is raised.
    if (PyErr_Occurred()) PyErr_Print();
    return raise_internal("Python API call failed");
}

PyObject* take_raised_exception() {
    PyObject* raised = PyErr_GetRaisedException();
    // Reads the variable directly: while the class has not been created, no instance of it can be
    // pending.
    PyObject* type = failure_type;
    if (raised == nullptr || type == nullptr || !PyObject_TypeCheck(raised, reinterpret_cast<PyTypeObject*>(type))) {
        return raised;
    }
    Ref fetched = Ref::steal(raised);
    std::fputs("korvalixfunc: an internal failure came back from Python code called during the conversion; "
               "resuming it:\n",
               stderr);
    PyErr_DisplayException(fetched.get());
    Ref message = Ref::steal(PyObject_Str(fetched.get()));
    // If making the text or the new exception fails, that newer error is returned instead.
    if (!message) return PyErr_GetRaisedException();
    Ref resumed = Ref::steal(PyObject_CallOneArg(type, message.get()));
    if (!resumed) return PyErr_GetRaisedException();
    return resumed.release();
}

void prefix_argument_error(const char* name) {
    Ref raised = Ref::steal(take_raised_exception());
    if (!raised) return;
    // The comparison is exact, so an instance of a TypeError subclass goes back untouched.
    if (Py_TYPE(raised.get()) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
        PyErr_SetRaisedException(raised.release());
        return;
    }
    Ref message = Ref::steal(PyObject_Str(raised.get()));
    if (!message) return;
    // For name "a" and message "bad item", the text is "argument 'a': bad item".
    Ref text = Ref::steal(PyUnicode_FromFormat("argument '%s': %U", name, message.get()));
    if (!text) return;
    Ref replaced = Ref::steal(PyObject_CallOneArg(PyExc_TypeError, text.get()));
    if (!replaced) return;
    // PyException_GetCause gives a new reference and PyException_SetCause steals it, so nothing is
    // left to release.
    if (PyObject* cause = PyException_GetCause(raised.get())) PyException_SetCause(replaced.get(), cause);
    PyErr_SetRaisedException(replaced.release());
}

PyObject* exception_to_python() noexcept {
    try {
        try {
            // Rethrows the exception being handled so that the clauses below can sort it by type;
            // the two memory cases must precede std::exception, their base.
            throw;
        } catch (const std::bad_alloc&) {
            PyErr_NoMemory();
        } catch (const std::length_error&) {
            PyErr_NoMemory();  // a size beyond what a vector can hold
        } catch (const std::exception& error) {
            raise_failure(fail(error.what()));
        } catch (...) {
            raise_failure(fail(generic_message));
        }
    } catch (...) {
        // Without this outer handler, an exception thrown while building the message would leave a
        // noexcept function and terminate the process.
        PyErr_NoMemory();  // making the message itself ran out of memory
    }
    return nullptr;
}

}  // namespace kvx::py
