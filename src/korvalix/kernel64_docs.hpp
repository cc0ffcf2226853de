// The docstrings of the float64 forms of korvalixfunc's expression functions in korvalix._arrays
// (each follows the function's text signature).
#pragma once

namespace kvx::py::kernel64_docs {

// Docstring constants for the float64 expression functions, with no behaviour of their own. The
// registration table in registry.cpp hands each constant to DocumentedFunction beside the
// implementation and its parameter names, so a parameter renamed or reordered in that row has to
// change here too. Several examples use 2**24 + 1, a whole number that float32 cannot hold (it
// rounds to 16777216), so a printed 16777217.0 shows that the coefficients stayed float64
// throughout.
inline constexpr char add_lin64[] =
    "a * lin + a_ * lin_ with float64 coefficients, merged by index as korvalixfunc.add_lin merges.\n\n"
    "Parameters\n----------\n"
    "lin, lin_ : Lin64\n    The two expressions.\n"
    "a, a_ : float\n    Their factors, read as float64.\n\n"
    "Returns\n-------\n"
    "Lin64\n    A new expression; a smaller index comes first, equal indices met together are added\n"
    "    (and dropped when they cancel), unsorted or repeated indices stay where they are.\n\n"
    "Examples\n--------\n"
    ">>> from korvalix import _arrays\n"
    ">>> s = _arrays.add_lin64(_arrays.Lin64([0, 2], [0.1, 1.0]), _arrays.Lin64([1, 2], [2**24 + 1, -1.0]), 1.0, 1.0)\n"
    ">>> s.index_list, s.coef_list\n"
    "([0, 1], [0.1, 16777217.0])\n";

inline constexpr char add_quad64[] =
    "a * quad + a_ * quad_ with float64 coefficients, rows merged by row variable as\n"
    "korvalixfunc.add_quad merges them.\n\n"
    "Parameters\n----------\n"
    "quad, quad_ : Quad64\n    The two expressions.\n"
    "a, a_ : float\n    Their factors, read as float64.\n\n"
    "Returns\n-------\n"
    "Quad64\n    A new expression; two rows of the same variable met together are added as add_lin64\n"
    "    adds, other rows are carried over scaled by their factor.\n\n"
    "Examples\n--------\n"
    ">>> from korvalix import _arrays\n"
    ">>> q = _arrays.Quad64([0], [[0, 1]], [[1.0, 0.1]])\n"
    ">>> s = _arrays.add_quad64(q, _arrays.Quad64([0, 1], [[1], [1]], [[0.2], [3.0]]), 1.0, 2.0)\n"
    ">>> s.index_list, s.index_list_list, s.coef_list_list\n"
    "([0, 1], [[0, 1], [1]], [[1.0, 0.5], [6.0]])\n";

// The factor comes before the expression, unlike the add functions, where the factors come last.
// The example's last digits are those of 3.0 * 0.1 in float64, so they depend on the precision.
inline constexpr char times_lin64[] =
    "a * lin with float64 coefficients, as korvalixfunc.times_lin.\n\n"
    "Parameters\n----------\n"
    "a : float\n    The factor, read as float64.\n"
    "lin : Lin64\n    The expression.\n\n"
    "Returns\n-------\n"
    "Lin64\n    A new expression with the same indices, every coefficient multiplied by a.\n\n"
    "Examples\n--------\n"
    ">>> from korvalix import _arrays\n"
    ">>> _arrays.times_lin64(3.0, _arrays.Lin64([4], [0.1])).coef_list\n"
    "[0.30000000000000004]\n";

// The first coefficient doubles to 33554434.0; held as float32 it would have been rounded before
// the product and given 33554432.0.
inline constexpr char times_quad64[] =
    "a * quad with float64 coefficients, as korvalixfunc.times_quad.\n\n"
    "Parameters\n----------\n"
    "a : float\n    The factor, read as float64.\n"
    "quad : Quad64\n    The expression.\n\n"
    "Returns\n-------\n"
    "Quad64\n    A new expression with the same rows, every coefficient multiplied by a.\n\n"
    "Examples\n--------\n"
    ">>> from korvalix import _arrays\n"
    ">>> _arrays.times_quad64(2.0, _arrays.Quad64([0], [[0, 1]], [[2**24 + 1, 0.1]])).coef_list_list\n"
    "[[33554434.0, 0.2]]\n";

// Doubling c_i stands for both products c_i * c_j and c_j * c_i, so a pair of positions appears
// once and n positions give n * (n + 1) / 2 terms. Here two positions give three: 0.1 * 0.1, 0.2 *
// 16777217 and 16777217 squared, which is 281475010265089.
inline constexpr char pow_lin64[] =
    "The square lin * lin with float64 coefficients, rows as korvalixfunc.pow_lin builds them.\n\n"
    "Parameters\n----------\n"
    "lin : Lin64\n    The expression; its terms are taken in their order, repeated indices as they are.\n\n"
    "Returns\n-------\n"
    "Quad64\n    Row i for position i of lin: columns index_list[i:], coefficients c_i * c_i, then\n"
    "    (c_i + c_i) * c_j for each later position j.\n\n"
    "Examples\n--------\n"
    ">>> from korvalix import _arrays\n"
    ">>> q = _arrays.pow_lin64(_arrays.Lin64([3, 1], [0.1, 2**24 + 1]))\n"
    ">>> q.index_list, q.index_list_list, q.coef_list_list\n"
    "([3, 1], [[3, 1], [1]], [[0.010000000000000002, 3355443.4000000004], [281475010265089.0]])\n";

// The caller has to add c * c to get the full square. In the example the diagonals are 1 * (-0.2 +
// 1) = 0.8 and 2 * (-0.2 + 2) = 3.6; with both variables 1 the rows sum to 8.4, and the omitted
// 0.01 brings that to (3 - 0.1) ** 2 = 8.41.
inline constexpr char pow_cond_bin64[] =
    "(lin + c) ** 2 for binary variables with float64 coefficients, without the constant c * c,\n"
    "as korvalixfunc.pow_cond_bin builds it.\n\n"
    "Parameters\n----------\n"
    "lin : Lin64\n    The expression over binary variables.\n"
    "c : float\n    The constant added to it, read as float64.\n\n"
    "Returns\n-------\n"
    "Quad64\n    The rows of pow_lin64(lin), the diagonal of row i being c_i * ((c + c) + c_i): since\n"
    "    x * x == x for a binary x, the linear part 2 * c * c_i * x_i sits on the diagonal.\n\n"
    "Examples\n--------\n"
    ">>> from korvalix import _arrays\n"
    ">>> q = _arrays.pow_cond_bin64(_arrays.Lin64([0, 1], [1.0, 2.0]), -0.1)\n"
    ">>> q.index_list_list, q.coef_list_list\n"
    "([[0, 1], [1]], [[0.8, 4.0], [3.6]])\n";

// The example's variable 0 is 5 + slot 0 + 16777217 * slot 1, so the term 0.1 * variable 0 yields
// 0.1 on slot 0 and 1677721.7 on slot 1. The constant 0.1 * 5 = 0.5 is not in the result.
inline constexpr char obj_bin64[] =
    "quad + lin over variables, rewritten over the weighted binary slots of each variable, with\n"
    "float64 coefficients, as korvalixfunc.obj_bin rewrites it.\n\n"
    "Variable v stands for variable_range[v][0] + sum_b variable_A[v][b] * slot(index_binindptr[v] + b).\n\n"
    "Parameters\n----------\n"
    "quad : Quad64\n    The quadratic part over variables.\n"
    "lin : Lin64\n    The linear part over variables.\n"
    "index_binindptr : sequence of int\n    The first slot of each variable.\n"
    "variable_A : sequence of sequences of float\n    The weight of each slot of each variable, read as float64.\n"
    "variable_range : sequence of sequences of float\n    Each variable's offset as its first entry, read as\n"
    "    float64.\n\n"
    "Returns\n-------\n"
    "Quad64\n    One row per slot term, in the order of the merge of quad's rows with lin's positions by\n"
    "    variable; nothing is combined or sorted, and the constant is left out.\n\n"
    "Examples\n--------\n"
    ">>> from korvalix import _arrays\n"
    ">>> q = _arrays.obj_bin64(_arrays.Quad64([], [], []), _arrays.Lin64([0], [0.1]), [0], [[1.0, 2**24 + 1]], [[5.0]])\n"
    ">>> q.index_list, q.coef_list_list\n"
    "([0, 1], [[0.1], [1677721.7000000002]])\n";

// A key keeps the order of row and column, so mirrored terms are not merged: in the example (0, 1)
// and (1, 0) stay two entries, with their label pairs swapped.
inline constexpr char quad64_todict[] =
    "A Quad64's terms as a dict keyed by label pairs, with float64 values, as korvalixfunc.quad_todict\n"
    "exports a Quad.\n\n"
    "Parameters\n----------\n"
    "qubo : Quad64\n    The expression; term j of row i is keyed by its row variable index_list[i] and its\n"
    "    column index_list_list[i][j].\n"
    "binindex_index : sequence of sequences of int\n    The labels of each variable: its first two entries.\n\n"
    "Returns\n-------\n"
    "dict\n    {((a, b), (c, d)): coefficient}, keys in ascending order, the coefficients of equal keys\n"
    "    added in the order of the terms.\n\n"
    "Examples\n--------\n"
    ">>> from korvalix import _arrays\n"
    ">>> q = _arrays.Quad64([0, 1], [[1], [0]], [[0.1], [2**24 + 1]])\n"
    ">>> _arrays.quad64_todict(q, [[7, 0], [7, 1]])\n"
    "{((7, 0), (7, 1)): 0.1, ((7, 1), (7, 0)): 16777217.0}\n";

}  // namespace kvx::py::kernel64_docs
