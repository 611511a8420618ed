#pragma once
// Exception types the Python bindings map onto the built-in exception a
// caller must see. Throw these (not std::runtime_error) whenever the message
// is part of what users are promised.
#include <stdexcept>
#include <string>

namespace vantrel {

struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct IndexError : std::out_of_range {
    using std::out_of_range::out_of_range;
};
struct TypeError : std::logic_error {
    using std::logic_error::logic_error;
};
struct KeyError : std::logic_error {
    using std::logic_error::logic_error;
};

}  // namespace vantrel
