#include <nanobind/stl/optional.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "common.hpp"

#include "vantrel/common/errors.hpp"
#include "vantrel/s21/multi.hpp"
#include "vantrel/s21/prepare.hpp"
#include "vantrel/s21/single.hpp"
#include "vantrel/signal/filter.hpp"

namespace nb = nanobind;
using namespace nb::literals;
using vantrel::py::span;
using vantrel::py::to_numpy;
using vantrel::py::Vec;

namespace {

namespace s21 = vantrel::s21;

using Idx = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A list of len(values) made whole (multi-dip sweeps give hundreds of rows).
template <class T, class Make>
nb::object list_of(const std::vector<T>& values, Make make) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(values.size()));
    if (list == nullptr) throw nb::python_error();
    nb::object held = nb::steal(list);
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = make(values[i]);
        if (item == nullptr) throw nb::python_error();
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
    }
    return held;
}

nb::tuple dips_to_python(s21::Dips&& d) {
    return nb::make_tuple(list_of(d.index, PyLong_FromLongLong), list_of(d.confidence, PyFloat_FromDouble),
                          list_of(d.frequency, PyFloat_FromDouble));
}

void require_same_length(std::initializer_list<const Vec*> arrays) {
    const std::size_t n = (*arrays.begin())->shape(0);
    for (const Vec* a : arrays)
        if (a->shape(0) != n) throw vantrel::ValueError("detector arrays must all have the same length");
}

// Buffers of result arrays that Python has let go, kept for the next
// construction: long sweeps otherwise get fresh pages from the system for
// every result of every call, and filling those costs more than the
// detector's arithmetic. Bounded in count and size; a buffer is only
// handed out again once no array refers to it.
class ArrayPool {
public:
    // The smallest kept buffer with room for n values, unless it would
    // waste more than it holds; otherwise (or for a short request) an empty one.
    std::vector<double> take(std::size_t n) {
        if (n < kMinValues) return {};
        const std::lock_guard<std::mutex> lock(mutex_);
        auto best = kept_.end();
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
            if (it->capacity() >= n && it->capacity() / 2 <= n &&
                (best == kept_.end() || it->capacity() < best->capacity()))
                best = it;
        if (best == kept_.end()) return {};
        std::vector<double> out = std::move(*best);
        kept_.erase(best);
        held_ -= out.capacity();
        return out;
    }

    void give(std::vector<double>&& v) noexcept {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.size() >= kMaxKept || held_ + v.capacity() > kMaxValues || v.capacity() < kMinValues) return;
        try {
            kept_.push_back(std::move(v));
            held_ += kept_.back().capacity();
        } catch (...) {  // no room to keep it: it is simply freed
        }
    }

private:
    static constexpr std::size_t kMaxKept = 32;
    static constexpr std::size_t kMaxValues = std::size_t{1} << 22;  // 32 MiB
    static constexpr std::size_t kMinValues = 4096;  // short buffers come cheap from malloc
    std::mutex mutex_;
    std::vector<std::vector<double>> kept_;
    std::size_t held_ = 0;
};

// Never destroyed: arrays freed while the interpreter shuts down still return here.
ArrayPool& array_pool() {
    static auto* pool = new ArrayPool;
    return *pool;
}

// to_numpy whose buffer goes back to the pool when the array is freed.
vantrel::py::NpVec to_numpy_pooled(std::vector<double>&& v) {
    auto* heap = new std::vector<double>(std::move(v));
    nb::capsule owner(heap, [](void* p) noexcept {
        auto* held = static_cast<std::vector<double>*>(p);
        array_pool().give(std::move(*held));
        delete held;
    });
    return vantrel::py::NpVec(heap->data(), {heap->size()}, owner);
}

// Result buffers of a construction on n samples taken from the pool.
template <class Prepared>
void take_pooled(Prepared& p, std::size_t n) {
    for (std::vector<double>* v : {&p.x_norm, &p.amp_norm, &p.phi_norm, &p.amp_smooth, &p.phi_smooth,
                                   &p.amp_smooth_norm, &p.phi_smooth_norm})
        *v = array_pool().take(n);
}

template <class Prepared>
nb::tuple prepared_to_python(Prepared&& p) {
    return nb::make_tuple(p.trim.start, p.trim.stop, to_numpy_pooled(std::move(p.x_norm)),
                          to_numpy_pooled(std::move(p.amp_norm)), to_numpy_pooled(std::move(p.phi_norm)),
                          to_numpy_pooled(std::move(p.amp_smooth)), to_numpy_pooled(std::move(p.phi_smooth)),
                          to_numpy_pooled(std::move(p.amp_smooth_norm)),
                          to_numpy_pooled(std::move(p.phi_smooth_norm)));
}

// A detector subclass may redefine its local-minimum search; scoring then
// calls it back, holding the GIL for the whole run.
s21::MinimaFinder minima_finder(nb::object finder) {
    if (finder.is_none()) return {};
    return [finder](std::span<const double> window) {
        nb::object found = finder(to_numpy(std::vector<double>(window.begin(), window.end())));
        std::vector<long long> out;
        for (nb::handle h : found) out.push_back(nb::cast<long long>(h));
        return out;
    };
}

// Each thread keeps the working memory of its last construction or scoring,
// so that repeated single calls from Python touch fresh memory only for
// their results; a workspace grown past kKeptWorkspace bytes is let go after use.
constexpr std::size_t kKeptWorkspace = std::size_t{16} << 20;

template <class Run>
auto with_thread_workspace(Run&& run) {
    thread_local s21::Workspace work;
    struct Release {
        s21::Workspace& w;
        ~Release() {
            if (w.capacity_bytes() > kKeptWorkspace) w = s21::Workspace{};
        }
    } release{work};
    return run(work);
}

s21::Dips run_score(const s21::MinimaFinder& finder, auto&& score) {
    if (finder) {
        // The finder may run another construction on this thread: its own workspace.
        s21::Workspace work;
        return score(work);
    }
    // Safe: without a Python finder, scoring reads the input buffers only.
    nb::gil_scoped_release release;
    return with_thread_workspace(score);
}

using s21::Sweep;  // here with its raw phase

// Whole records in one call: each qubit's raw phase is prepared, then the
// sweep is prepared and scored exactly as the per-qubit calls would do it.
// Two qubits in a row whose trimmed sweeps are equally long are prepared side
// by side (their smoothings share the filter lanes) and then scored in turn:
// the same results. The trims decide, before either phase is prepared, and
// a refused pair's second qubit opens the next pair with what was made for
// it (its trim, its phase where prepared): each is made once. Should
// anything in a pair fail, its first qubit is done again alone from the
// start, so the error raised is the one the per-qubit calls give first.
// Where four lanes do not run, every qubit is done alone.
template <class Prepared, class Score>
std::vector<s21::Dips> detect_sweeps(const std::vector<Sweep>& sweeps, const Score& score) {
    std::vector<s21::Dips> found(sweeps.size());
    // Safe: reads the input buffers, fills C++ vectors only.
    nb::gil_scoped_release release;
    // Two phase buffers, one workspace and two sets of prepared arrays serve
    // every qubit of the record.
    std::vector<double> phi[2];
    Prepared prepared[2];
    // The trim needs only the amplitude and the phase's length, which
    // preparing the phase keeps; the cut is then moved onto the prepared one.
    const auto trim = [&](std::size_t q) {
        return s21::trim_sweep(sweeps[q].x, sweeps[q].amp, sweeps[q].phi, Prepared::trim_ratio);
    };
    const auto on_phase = [](s21::TrimmedSweep t, const std::vector<double>& phase) {
        t.phi = std::span<const double>(phase).subspan(t.trim.start, t.amp.size());
        return t;
    };
    with_thread_workspace([&](s21::Workspace& work) {
        // prepare and prepare_two are the detector's own, found through Prepared.
        // Qubit q alone, its phase into phi[0] unless already there, cut as
        // `trimmed` says when that was made already (else trimmed now, after
        // the phase, as the per-qubit call does).
        const auto alone = [&](std::size_t q, bool phase_ready, const s21::TrimmedSweep* trimmed) {
            if (!phase_ready) s21::prepare_phase_into(sweeps[q].phi, phi[0]);
            prepare(on_phase(trimmed ? *trimmed : trim(q), phi[0]), work, prepared[0]);
            found[q] = score(sweeps[q].x, sweeps[q].amp, prepared[0], work);
        };
        if (!vantrel::signal::lowpass_two_sweeps_available()) {
            for (std::size_t q = 0; q < sweeps.size(); ++q) alone(q, false, nullptr);
            return;
        }
        // What a refused pair made for its second qubit: its trim, and its
        // phase (in phi[0]) when that was prepared too.
        std::optional<s21::TrimmedSweep> carried;
        bool carried_phase = false;
        for (std::size_t q = 0; q < sweeps.size();) {
            if (q + 1 == sweeps.size()) {
                alone(q++, carried_phase, carried ? &*carried : nullptr);
                continue;
            }
            s21::TrimmedSweep two[2];
            bool ready[2] = {carried_phase, false};
            bool refused = false, failed = false;
            try {
                two[0] = carried ? *carried : trim(q);
                two[1] = trim(q + 1);
                refused = !s21::side_by_side(two);
                if (!refused) {
                    for (int i = 0; i < 2; ++i)
                        if (!ready[i]) {
                            s21::prepare_phase_into(sweeps[q + i].phi, phi[i]);
                            ready[i] = true;
                        }
                    const s21::TrimmedSweep on[2] = {on_phase(two[0], phi[0]), on_phase(two[1], phi[1])};
                    refused = !prepare_two(on, work, prepared);
                    if (!refused)
                        for (int i = 0; i < 2; ++i)
                            found[q + i] = score(sweeps[q + i].x, sweeps[q + i].amp, prepared[i], work);
                }
            } catch (...) {
                failed = true;
            }
            carried.reset();
            carried_phase = false;
            if (failed) {
                alone(q++, false, nullptr);  // from the start, for its own error first
                continue;
            }
            if (!refused) {
                q += 2;
                continue;
            }
            alone(q++, ready[0], &two[0]);
            carried = two[1];
            carried_phase = ready[1];
            if (carried_phase) std::swap(phi[0], phi[1]);
        }
    });
    return found;
}

template <class Prepared, class Detect>
nb::list detect_record(const std::vector<Vec>& xs, const std::vector<Vec>& amps, const std::vector<Vec>& phis,
                       Detect&& detect) {
    if (xs.size() != amps.size() || xs.size() != phis.size())
        throw vantrel::ValueError("record lists must all have the same length");
    std::vector<Sweep> sweeps;
    sweeps.reserve(xs.size());
    for (std::size_t q = 0; q < xs.size(); ++q) sweeps.push_back({span(xs[q]), span(amps[q]), span(phis[q])});
    nb::list out;
    for (s21::Dips& d : detect_sweeps<Prepared>(sweeps, detect)) out.append(dips_to_python(std::move(d)));
    return out;
}

// The float64 items of a one-dimensional, contiguous NumPy array in native
// byte order, held (with a reference to the array) until destroyed.
class Float64Buffer {
public:
    Float64Buffer() = default;
    Float64Buffer(const Float64Buffer&) = delete;
    Float64Buffer& operator=(const Float64Buffer&) = delete;
    Float64Buffer(Float64Buffer&& other) noexcept : view_(other.view_), held_(other.held_) { other.held_ = false; }
    ~Float64Buffer() {
        if (held_) PyBuffer_Release(&view_);
    }

    // False (and no error set) for anything but such an array of exactly the type ``ndarray``.
    bool take(nb::handle item, nb::handle ndarray) {
        if (Py_TYPE(item.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray.ptr())) return false;
        if (PyObject_GetBuffer(item.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
            PyErr_Clear();
            return false;
        }
        held_ = true;
        const std::string_view format = view_.format != nullptr ? view_.format : "";
        // NumPy reports an unaligned array's items as "=d": read through a
        // double pointer only where the items are aligned.
        return view_.ndim == 1 && view_.itemsize == 8 && (format == "d" || format == "=d") &&
               reinterpret_cast<std::uintptr_t>(view_.buf) % alignof(double) == 0;
    }

    std::span<const double> span() const {
        return {static_cast<const double*>(view_.buf), static_cast<std::size_t>(view_.shape[0])};
    }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// The same detection on a record's image mapping (qubit name -> [x, amp, phi, ...])
// read in place: per-qubit lists (peaks, confs, freqs) in the mapping's order,
// or None unless the mapping is a plain dict whose every entry is a list or
// tuple starting with three float64 sweeps as above (the caller then goes the
// general way).
template <class Prepared, class Detect>
nb::object detect_image(nb::handle image, nb::handle ndarray, Detect&& detect) {
    if (!PyDict_CheckExact(image.ptr())) return nb::none();
    const auto count = static_cast<std::size_t>(PyDict_GET_SIZE(image.ptr()));
    std::vector<Float64Buffer> held(3 * count);
    std::vector<Sweep> sweeps;
    sweeps.reserve(count);
    Py_ssize_t pos = 0;
    PyObject *key, *entry;
    while (PyDict_Next(image.ptr(), &pos, &key, &entry)) {
        if (!(PyList_CheckExact(entry) || PyTuple_CheckExact(entry)) || PySequence_Fast_GET_SIZE(entry) < 3)
            return nb::none();
        PyObject** items = PySequence_Fast_ITEMS(entry);
        Float64Buffer* b = &held[3 * sweeps.size()];
        for (int i = 0; i < 3; ++i)
            if (!b[i].take(items[i], ndarray)) return nb::none();
        sweeps.push_back({b[0].span(), b[1].span(), b[2].span()});
    }
    nb::list peaks, confs, freqs;
    for (s21::Dips& d : detect_sweeps<Prepared>(sweeps, detect)) {
        nb::tuple one = dips_to_python(std::move(d));
        peaks.append(one[0]);
        confs.append(one[1]);
        freqs.append(one[2]);
    }
    return nb::make_tuple(peaks, confs, freqs);
}

template <class Prepared>
std::pair<std::span<const double>, std::span<const double>> trimmed(std::span<const double> x,
                                                                    std::span<const double> amp,
                                                                    const Prepared& p) {
    const std::size_t n = p.trim.stop - p.trim.start;
    return {x.subspan(p.trim.start, n), amp.subspan(p.trim.start, n)};
}

// Score one prepared sweep, as single_score would after single_prepare.
auto single_detector(double min_sharpness) {
    return [min_sharpness](auto x, auto amp, const s21::single::Prepared& p, s21::Workspace& work) {
        const auto [tx, tamp] = trimmed(x, amp, p);
        s21::single::View v{tx, tamp, static_cast<long long>(p.trim.start), p.amp_norm, p.x_norm,
                            p.amp_smooth, p.amp_smooth_norm, p.phi_smooth_norm};
        v.amp_minima = &p.amp_minima;
        return s21::single::score(v, min_sharpness, {}, work);
    };
}

// Score one prepared sweep, as multi_score would after multi_prepare.
auto multi_detector(double min_sharpness) {
    return [min_sharpness](auto x, auto amp, const s21::multi::Prepared& p, s21::Workspace& work) {
        const auto [tx, tamp] = trimmed(x, amp, p);
        s21::multi::View v{tx,         tamp,       static_cast<long long>(p.trim.start),
                           p.x_norm,   p.amp_norm, p.phi_norm,
                           p.amp_smooth, p.amp_smooth_norm, p.phi_smooth_norm};
        return s21::multi::score(v, min_sharpness, {}, work);
    };
}

s21::single::Channel channel_of(const std::string& name) {
    if (name == "amp") return s21::single::Channel::amplitude;
    if (name == "phi") return s21::single::Channel::phase;
    throw vantrel::ValueError("channel must be 'amp' or 'phi'");
}

}  // namespace

void bind_s21(nb::module_& root) {
    auto m = root.def_submodule("s21", "Resonator S21 dip detection");

    m.def(
        "trim_flat_edges",
        [](Vec y, double threshold_ratio) {
            const auto t = s21::trim_flat_edges(span(y), threshold_ratio);
            return nb::make_tuple(t.start, t.stop);
        },
        "y"_a, "threshold_ratio"_a, "Half-open (start, stop) kept after cutting flat end runs of y.");

    m.def("prepare_phase", [](Vec phi) {
              std::vector<double> out = array_pool().take(phi.shape(0));
              {
                  // Safe: reads the input buffers, fills C++ vectors only.
                  nb::gil_scoped_release release;
                  s21::prepare_phase_into(span(phi), out);
              }
              return to_numpy_pooled(std::move(out));
          }, "phi"_a,
          "Non-finite samples to 0, then unwrapped and linearly detrended.");

    m.def(
        "lowpass_padded",
        [](Vec y, double cutoff) {
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = vantrel::signal::lowpass_padded(span(y), cutoff);
            }
            return to_numpy(std::move(out));
        },
        "y"_a, "cutoff"_a);

    m.def(
        "single_adaptive_smooth",
        [](Vec y, Vec s_norm, std::size_t n_x, const std::string& channel, nb::object average) {
            const auto ch = channel_of(channel);
            s21::single::AdaptiveSmooth r;
            if (average.is_none()) {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                r = s21::single::adaptive_smooth(span(y), span(s_norm), n_x, ch);
            } else {
                // A redefined moving average is called back with the GIL held.
                const s21::single::Averager avg = [&average](std::span<const double> v) {
                    nb::object out = average(to_numpy(std::vector<double>(v.begin(), v.end())));
                    std::vector<double> values;
                    for (nb::handle h : out) values.push_back(nb::cast<double>(h));
                    return values;
                };
                r = s21::single::adaptive_smooth(span(y), span(s_norm), n_x, ch, avg);
            }
            return nb::make_tuple(to_numpy(std::move(r.y)), r.cutoff1, r.cutoff2, r.count1, r.count2);
        },
        "y"_a, "s_norm"_a, "n_x"_a, "channel"_a, "average"_a = nb::none(),
        "(smoothed, cutoff1, cutoff2, count1, count2)");

    m.def(
        "single_range_lowpass",
        [](Vec y) {
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = s21::single::range_lowpass(span(y));
            }
            return to_numpy(std::move(out));
        },
        "y"_a);

    m.def(
        "single_prepare",
        [](Vec x, Vec amp, Vec phi, bool with_minima) {
            s21::single::Prepared p;
            take_pooled(p, x.shape(0));
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                with_thread_workspace(
                    [&](s21::Workspace& work) { s21::single::prepare(span(x), span(amp), span(phi), work, p); });
            }
            std::vector<std::int64_t> minima(p.amp_minima.begin(), p.amp_minima.end());
            nb::tuple out = prepared_to_python(std::move(p));
            if (!with_minima) return out;
            return nb::tuple(out + nb::make_tuple(to_numpy(std::move(minima))));
        },
        "x"_a, "amp"_a, "phi"_a, "with_minima"_a = false,
        "(start, stop, x_norm, amp_norm, phi_norm, amp_smooth, phi_smooth, amp_smooth_norm, phi_smooth_norm), "
        "and with_minima the prominent minima of amp_norm that single_score can take as amp_minima.");

    m.def(
        "single_score",
        [](Vec x, Vec amp, long long offset, Vec amp_norm, Vec x_norm, Vec amp_smooth, Vec amp_smooth_norm,
           Vec phi_smooth_norm, double min_sharpness, nb::object minima, std::optional<Idx> amp_minima) {
            require_same_length({&amp_norm, &x, &amp, &x_norm, &amp_smooth, &amp_smooth_norm, &phi_smooth_norm});
            s21::single::View v{span(x), span(amp), offset, span(amp_norm), span(x_norm),
                                span(amp_smooth), span(amp_smooth_norm), span(phi_smooth_norm)};
            // Negative entries wrap to huge indices, which scoring rejects.
            std::vector<std::size_t> given;
            if (amp_minima) {
                given.assign(amp_minima->data(), amp_minima->data() + amp_minima->shape(0));
                v.amp_minima = &given;
            }
            const s21::MinimaFinder finder = minima_finder(minima);
            return dips_to_python(run_score(
                finder, [&](s21::Workspace& work) { return s21::single::score(v, min_sharpness, finder, work); }));
        },
        "x"_a, "amp"_a, "offset"_a, "amp_norm"_a, "x_norm"_a, "amp_smooth"_a, "amp_smooth_norm"_a,
        "phi_smooth_norm"_a, "min_sharpness"_a = 1e-5, "minima"_a = nb::none(), "amp_minima"_a = nb::none(),
        "amp_minima: the list single_prepare(..., with_minima=True) gave for this amp_norm, which saves "
        "searching it again.");

    m.def(
        "multi_adaptive_smooth",
        [](Vec y, Vec s_norm, std::size_t n_x) {
            s21::multi::AdaptiveSmooth r;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                r = s21::multi::adaptive_smooth(span(y), span(s_norm), n_x);
            }
            return nb::make_tuple(to_numpy(std::move(r.y)), r.cutoff, r.count);
        },
        "y"_a, "s_norm"_a, "n_x"_a, "(smoothed, cutoff, count)");

    m.def(
        "multi_fixed_lowpass",
        [](Vec y) {
            std::vector<double> out;
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                out = s21::multi::fixed_lowpass(span(y));
            }
            return to_numpy(std::move(out));
        },
        "y"_a);

    m.def(
        "multi_prepare",
        [](Vec x, Vec amp, Vec phi) {
            s21::multi::Prepared p;
            take_pooled(p, x.shape(0));
            {
                // Safe: reads the input buffers, fills C++ vectors only.
                nb::gil_scoped_release release;
                with_thread_workspace(
                    [&](s21::Workspace& work) { s21::multi::prepare(span(x), span(amp), span(phi), work, p); });
            }
            return prepared_to_python(std::move(p));
        },
        "x"_a, "amp"_a, "phi"_a);

    m.def(
        "multi_score",
        [](Vec x, Vec amp, long long offset, Vec x_norm, Vec amp_norm, Vec phi_norm, Vec amp_smooth,
           Vec amp_smooth_norm, Vec phi_smooth_norm, double min_sharpness, nb::object minima) {
            require_same_length(
                {&amp_norm, &x, &amp, &x_norm, &phi_norm, &amp_smooth, &amp_smooth_norm, &phi_smooth_norm});
            s21::multi::View v{span(x),        span(amp),        offset,
                               span(x_norm),   span(amp_norm),   span(phi_norm),
                               span(amp_smooth), span(amp_smooth_norm), span(phi_smooth_norm)};
            const s21::MinimaFinder finder = minima_finder(minima);
            return dips_to_python(run_score(
                finder, [&](s21::Workspace& work) { return s21::multi::score(v, min_sharpness, finder, work); }));
        },
        "x"_a, "amp"_a, "offset"_a, "x_norm"_a, "amp_norm"_a, "phi_norm"_a, "amp_smooth"_a, "amp_smooth_norm"_a,
        "phi_smooth_norm"_a, "min_sharpness"_a = 1e-4, "minima"_a = nb::none());

    m.def(
        "single_detect_record",
        [](const std::vector<Vec>& xs, const std::vector<Vec>& amps, const std::vector<Vec>& phis,
           double min_sharpness) {
            return detect_record<s21::single::Prepared>(xs, amps, phis, single_detector(min_sharpness));
        },
        "xs"_a, "amps"_a, "phis"_a, "min_sharpness"_a = 1e-5,
        "Per qubit (peaks, confs, freqs) of single_prepare then single_score, phis raw (prepare_phase runs here).");

    m.def(
        "single_detect_image",
        [](nb::handle image, nb::handle ndarray, double min_sharpness) {
            return detect_image<s21::single::Prepared>(image, ndarray, single_detector(min_sharpness));
        },
        "image"_a, "ndarray"_a, "min_sharpness"_a = 1e-5,
        "(peaks, confs, freqs) lists of single_detect_record for the sweeps of an image mapping (name -> [x, amp, "
        "phi, ...]) read in place, or None unless it is a dict of lists or tuples whose first three items are "
        "one-dimensional contiguous native float64 arrays of exactly the type ndarray.");

    m.def(
        "multi_detect_record",
        [](const std::vector<Vec>& xs, const std::vector<Vec>& amps, const std::vector<Vec>& phis,
           double min_sharpness) {
            return detect_record<s21::multi::Prepared>(xs, amps, phis, multi_detector(min_sharpness));
        },
        "xs"_a, "amps"_a, "phis"_a, "min_sharpness"_a = 1e-4,
        "Per qubit (peaks, confs, freqs) of multi_prepare then multi_score, phis raw (prepare_phase runs here).");

    m.def(
        "multi_detect_image",
        [](nb::handle image, nb::handle ndarray, double min_sharpness) {
            return detect_image<s21::multi::Prepared>(image, ndarray, multi_detector(min_sharpness));
        },
        "image"_a, "ndarray"_a, "min_sharpness"_a = 1e-4,
        "multi_detect_record for an image mapping read in place, as single_detect_image.");
}
