// Registration of the module's functions and classes, in the module's fixed order.
#pragma once

#include "frame.hpp"

namespace kestrum::py {

// The three classes, each under its name.
bool register_classes(PyObject* module);
// The functions: the first 23, then those added since.
bool register_functions(PyObject* module);
// Progress, after the functions.
bool register_later_classes(PyObject* module);

}  // namespace kestrum::py
