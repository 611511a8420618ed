// vantrel._core.timebound: the time bound of the analysis on the calling
// thread (see vantrel/common/timebound.hpp), and the exception a kernel that
// passed it raises.
#include <nanobind/nanobind.h>

#include <string>

#include "vantrel/common/pyformat.hpp"
#include "vantrel/common/timebound.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace tb = vantrel::timebound;

namespace {

// The service's setting, named in the message so that whoever reads a failed
// entry knows what to raise.
constexpr const char* kSetting = "VANTREL_MAX_QUBIT_SECONDS";

// 60.0 as "60", 0.5 as "0.5": the bound as it was most likely written.
std::string seconds_text(double seconds) {
    std::string text = vantrel::py_repr(seconds);
    if (text.ends_with(".0")) text.resize(text.size() - 2);
    return text;
}

}  // namespace

void bind_timebound(nb::module_& m) {
    nb::module_ t = m.def_submodule("timebound", "Time bound of the analysis running on the calling thread");

    // A BaseException, as asyncio's CancelledError is: the many steps that
    // count any Exception as "no result" and go on must let it through.
    PyObject* type = PyErr_NewExceptionWithDoc(
        "vantrel._core.timebound.QubitTimeExceeded",
        "One qubit's analysis ran past its time bound and was stopped.", PyExc_BaseException, nullptr);
    if (!type) throw nb::python_error();
    t.attr("QubitTimeExceeded") = nb::steal(type);  // the module keeps it alive for the translator
    t.attr("SETTING") = kSetting;
    nb::register_exception_translator(
        [](const std::exception_ptr& p, void* payload) {
            try {
                std::rethrow_exception(p);
            } catch (const tb::TimeBoundPassed& e) {
                const std::string message = "the analysis of one qubit stopped after " + seconds_text(e.seconds) +
                                            " s (" + kSetting + ")";
                PyErr_SetString(static_cast<PyObject*>(payload), message.c_str());
            }
        },
        type);

    t.def("start", &tb::start, "seconds"_a,
          "Bounds what runs on this thread from now on to `seconds` (ValueError unless finite and positive).");
    t.def("stop", &tb::stop, "Lifts this thread's bound.");
    t.def("bounded", &tb::bounded, "Whether this thread has a bound.");
    t.def("check", &tb::check, "Raises QubitTimeExceeded once this thread's bound has passed.");
}
