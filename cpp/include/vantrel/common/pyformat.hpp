#pragma once
// Text forms of numbers as Python's repr writes them, for diagnostic lines
// that callers compare with what a Python program would have printed.
#include <span>
#include <string>

namespace vantrel {

// Shortest decimal that reads back as the same double; whole values keep
// one decimal ("1.0"), an exponent is used below 1e-4 and from 1e16 on
// ("4.5e-05", "1e+16"), non-finite values are "inf", "-inf" and "nan".
std::string py_repr(double v);

// py_repr(v) appended to out.
void append_py_repr(std::string& out, double v);

// "[a, b, c]" with every element written by py_repr.
std::string py_list(std::span<const double> v);

}  // namespace vantrel
