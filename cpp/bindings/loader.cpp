// vantrel._core.loader: the fast reader of pickled records, and the Python
// objects built from its tree.
#include <nanobind/nanobind.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "vantrel/loader/pickle_reader.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

namespace ld = vantrel::loader;

// Thrown while building: the record goes to the Python loader after all.
struct LeftToPython {};

nb::object steal(PyObject* o) {
    if (o == nullptr) throw nb::python_error();
    return nb::steal(o);
}

// Builds the record as the Python loader's resolver would: one object per
// tree node that holds others (so shared references stay shared), arrays
// from a copy of their bytes, data types from the loader's own constructor.
//
// The arrays' bytes are copied into one buffer, each array a view of its own
// stretch: a record of a thousand qubits holds thousands of small arrays,
// and one allocation filled without the interpreter lock (its fresh pages
// are touched there) plus a slice per array costs a fraction of an
// allocation, a copy and a constructor call per array under the lock.
class Builder {
public:
    Builder(const ld::Tree& tree, nb::handle make_dtype, nb::handle object_array)
        : tree_(tree), object_array_(object_array), built_(tree.nodes.size()) {
        nb::module_ numpy = nb::module_::import_("numpy");
        frombuffer_ = numpy.attr("frombuffer");
        ordered_dict_ = nb::module_::import_("collections").attr("OrderedDict");
        for (const ld::PlainType& t : tree.types)
            dtypes_.push_back(make_dtype(nb::str(&t.kind, 1), nb::str(&t.order, 1), t.size));
        pool_views_.resize(tree.types.size());
        fill_pool();
    }

    nb::object value(std::uint32_t id) {
        const ld::Node& n = tree_.nodes[id];
        switch (n.kind) {
            case ld::Kind::none: return nb::none();
            case ld::Kind::boolean: return nb::bool_(n.integer != 0);
            case ld::Kind::integer: return steal(PyLong_FromLongLong(n.integer));
            case ld::Kind::real: return steal(PyFloat_FromDouble(n.real));
            case ld::Kind::complex: return steal(PyComplex_FromDoubles(n.real, n.imag));
            default: break;
        }
        nb::object& slot = built_[id];
        if (!slot.is_valid()) {
            nb::object made = make(n);
            built_[id] = std::move(made);
        }
        return built_[id];
    }

private:
    nb::object make(const ld::Node& n) {
        const char* text = reinterpret_cast<const char*>(n.text);
        const auto length = static_cast<Py_ssize_t>(n.length);
        switch (n.kind) {
            case ld::Kind::text: return steal(PyUnicode_DecodeUTF8(text, length, "strict"));
            case ld::Kind::bytes: return steal(PyBytes_FromStringAndSize(text, length));
            case ld::Kind::bytearray: return steal(PyByteArray_FromStringAndSize(text, length));
            case ld::Kind::list: {
                nb::object list = steal(PyList_New(static_cast<Py_ssize_t>(n.items.size())));
                for (std::size_t i = 0; i < n.items.size(); ++i)
                    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), value(n.items[i]).release().ptr());
                return list;
            }
            case ld::Kind::tuple: {
                nb::object tuple = steal(PyTuple_New(static_cast<Py_ssize_t>(n.items.size())));
                for (std::size_t i = 0; i < n.items.size(); ++i)
                    PyTuple_SET_ITEM(tuple.ptr(), static_cast<Py_ssize_t>(i), value(n.items[i]).release().ptr());
                return tuple;
            }
            case ld::Kind::dict:
            case ld::Kind::ordered_dict: {
                // Keys first, then values: the order the resolver builds them in.
                const std::size_t count = n.items.size() / 2;
                std::vector<nb::object> keys;
                keys.reserve(count);
                for (std::size_t i = 0; i < count; ++i) keys.push_back(value(n.items[2 * i]));
                nb::object mapping = n.kind == ld::Kind::dict ? steal(PyDict_New()) : ordered_dict_();
                for (std::size_t i = 0; i < count; ++i) {
                    nb::object item = value(n.items[2 * i + 1]);
                    if (PyObject_SetItem(mapping.ptr(), keys[i].ptr(), item.ptr()) != 0) throw nb::python_error();
                }
                // A repeated key: the reader sized the mapping as if it had none,
                // and which entry survives where is the Python loader's to decide.
                const Py_ssize_t held = PyObject_Size(mapping.ptr());
                if (held < 0) throw nb::python_error();
                if (static_cast<std::size_t>(held) != count) throw LeftToPython{};
                return mapping;
            }
            case ld::Kind::dtype: return dtypes_[static_cast<std::size_t>(n.plan)];
            case ld::Kind::array:
            case ld::Kind::buffer_array:
            case ld::Kind::scalar: return array(n);
            default: throw nb::type_error("unexpected node in a checked record");
        }
    }

    static nb::tuple shape_tuple(const std::vector<std::int64_t>& dims) {
        nb::object t = steal(PyTuple_New(static_cast<Py_ssize_t>(dims.size())));
        for (std::size_t i = 0; i < dims.size(); ++i)
            PyTuple_SET_ITEM(t.ptr(), static_cast<Py_ssize_t>(i), steal(PyLong_FromLongLong(dims[i])).release().ptr());
        return nb::borrow<nb::tuple>(t);
    }

    nb::object array(const ld::Node& n) {
        const ld::ArrayPlan& plan = tree_.plans[static_cast<std::size_t>(n.plan)];
        if (plan.data == ld::kNoNode) {  // objects
            nb::object items = steal(PyList_New(static_cast<Py_ssize_t>(plan.items.size())));
            for (std::size_t i = 0; i < plan.items.size(); ++i)
                PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), value(plan.items[i]).release().ptr());
            return object_array_(items, shape_tuple(plan.shape), plan.order == 'F');
        }
        nb::object flat = flat_array(n.plan, plan);
        if (n.kind == ld::Kind::scalar) return steal(PySequence_GetItem(flat.ptr(), 0));
        if (!plan.axes.empty()) return flat.attr("reshape")(shape_tuple(plan.shape)).attr("transpose")(shape_tuple(plan.axes));
        if (plan.shape.size() == 1) return flat;  // already in its shape, whatever the order
        return flat.attr("reshape")(shape_tuple(plan.shape), "order"_a = plan.order == 'F' ? "F" : "C");
    }

    // Stretches start at multiples of 64 bytes into the pool, which keeps
    // every item size that divides 64 aligned as malloc would; arrays of
    // other item sizes, and empty ones, keep a buffer of their own.
    static constexpr std::size_t kAlign = 64;
    static constexpr std::size_t kOwnBuffer = SIZE_MAX;

    bool pooled(const ld::ArrayPlan& plan) const {
        const std::size_t item = tree_.types[plan.type].size;
        return plan.data != ld::kNoNode && plan.nbytes > 0 && item > 0 && kAlign % item == 0 &&
               plan.nbytes == plan.count * item;
    }

    void fill_pool() {
        offsets_.assign(tree_.plans.size(), kOwnBuffer);
        std::size_t total = 0;
        for (std::size_t i = 0; i < tree_.plans.size(); ++i) {
            if (!pooled(tree_.plans[i])) continue;
            offsets_[i] = total;
            total += (tree_.plans[i].nbytes + kAlign - 1) / kAlign * kAlign;
        }
        if (total == 0) return;
        pool_ = steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(total)));
        char* base = PyByteArray_AS_STRING(pool_.ptr());
        {
            // Only the new buffer, not yet visible to any Python code, and the
            // immutable upload are touched.
            nb::gil_scoped_release release;
            for (std::size_t i = 0; i < tree_.plans.size(); ++i) {
                if (offsets_[i] == kOwnBuffer) continue;
                const ld::ArrayPlan& plan = tree_.plans[i];
                const std::size_t stretch = (plan.nbytes + kAlign - 1) / kAlign * kAlign;
                std::memcpy(base + offsets_[i], plan.bytes, plan.nbytes);
                // The gap after an array is zeroed: the buffer is reachable as
                // every array's base and must not show what the allocator held.
                std::memset(base + offsets_[i] + plan.nbytes, 0, stretch - plan.nbytes);
            }
        }
    }

    // The array's items in one dimension, its bytes a copy of the upload's.
    nb::object flat_array(std::int32_t index, const ld::ArrayPlan& plan) {
        const std::size_t offset = offsets_[static_cast<std::size_t>(index)];
        if (offset == kOwnBuffer) {
            // A byte-for-byte copy: the array owns its bytes, padding included.
            nb::object raw = steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(plan.bytes),
                                                                 static_cast<Py_ssize_t>(plan.nbytes)));
            return frombuffer_(raw, dtypes_[plan.type], plan.count);
        }
        nb::object& view = pool_views_[plan.type];
        if (!view.is_valid()) view = frombuffer_(pool_, dtypes_[plan.type]);
        const auto item = static_cast<Py_ssize_t>(tree_.types[plan.type].size);
        const auto first = static_cast<Py_ssize_t>(offset) / item;
        nb::object range = steal(PySlice_New(steal(PyLong_FromSsize_t(first)).ptr(),
                                             steal(PyLong_FromSsize_t(first + static_cast<Py_ssize_t>(plan.count))).ptr(),
                                             nullptr));
        return steal(PyObject_GetItem(view.ptr(), range.ptr()));
    }

    const ld::Tree& tree_;
    nb::handle object_array_;
    std::vector<nb::object> built_;
    std::vector<nb::object> dtypes_;
    nb::object frombuffer_, ordered_dict_;
    nb::object pool_;                     // every pooled array's bytes
    std::vector<std::size_t> offsets_;    // per plan: its stretch of the pool, or kOwnBuffer
    std::vector<nb::object> pool_views_;  // per data type: the whole pool as items of that type
};

}  // namespace

void bind_loader(nb::module_& m) {
    nb::module_ sub = m.def_submodule("loader", "Fast reader of pickled records");
    sub.def(
        "read_record",
        [](nb::bytes data, std::size_t start, std::uint64_t decoded_limit, std::uint64_t steps,
           nb::handle make_dtype, nb::handle object_array) -> nb::object {
            if (start > data.size()) return nb::none();
            const std::span<const unsigned char> stream(static_cast<const unsigned char*>(data.data()) + start,
                                                        data.size() - start);
            ld::Limits limits;
            limits.decoded_bytes = decoded_limit;
            limits.steps = steps;
            ld::Read outcome;
            {
                // Only the immutable bytes object's buffer is read; no Python object is touched.
                nb::gil_scoped_release release;
                outcome = ld::read_record(stream, limits);
            }
            if (const ld::Refusal* refusal = std::get_if<ld::Refusal>(&outcome)) {
                switch (*refusal) {
                    case ld::Refusal::steps: return nb::str("steps");
                    case ld::Refusal::spelled_bytes: return nb::str("spelled_bytes");
                    case ld::Refusal::too_deep: return nb::str("too_deep");
                    case ld::Refusal::type_too_deep: return nb::str("type_too_deep");
                }
            }
            ld::Tree* tree = std::get_if<ld::Tree>(&outcome);
            if (tree == nullptr) return nb::none();
            nb::object read = nb::none();
            try {
                Builder builder(*tree, make_dtype, object_array);
                nb::object record = builder.value(tree->root);
                read = nb::make_tuple(record, tree->size, start + tree->end);
            } catch (const LeftToPython&) {
            }
            {
                // The tree is thousands of small C++ allocations and refers to
                // no Python object: it is freed while other threads run.
                nb::gil_scoped_release release;
                outcome = std::monostate{};
            }
            return read;
        },
        "data"_a, "start"_a, "decoded_limit"_a, "steps"_a, "make_dtype"_a, "object_array"_a,
        "The record pickled in data[start:], its decoded size and the offset in data where a reader of the stream "
        "stands after it; or, where the Python loader is certain to refuse the stream at the same point, why, as "
        "one of 'steps', 'spelled_bytes', 'too_deep' and 'type_too_deep'; or None where the reader leaves the "
        "stream to the Python loader.");
}
