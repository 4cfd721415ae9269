// KrmxModel.to_svg / KrmxSample.to_svg and the notebooks' _repr_svg_(). The value is copied out under
// its shared access (a model's copy shares the term trees), and the drawing and the writing of
// a file run without the interpreter lock.
#include "ririr/model_picture.hpp"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "rida/picture/picture.hpp"

namespace ririr {

const char kModelToSvgDoc[] =
    "to_svg($self, /, path=None, *, max_cells=512)\n--\n\n"
    "Return a picture of the model as SVG text: its coefficient matrix as a heat map\n"
    "(blue below zero, red above, darker with magnitude; linear terms on the diagonal),\n"
    "the grid's blocks marked, a legend and a caption. Models over more than max_cells\n"
    "variables are gathered into at most max_cells x max_cells cells, each showing the\n"
    "largest coefficient it covers. With `path`, write the picture there and return None.";
const char kSampleToSvgDoc[] =
    "to_svg($self, /, path=None, *, max_cells=512)\n--\n\n"
    "Return a picture of the sample as SVG text: its grid as a board of cells coloured by\n"
    "value (a sample without a grid as a near-square strip), a key and a caption. With\n"
    "`path`, write the picture there and return None.";
const char kReprSvgDoc[] =
    "_repr_svg_($self)\n--\n\n"
    "The picture of `to_svg()`, for notebooks.";

namespace {

struct SvgArgs {
    Ref path;   // bytes from PyUnicode_FSConverter, or empty
    Ref given;  // the path as the caller gave it, for the OSError (as open() names it)
    std::uint64_t max_cells = rida::picture::kDefaultMaxCells;
};

// A max_cells below 0 or beyond 64 bits: the range ValueError the drawing gives for any other
// value out of range, and an OverflowError as well, which such values raised before.
std::atomic<PyObject*> g_range_error{nullptr};

PyObject* range_error_type() {
    return shared_once(g_range_error, []() -> PyObject* {
        Ref bases(PyTuple_Pack(2, PyExc_ValueError, PyExc_OverflowError));
        if (!bases) return nullptr;
        return PyErr_NewException("ririr.vm.MaxCellsRangeError", bases.get(), nullptr);
    });
}

// max_cells as an int: any value out of range (negative or beyond 64 bits included) raises the
// range ValueError.
bool max_cells_arg(PyObject* obj, std::uint64_t& out) {
    if (!PyIndex_Check(obj)) return to_u64(obj, out);  // its TypeError
    Ref index(PyNumber_Index(obj));
    if (!index) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    if (overflow != 0 || v < 0) {
        Ref type(range_error_type());
        if (!type) return false;
        PyErr_Format(type.get(), "max_cells must be between %llu and %llu, got %S",
                     static_cast<unsigned long long>(rida::picture::kMinMaxCells),
                     static_cast<unsigned long long>(rida::picture::kMaxMaxCells), index.get());
        return false;
    }
    out = static_cast<std::uint64_t>(v);
    return true;
}

bool svg_args(PyObject* args, PyObject* kwargs, SvgArgs& out) {
    static const char* const names[] = {"path", "max_cells", nullptr};
    PyObject *path = Py_None, *max_cells = nullptr;
    if (!parse_args(args, kwargs, "|O$O:to_svg", names, &path, &max_cells)) return false;
    if (max_cells != nullptr && !max_cells_arg(max_cells, out.max_cells)) return false;
    if (path != Py_None) {
        PyObject* converted = nullptr;
        if (PyUnicode_FSConverter(path, &converted) == 0) return false;
        out.path = Ref(converted);
        Py_INCREF(path);
        out.given = Ref(path);
    }
    return true;
}

// The drawn picture as str, or written to the path (None); ValueError for a bad max_cells,
// OSError naming the path when it cannot be written.
PyObject* deliver(rida::Expected<std::string, std::string> svg, const SvgArgs& a) {
    if (!svg) return raise(PyExc_ValueError, svg.error());
    if (!a.path) return new_str(*svg);
    int error = 0;
    {
        AllowThreads unlocked;
        std::FILE* f = std::fopen(PyBytes_AS_STRING(a.path.get()), "wb");
        if (f == nullptr) {
            error = errno;
        } else {
            const bool written = std::fwrite(svg->data(), 1, svg->size(), f) == svg->size();
            if (!written) error = errno ? errno : EIO;
            if (std::fclose(f) != 0 && error == 0) error = errno ? errno : EIO;
        }
    }
    if (error != 0) {
        errno = error;
        return PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, a.given.get());
    }
    Py_RETURN_NONE;
}

template <class Value, class Draw>
PyObject* picture(const SvgArgs& a, AccessFlag* flag, const Value* value, const char* who, Draw draw) {
    std::optional<Value> copy;
    {
        SharedAccess guard(*flag, who);
        if (!guard.ok()) return nullptr;
        copy.emplace(*value);
    }
    rida::Expected<std::string, std::string> svg{std::string()};
    {
        AllowThreads unlocked;
        svg = draw(*copy, a.max_cells);
    }
    return deliver(std::move(svg), a);
}

PyObject* model_picture(PyObject* self, const SvgArgs& a) {
    return picture(a, py_model_access(self), py_model_value(self), "KrmxModel",
                   [](const rida::KrmxModel& m, std::uint64_t n) { return rida::picture::model_svg(m, n); });
}

PyObject* sample_picture(PyObject* self, const SvgArgs& a) {
    return picture(a, py_sample_access(self), py_sample_value(self), "KrmxSample",
                   [](const rida::KrmxSample& s, std::uint64_t n) { return rida::picture::sample_svg(s, n); });
}

}  // namespace

PyObject* model_to_svg(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        SvgArgs a;
        if (!svg_args(args, kwargs, a)) return nullptr;
        return model_picture(self, a);
    });
}

PyObject* model_repr_svg(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return model_picture(self, SvgArgs{}); });
}

PyObject* sample_to_svg(PyObject* self, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        SvgArgs a;
        if (!svg_args(args, kwargs, a)) return nullptr;
        return sample_picture(self, a);
    });
}

PyObject* sample_repr_svg(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* { return sample_picture(self, SvgArgs{}); });
}

namespace {

const PyMethodDef kModelRows[] = {
    {"to_svg", as_cfunction(model_to_svg), METH_VARARGS | METH_KEYWORDS, kModelToSvgDoc},
    {"_repr_svg_", model_repr_svg, METH_NOARGS, kReprSvgDoc},
};
const PyMethodDef kSampleRows[] = {
    {"to_svg", as_cfunction(sample_to_svg), METH_VARARGS | METH_KEYWORDS, kSampleToSvgDoc},
    {"_repr_svg_", sample_repr_svg, METH_NOARGS, kReprSvgDoc},
};

}  // namespace

MethodRows model_picture_methods() { return kModelRows; }
MethodRows sample_picture_methods() { return kSampleRows; }

}  // namespace ririr
