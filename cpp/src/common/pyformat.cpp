#include "vantrel/common/pyformat.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantrel {

std::string py_repr(double v) {
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
    // Shortest round-trip digits, then Python's choice between fixed and
    // exponent notation by the position of the decimal point.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    const std::string sci(buf, res.ptr);
    const bool neg = sci[0] == '-';
    const std::size_t e_pos = sci.find('e');
    std::string digits;
    for (std::size_t i = neg ? 1 : 0; i < e_pos; ++i)
        if (sci[i] != '.') digits.push_back(sci[i]);
    const int exp10 = std::atoi(sci.c_str() + e_pos + 1);
    const int decpt = exp10 + 1;  // value = 0.digits * 10^decpt
    std::string out;
    if (neg) out.push_back('-');
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1, std::string::npos);
        }
        const int e = decpt - 1;
        out.append(e < 0 ? "e-" : "e+");
        const int ae = std::abs(e);
        if (ae < 10) out.push_back('0');
        out.append(std::to_string(ae));
        return out;
    }
    if (decpt <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits);
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
        out.append(digits);
        out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
        out.append(".0");
    } else {
        const auto d = static_cast<std::size_t>(decpt);
        out.append(digits, 0, d);
        out.push_back('.');
        out.append(digits, d, std::string::npos);
    }
    return out;
}

std::string py_list(std::span<const double> v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        out += py_repr(v[i]);
    }
    out += "]";
    return out;
}

}  // namespace vantrel
