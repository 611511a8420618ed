#pragma once
// The fitting library's variant named as the Python modules name it, shared
// by the bindings that run the library's fits.
#include <string>

#include "vantrel/common/errors.hpp"
#include "vantrel/fitting/fits.hpp"

namespace vantrel::py {

inline fitting::Variant variant_of(const std::string& name) {
    if (name == "main") return fitting::Variant::main;
    if (name == "hardened") return fitting::Variant::hardened;
    if (name == "clip_only") return fitting::Variant::clip_only;
    throw ValueError("unknown library variant " + name);
}

}  // namespace vantrel::py
