// The class Lin: construction, the two list attributes and append.
#include "lib/expression_types.hpp"
#include "lib/lin_type.hpp"

namespace kvx::py {

namespace {

// Gives LinClass the record type, names and signature texts it needs to build the Python class
// Lin; lin_type and create_lin_type then read and fill the one class cell held by that template
// instance.
struct LinDescription {
    using Record = LinRecord;
    static constexpr char type_name[] = "builtins.Lin";
    static constexpr char new_name[] = "Lin.__new__()";
    static constexpr char append_name[] = "Lin.append()";
    static constexpr char append_doc[] = "append($self, index, a)\n--\n\n";
    static constexpr char doc[] = "Lin(index_list, coef_list)\n--\n\n";
    static constexpr bool documented = false;
    // One entry for each of the two list attributes.
    static constexpr const char* attribute_docs[] = {nullptr, nullptr};
};

using Lin = LinClass<LinDescription>;

}  // namespace

PyTypeObject* lin_type() { return Lin::cell; }

PyObject* create_lin_type() { return Lin::create(); }

}  // namespace kvx::py
