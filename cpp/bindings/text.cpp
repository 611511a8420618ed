// vantrel._core.text: the texts json.dumps and repr give for plain result
// data, written here byte for byte.
//
// A 1000-qubit answer holds thousands of floats, and Python finds each one's
// shortest digits with arbitrary-precision arithmetic, for the log line, the
// copy taken through JSON and the answer: most of the event loop's work per
// upload. The core's shortest-digit writer gives the same digits far faster.
// Only exact dict (text keys), list, tuple, str, int, float, bool and None
// are written; for anything else (subclasses, NumPy scalars, non-finite
// floats in JSON, nesting deep enough to be a cycle, text that cannot be
// encoded) the functions return None and the caller takes the Python way,
// which also raises Python's own errors.
#include <nanobind/nanobind.h>

#include <charconv>
#include <cmath>
#include <string>

#include "vantrel/common/pyformat.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Deeper nesting is left to Python, which names a cycle in its own words.
constexpr int kMaxDepth = 200;

struct LeftToPython {};

class Writer {
public:
    // ``json``: compact JSON as json.dumps(ensure_ascii=False, allow_nan=False,
    // separators=(",", ":")); otherwise repr. ``quote_text`` is the JSON
    // module's own string encoder, for text that needs escapes.
    Writer(bool json, nb::handle quote_text) : json_(json), quote_text_(quote_text) {}

    // Writes o; with ``copy``, instead returns what json.loads would make of
    // the text (containers anew, tuples as lists; the immutable items
    // themselves, which the text reads back as equal values), writing only
    // what checking it needs; else returns an empty object.
    nb::object value(PyObject* o, int depth, bool copy) {
        if (depth > kMaxDepth) throw LeftToPython{};
        if (o == Py_None) {
            out_ += json_ ? "null" : "None";
        } else if (o == Py_True) {
            out_ += json_ ? "true" : "True";
        } else if (o == Py_False) {
            out_ += json_ ? "false" : "False";
        } else if (PyFloat_CheckExact(o)) {
            const double v = PyFloat_AS_DOUBLE(o);
            if (json_ && !std::isfinite(v)) throw LeftToPython{};
            // A copy needs no digits: the text reads back as this very value.
            if (!copy) vantrel::append_py_repr(out_, v);
        } else if (PyLong_CheckExact(o)) {
            integer(o, copy);
        } else if (PyUnicode_CheckExact(o)) {
            text(o, copy);
        } else if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
            return sequence(o, depth, copy);
        } else if (PyDict_CheckExact(o)) {
            return mapping(o, depth, copy);
        } else {
            throw LeftToPython{};
        }
        return copy ? nb::borrow(o) : nb::object();
    }

    const std::string& out() const { return out_; }

private:
    void separator() { out_ += json_ ? "," : ", "; }

    nb::object sequence(PyObject* o, int depth, bool copy) {
        const bool tuple = PyTuple_CheckExact(o);
        // Nothing called from here runs Python code that could change a list.
        const Py_ssize_t n = tuple ? PyTuple_GET_SIZE(o) : PyList_GET_SIZE(o);
        nb::object made;
        if (copy) made = nb::steal(PyList_New(n));
        if (copy && !made.is_valid()) fail();
        out_ += json_ || !tuple ? '[' : '(';
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (i) separator();
            PyObject* item = tuple ? PyTuple_GET_ITEM(o, i) : PyList_GET_ITEM(o, i);
            nb::object item_copy = value(item, depth + 1, copy);
            if (copy) PyList_SET_ITEM(made.ptr(), i, item_copy.release().ptr());
        }
        if (!json_ && tuple && n == 1) out_ += ',';
        out_ += json_ || !tuple ? ']' : ')';
        return made;
    }

    nb::object mapping(PyObject* o, int depth, bool copy) {
        nb::object made;
        if (copy) made = nb::steal(PyDict_New());
        if (copy && !made.is_valid()) fail();
        out_ += '{';
        Py_ssize_t pos = 0;
        PyObject *key, *item;
        bool first = true;
        while (PyDict_Next(o, &pos, &key, &item)) {
            if (!PyUnicode_CheckExact(key)) throw LeftToPython{};
            if (!first) separator();
            first = false;
            text(key, copy);
            out_ += json_ ? ":" : ": ";
            nb::object item_copy = value(item, depth + 1, copy);
            if (copy && PyDict_SetItem(made.ptr(), key, item_copy.ptr()) != 0) fail();
        }
        out_ += '}';
        return made;
    }

    // A copy needs no text, only the checks that make Python's writer refuse
    // a value: too many digits for an int, text that is not valid UTF-8.
    void integer(PyObject* o, bool copy) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (!overflow) {
            if (copy) return;
            char buf[24];
            out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
            return;
        }
        // Both json and repr write an int as int.__repr__ does.
        append_text(PyObject_Repr(o));
    }

    void text(PyObject* s, bool copy) {
        if (copy) {
            if (!PyUnicode_IS_ASCII(s) && PyUnicode_AsUTF8AndSize(s, nullptr) == nullptr) fail();
            return;
        }
        // Printable ASCII without quotes or backslash is written as it is.
        if (PyUnicode_IS_ASCII(s)) {
            const auto* data = static_cast<const char*>(PyUnicode_DATA(s));
            const Py_ssize_t n = PyUnicode_GET_LENGTH(s);
            bool plain = true;
            for (Py_ssize_t i = 0; i < n && plain; ++i) {
                const char c = data[i];
                plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '\'';
            }
            if (plain) {
                const char quote = json_ ? '"' : '\'';
                out_ += quote;
                out_.append(data, static_cast<std::size_t>(n));
                out_ += quote;
                return;
            }
        }
        append_text(json_ ? PyObject_CallOneArg(quote_text_.ptr(), s) : PyObject_Repr(s));
    }

    // Appends the UTF-8 of a new reference to a str (consumed).
    void append_text(PyObject* made) {
        if (made == nullptr) fail();
        nb::object owned = nb::steal(made);
        Py_ssize_t n = 0;
        const char* data = PyUnicode_Check(made) ? PyUnicode_AsUTF8AndSize(made, &n) : nullptr;
        if (data == nullptr) fail();
        out_.append(data, static_cast<std::size_t>(n));
    }

    [[noreturn]] static void fail() {
        PyErr_Clear();
        throw LeftToPython{};
    }

    bool json_;
    nb::handle quote_text_;
    std::string out_;
};

}  // namespace

void bind_text(nb::module_& m) {
    nb::module_ sub = m.def_submodule("text", "JSON and repr texts of plain result data");
    sub.def(
        "compact_json",
        [](nb::handle value, nb::handle quote_text) -> nb::object {
            Writer w(true, quote_text);
            try {
                w.value(value.ptr(), 0, false);
            } catch (const LeftToPython&) {
                return nb::none();
            }
            return nb::bytes(w.out().data(), w.out().size());
        },
        "value"_a.none(), "quote_text"_a,
        "json.dumps(value, ensure_ascii=False, allow_nan=False, separators=(',', ':')) as UTF-8 bytes, quote_text "
        "writing text that needs escapes; None where the Python encoder must write it.");
    sub.def(
        "json_copy",
        [](nb::handle value, nb::handle quote_text) -> nb::object {
            Writer w(true, quote_text);
            try {
                return nb::make_tuple(w.value(value.ptr(), 0, true));
            } catch (const LeftToPython&) {
                return nb::none();
            }
        },
        "value"_a.none(), "quote_text"_a,
        "(json.loads(compact_json(value)),), or None where the Python encoder must write it.");
    sub.def(
        "repr",
        [](nb::handle value) -> nb::object {
            Writer w(false, nb::handle());
            try {
                w.value(value.ptr(), 0, false);
            } catch (const LeftToPython&) {
                return nb::none();
            }
            PyObject* text = PyUnicode_DecodeUTF8(w.out().data(), static_cast<Py_ssize_t>(w.out().size()), "strict");
            if (text == nullptr) throw nb::python_error();
            return nb::steal(text);
        },
        "value"_a.none(), "repr(value); None where Python must write it.");
}
