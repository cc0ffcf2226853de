"""A pure-Python model of every module function, written straight from the documented algorithms
(the literal in-place merges included), with exact 32-bit float rounding through struct.

Records are plain tuples of lists: a linear record (index_list, coef_list), a quadratic record
(index_list, index_list_list, coef_list_list). Coefficients are Python floats holding float32
values. A computation that fails raises ModelFailure with the message the module must give."""

from reliability_cases import Waited
from support import f32  # noqa: F401 - the model's rounding, used below and by its callers

INDEX_MODULUS = 2**64


class ModelFailure(Exception):
    """The internal failure the module must raise, with its message."""


# float32 operations: a double result of two float32 operands rounded once more to float32 is the
# correctly rounded float32 result (products are exact in double; sums round twice innocuously).
def mul(a, b):
    return f32(a * b)


def add(a, b):
    return f32(a + b)


def is_zero(x):
    return x == 0.0


def bounds(length, index):
    return ModelFailure(f"index out of bounds: the len is {length} but the index is {index}")


def insertion(index, length):
    return ModelFailure(f"insertion index (is {index}) should be <= len (is {length})")


def read(values, position):
    """values[position], or the bounds failure."""
    if position >= len(values):
        raise bounds(len(values), position)
    return values[position]


# --- scaling -------------------------------------------------------------------------------------


def times_coef_list(a, coef_list):
    return [mul(c, a) for c in coef_list]


def times_coef_list_list(a, coef_list_list):
    return [times_coef_list(a, row) for row in coef_list_list]


def times_lin(a, lin):
    index_list, coef_list = lin
    return (list(index_list), times_coef_list(a, coef_list))


def times_quad(a, quad):
    index_list, index_list_list, coef_list_list = quad
    return (list(index_list), [list(row) for row in index_list_list], times_coef_list_list(a, coef_list_list))


# --- addition: the in-place merges as written -----------------------------------------------------


def add_lin(lin, lin_, a, a_):
    if is_zero(a) and is_zero(a_):
        return ([], [])
    if is_zero(a):
        return times_lin(a_, lin_)
    if is_zero(a_):
        return times_lin(a, lin)
    il, cl = list(lin[0]), list(lin[1])
    jl, kl = lin_
    i = j = 0
    while i < len(il) and j < len(jl):
        x, y = il[i], jl[j]
        if x < y:
            cl[i] = mul(read(cl, i), a)
            i += 1
        elif x > y:
            coefficient = read(kl, j)
            il.insert(i, y)
            cl.insert(i, mul(coefficient, a_))
            i += 1
            j += 1
        else:
            mine = read(cl, i)
            s = add(mul(mine, a), mul(read(kl, j), a_))
            if is_zero(s):
                del il[i]
                del cl[i]
            else:
                cl[i] = s
                i += 1
            j += 1
    if i < len(il):
        for k in range(i, len(il)):
            cl[k] = mul(read(cl, k), a)
    elif j < len(jl):
        il.extend(jl[j:])
        cl.extend(kl[j:])
        for k in range(i, len(il)):
            cl[k] = mul(read(cl, k), a_)
    return (il, cl)


def add_quad(quad, quad_, a, a_):
    n, n_ = len(quad[0]), len(quad_[0])
    if (is_zero(a) and is_zero(a_)) or (n == 0 and n_ == 0):
        return ([], [], [])
    if is_zero(a) or n == 0:
        return times_quad(a_, quad_)
    if is_zero(a_) or n_ == 0:
        return times_quad(a, quad)
    il = list(quad[0])
    ill = [list(row) for row in quad[1]]
    cll = [list(row) for row in quad[2]]
    y, yl, yc = quad_
    i = j = 0
    while i < len(il) or j < n_:
        if i < len(il) and j < n_ and il[i] == y[j]:
            row = (list(read(ill, i)), list(read(cll, i)))
            other = (list(read(yl, j)), list(read(yc, j)))
            ill[i], cll[i] = add_lin(row, other, a, a_)
            j += 1
        elif j == n_ or (i < len(il) and il[i] < y[j]):
            cll[i] = times_coef_list(a, read(cll, i))
        else:
            columns = list(read(yl, j))
            if i > len(ill):
                raise insertion(i, len(ill))
            il.insert(i, y[j])
            ill.insert(i, columns)
            coefficients = times_coef_list(a_, read(yc, j))
            if i > len(cll):
                raise insertion(i, len(cll))
            cll.insert(i, coefficients)
            j += 1
        i += 1
    return (il, ill, cll)


# --- squares and products -------------------------------------------------------------------------


def _square(lin, diagonal):
    index_list, coef_list = lin
    n, m = len(index_list), len(coef_list)
    if m < n:
        raise bounds(m, m)  # row 0 reads positions 0, 1, ... first
    rows, coefs = [], []
    for i in range(n):
        ci = coef_list[i]
        twice = add(ci, ci)
        rows.append(list(index_list[i:]))
        coefs.append([diagonal(ci)] + [mul(twice, coef_list[j]) for j in range(i + 1, n)])
    return (list(index_list), rows, coefs)


def pow_lin(lin):
    return _square(lin, lambda ci: mul(ci, ci))


def pow_cond_bin(lin, c):
    t = add(c, c)
    return _square(lin, lambda ci: mul(ci, add(t, ci)))


def pow_lin_parallel(lin):
    n, m = len(lin[0]), len(lin[1])
    if m < n:
        if n % 2 == 1:
            raise bounds(m, max(m, n // 2))  # the middle row, on the calling thread
        raise ModelFailure(Waited(f"index out of bounds: the len is {m} but the index is {m}"))  # worker 0
    return pow_lin(lin)


def _partial_product(first, second, accepts):
    fi, fc = first
    si, sc = second
    rows = ([], [], [])
    if not fi or not si:
        return rows
    j = 0
    for i, x in enumerate(fi):
        while not accepts(x, si[j]):
            j += 1
            if j == len(si):
                return rows
        rows[0].append(x)
        rows[1].append(list(si[j:]))
        if i >= len(fc):
            raise ModelFailure(Waited(bounds(len(fc), i).args[0]))
        if len(sc) < j:
            raise ModelFailure(Waited(f"range start index {j} out of range for slice of length {len(sc)}"))
        rows[2].append(times_coef_list(fc[i], sc[j:]))
    return rows


def prod_lin(lin, lin_):
    p1 = _partial_product(lin, lin_, lambda x, s: x <= s)
    p2 = _partial_product(lin_, lin, lambda x, s: x < s)
    return add_quad(p1, p2, 1.0, 1.0)


# --- objective assembly ---------------------------------------------------------------------------


def obj_bin(quad, lin, index_binindptr, variable_A, variable_range):
    q_rows, q_columns, q_coefs = quad
    l_vars, l_coefs = lin
    out = ([], [], [])

    def open_row(slot, coef):
        out[0].append(slot)
        out[1].append([slot])
        out[2].append([coef])

    def add_column(column, coef):
        out[1][-1].append(column)
        out[2][-1].append(coef)

    def slot_run(v):
        first = read(index_binindptr, v)
        return first, read(variable_A, v)

    def offset(v):
        return read(read(variable_range, v), 0)

    def coefficient(k, j):
        return read(read(q_coefs, k), j)

    def linear_rows(p, run):
        first, weights = run
        if not weights:
            return
        l = read(l_coefs, p)
        for b, w in enumerate(weights):
            open_row((first + b) % INDEX_MODULUS, mul(l, w))

    def diagonal_rows(k, j, q, run, mode, shared):
        first, weights = run
        n = len(weights)
        if n == 0:
            return
        c = coefficient(k, j)
        if mode == "quadratic":
            r = offset(q)
        elif mode == "first":
            l = read(l_coefs, shared)
        twice = add(c, c)
        for b, w in enumerate(weights):
            if mode == "quadratic":
                value = mul(mul(c, w), add(w, add(r, r)))
            elif mode == "first":
                value = add(mul(l, w), mul(w, mul(w, c)))
            else:
                value = mul(w, mul(w, c))
            open_row((first + b) % INDEX_MODULUS, value)
            twice_w = mul(twice, w)
            for b2 in range(b + 1, n):
                add_column((first + b2) % INDEX_MODULUS, mul(twice_w, weights[b2]))

    def off_diagonal_rows(k, j, q, run_q, p):
        first_p, weights_p = slot_run(p)
        first_q, weights_q = run_q
        if not weights_q and not weights_p:
            return
        c = coefficient(k, j)
        r_p = offset(p) if weights_q else 0.0
        r_q = offset(q) if weights_p else 0.0
        for b, w in enumerate(weights_q):
            cw = mul(c, w)
            open_row((first_q + b) % INDEX_MODULUS, mul(cw, r_p))
            for b2, w2 in enumerate(weights_p):
                add_column((first_p + b2) % INDEX_MODULUS, mul(cw, w2))
        for b2, w2 in enumerate(weights_p):
            open_row((first_p + b2) % INDEX_MODULUS, mul(mul(c, w2), r_q))

    def quadratic_rows(k, run, shared):
        columns = read(q_columns, k)
        q = q_rows[k]
        mode = "quadratic" if shared is None else "first"
        if shared is not None and q not in columns:
            linear_rows(shared, run)
        for j, p in enumerate(columns):
            if p == q:
                diagonal_rows(k, j, q, run, mode, shared)
                if mode == "first":
                    mode = "later"
            else:
                off_diagonal_rows(k, j, q, run, p)

    k = p = 0
    while k < len(q_rows):
        if p < len(l_vars) and l_vars[p] < q_rows[k]:
            linear_rows(p, slot_run(l_vars[p]))
            p += 1
            continue
        shared = p if p < len(l_vars) and l_vars[p] == q_rows[k] else None
        quadratic_rows(k, slot_run(q_rows[k]), shared)
        if shared is not None:
            p += 1
        k += 1
    while p < len(l_vars):
        linear_rows(p, slot_run(l_vars[p]))
        p += 1
    return out


# --- lookup and export ----------------------------------------------------------------------------


def where_list(index_list, index):
    a, x, n = index_list, index, len(index_list)
    if n == 0:
        return (False, 0)
    if n == 1:
        if a[0] == x:
            return (True, 0)
        return (False, 0 if x < a[0] else 1)
    l, r = 0, n - 1
    while r != l + 1:
        mid = (l + r) // 2
        if a[mid] == x:
            return (True, mid)
        if a[mid] < x:
            l = mid
        else:
            r = mid
    if a[l] == x:
        return (True, l)
    if a[r] == x:
        return (True, r)
    if x < a[l]:
        return (False, l)
    return (False, r + 1) if a[r] < x else (False, r)


def quad_todict(qubo, binindex_index):
    rows, columns, coefs = qubo
    n = len(rows)

    def label(v):
        labels = read(binindex_index, v)
        return (read(labels, 0), read(labels, 1))

    keys = []
    for i in range(n):
        for column in read(columns, i):
            keys.append((label(rows[i]), label(column)))
    values = []
    for i in range(n):
        row = read(coefs, i)
        for j in range(len(columns[i])):
            values.append(read(row, j))
    folded = {}
    for key, value in zip(keys, values):
        folded[key] = add(folded[key], value) if key in folded else value
    return dict(sorted(folded.items()))


def todense(quad):
    rows, columns, coefs = quad
    n = len(rows)
    matrix = [[0.0] * n for _ in range(n)]
    touched = set()
    for k in range(n):
        row_columns = read(columns, k)
        if not row_columns:
            continue
        row_coefs = read(coefs, k)
        for j, c in enumerate(row_columns):
            value = read(row_coefs, j)
            r = rows[k]
            if r >= n:
                raise bounds(n, r)
            if c >= n:
                raise bounds(n, c)
            matrix[r][c] = add(matrix[r][c], value) if (r, c) in touched else value
            touched.add((r, c))
    return matrix
