/* Benchmark only, never shipped: the least a C loop does to build the export dict of a QUBO.
 *
 * build(rows, cols, coefs, labels) takes the flat terms of a quadratic expression (rows and cols:
 * buffers of uint64 variable numbers, coefs: a buffer of float32) and the label lists of the
 * variables, makes one (a, b) tuple per variable once, then for every term inserts
 * ((a, b), (c, d)) -> float into a new dict. No sorting, no checks beyond what the interpreter
 * needs: the floor that the module's quad_todict is measured against. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdint.h>

static PyObject *label_tuples(PyObject *labels) {
    PyObject *seq = PySequence_Fast(labels, "labels must be a sequence");
    if (seq == NULL) return NULL;
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject *tuples = PyList_New(n);
    if (tuples == NULL) goto done;
    for (Py_ssize_t v = 0; v < n; ++v) {
        PyObject *label = PySequence_Fast_GET_ITEM(seq, v);
        PyObject *a = PySequence_GetItem(label, 0), *b = a ? PySequence_GetItem(label, 1) : NULL;
        PyObject *pair = b ? PyTuple_Pack(2, a, b) : NULL;
        Py_XDECREF(a);
        Py_XDECREF(b);
        if (pair == NULL) {
            Py_CLEAR(tuples);
            goto done;
        }
        PyList_SET_ITEM(tuples, v, pair);
    }
done:
    Py_DECREF(seq);
    return tuples;
}

static PyObject *build(PyObject *self, PyObject *args) {
    PyObject *rows_obj, *cols_obj, *coefs_obj, *labels;
    if (!PyArg_ParseTuple(args, "OOOO", &rows_obj, &cols_obj, &coefs_obj, &labels)) return NULL;
    Py_buffer rows, cols, coefs;
    if (PyObject_GetBuffer(rows_obj, &rows, PyBUF_CONTIG_RO) < 0) return NULL;
    if (PyObject_GetBuffer(cols_obj, &cols, PyBUF_CONTIG_RO) < 0) {
        PyBuffer_Release(&rows);
        return NULL;
    }
    if (PyObject_GetBuffer(coefs_obj, &coefs, PyBUF_CONTIG_RO) < 0) {
        PyBuffer_Release(&rows);
        PyBuffer_Release(&cols);
        return NULL;
    }
    PyObject *result = NULL, *tuples = label_tuples(labels);
    if (tuples == NULL) goto done;
    Py_ssize_t m = coefs.len / (Py_ssize_t)sizeof(float), n = PyList_GET_SIZE(tuples);
    const uint64_t *r = rows.buf, *c = cols.buf;
    const float *w = coefs.buf;
    if (rows.len / 8 < m || cols.len / 8 < m) {
        PyErr_SetString(PyExc_ValueError, "rows and cols are shorter than coefs");
        goto done;
    }
    result = PyDict_New();
    if (result == NULL) goto done;
    for (Py_ssize_t t = 0; t < m; ++t) {
        if (r[t] >= (uint64_t)n || c[t] >= (uint64_t)n) {
            PyErr_SetString(PyExc_IndexError, "variable without a label");
            Py_CLEAR(result);
            goto done;
        }
        PyObject *key = PyTuple_Pack(2, PyList_GET_ITEM(tuples, r[t]), PyList_GET_ITEM(tuples, c[t]));
        PyObject *value = key ? PyFloat_FromDouble((double)w[t]) : NULL;
        int failed = value == NULL || PyDict_SetItem(result, key, value) < 0;
        Py_XDECREF(key);
        Py_XDECREF(value);
        if (failed) {
            Py_CLEAR(result);
            goto done;
        }
    }
done:
    Py_XDECREF(tuples);
    PyBuffer_Release(&rows);
    PyBuffer_Release(&cols);
    PyBuffer_Release(&coefs);
    return result;
}

static PyMethodDef methods[] = {
    {"build", build, METH_VARARGS, "build(rows, cols, coefs, labels) -> dict"},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "todict_floor", NULL, 0, methods};

PyMODINIT_FUNC PyInit_todict_floor(void) { return PyModule_Create(&module); }
