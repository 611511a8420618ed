/*
 * Formats doubles as Python's repr does, alone or as a bracketed list. append_py_repr does the
 * work by appending to the caller's string, and the other two functions build on it.
 */
#include "vantrel/common/pyformat.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace vantrel {

void append_py_repr(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "nan";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "inf" : "-inf";
        return;
    }
    if (v == 0) {
        out += std::signbit(v) ? "-0.0" : "0.0";
        return;
    }
    // Shortest round-trip digits, then Python's choice between fixed and
    // exponent notation by the position of the decimal point. Written in
    // place: answers hold thousands of these.
    char sci[64];
    // At most 17 significant digits come out in this form, so both buffers have room to spare.
    const char* const end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
    const bool neg = sci[0] == '-';
    const char* const e_pos = std::find(static_cast<const char*>(sci), end, 'e');
    char digits[32];
    std::size_t n = 0;
    for (const char* p = sci + (neg ? 1 : 0); p < e_pos; ++p)
        if (*p != '.') digits[n++] = *p;
    int exp10 = 0;
    // from_chars accepts a minus sign but no plus, hence the skip.
    std::from_chars(e_pos + (e_pos[1] == '+' ? 2 : 1), end, exp10);
    const int decpt = exp10 + 1;  // value = 0.digits * 10^decpt
    if (neg) out.push_back('-');
    // 0.0001 has decpt -3 and stays fixed; 0.00001 has -4 and becomes 1e-05. At the other end 1e16
    // has 17 and becomes 1e+16.
    if (decpt <= -4 || decpt > 16) {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out.append(digits + 1, n - 1);
        }
        const int e = decpt - 1;
        out.append(e < 0 ? "e-" : "e+");
        const int ae = std::abs(e);
        // Python writes at least two exponent digits.
        if (ae < 10) out.push_back('0');
        char exp_text[8];
        out.append(exp_text, std::to_chars(exp_text, exp_text + sizeof exp_text, ae).ptr);
        return;
    }
    // 0.00123 has digits 123 and decpt -2, so two zeros follow the point.
    if (decpt <= 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-decpt), '0');
        out.append(digits, n);
    } else if (static_cast<std::size_t>(decpt) >= n) {
        // 1500 has digits 15 and decpt 4: two zeros are added, then .0 marks it as a float.
        out.append(digits, n);
        out.append(static_cast<std::size_t>(decpt) - n, '0');
        out.append(".0");
    } else {
        // The point falls inside the digits: 125 with decpt 2 gives 12.5.
        const auto d = static_cast<std::size_t>(decpt);
        out.append(digits, d);
        out.push_back('.');
        out.append(digits + d, n - d);
    }
}

std::string py_repr(double v) {
    std::string out;
    append_py_repr(out, v);
    return out;
}

std::string py_list(std::span<const double> v) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        append_py_repr(out, v[i]);
    }
    out += "]";
    return out;
}

}  // namespace vantrel
