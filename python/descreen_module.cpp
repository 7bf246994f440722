// The Python module `descreen`: the library's restorations and analysis on
// 2-D uint8 numpy arrays of any stride, each giving a new array, with the
// GIL released while the work runs and failures raised with the programs'
// messages.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "descreen/descreen.h"

namespace py = pybind11;

namespace {

// The picture an array holds, as a view on its bytes where its rows are
// runs of bytes, else as a packed copy.
struct Picture {
    descreen::ImageView view;
    std::vector<unsigned char> copy;
};

Picture pictureOf(const py::array &a)
{
    if (a.ndim() != 2)
        throw py::value_error("expected a 2-D array (rows, columns), not one of " + std::to_string(a.ndim()) +
                              " dimensions");
    if (!a.dtype().is(py::dtype::of<uint8_t>()))
        throw py::type_error("expected an array of uint8, not " + std::string(py::str(a.dtype())));
    if (a.shape(0) <= 0 || a.shape(1) <= 0)
        throw py::value_error("the array is empty");
    if (a.shape(0) > INT32_MAX || a.shape(1) > INT32_MAX)
        throw py::value_error("the array is too large");
    Picture p;
    int height = static_cast<int>(a.shape(0)), width = static_cast<int>(a.shape(1));
    const unsigned char *base = static_cast<const unsigned char *>(a.data());
    py::ssize_t rowStep = a.strides(0), columnStep = a.strides(1);
    bool rowsAreRuns = columnStep == 1 && (height == 1 || rowStep >= width || -rowStep >= width);
    if (rowsAreRuns) {
        p.view = {width, height, height == 1 ? width : rowStep, base};
        return p;
    }
    p.copy.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.copy[static_cast<size_t>(y) * width + x] = base[y * rowStep + x * columnStep];
    p.view = {width, height, width, p.copy.data()};
    return p;
}

void raise(const descreen::Result &r)
{
    switch (r.status) {
    case descreen::Status::ok:
        return;
    case descreen::Status::invalid_argument:
    case descreen::Status::unsupported_size:
        throw py::value_error(r.message);
    case descreen::Status::out_of_memory:
        PyErr_SetString(PyExc_MemoryError, r.message.c_str());
        throw py::error_already_set();
    default:
        throw std::runtime_error(r.message);
    }
}

int threadsOf(const std::optional<int> &threads)
{
    return threads ? *threads : descreen::DEFAULT_THREADS;
}

// Runs a restoration of the array into a new one of its shape, without
// the GIL.
template <typename Options, typename Restore>
py::array_t<uint8_t> restored(const py::array &a, const Options &options, Restore restore)
{
    Picture in = pictureOf(a);
    py::array_t<uint8_t> out({in.view.height, in.view.width});
    descreen::MutableImageView result{in.view.width, in.view.height, in.view.width, out.mutable_data()};
    descreen::Result r;
    {
        py::gil_scoped_release released;
        r = restore(in.view, result, options);
    }
    raise(r);
    return out;
}

py::array_t<uint8_t> dehalftone(const py::array &a, const std::string &kind, const std::string &method,
                                std::optional<int> threads, const std::string &models)
{
    descreen::DehalftoneOptions o{kind, method, threadsOf(threads), models};
    return restored(a, o, [](auto &&...args) { return descreen::dehalftone(args...); });
}

py::array_t<uint8_t> descreenFilter(const py::array &a, int threshold, int gain, int kind, std::optional<int> threads)
{
    descreen::DescreenOptions o{threshold, gain, kind, threadsOf(threads)};
    return restored(a, o, [](auto &&...args) { return descreen::descreen(args...); });
}

py::array_t<uint8_t> eddescreen(const py::array &a, std::optional<int> threads)
{
    descreen::EddescreenOptions o{threadsOf(threads)};
    return restored(a, o, [](auto &&...args) { return descreen::eddescreen(args...); });
}

py::dict analyse(const py::array &a)
{
    Picture in = pictureOf(a);
    descreen::Analysis found;
    descreen::Result r;
    {
        py::gil_scoped_release released;
        r = descreen::analyse(in.view, &found);
    }
    raise(r);
    py::dict d;
    d["kind"] = found.kind;
    d["period"] = found.has_period ? py::object(py::make_tuple(found.period_rows, found.period_columns)) : py::none();
    d["angle"] = found.has_period ? py::object(py::float_(found.angle)) : py::none();
    d["phase"] = found.has_phase ? py::object(py::make_tuple(found.phase_rows, found.phase_columns)) : py::none();
    return d;
}

}  // namespace

PYBIND11_MODULE(descreen, m)
{
    m.doc() =
        "Inverse halftoning: a binary halftone (a 2-D uint8 array whose pixels are zero or not) back to a\n"
        "continuous-tone 8-bit picture, with the bytes the descreen, eddescreen and dehalftone programs give.\n"
        "Every function takes an array of any strides, returns a new C-ordered uint8 array of the same shape,\n"
        "releases the GIL while it works, and raises ValueError (bad arguments or sizes), MemoryError or\n"
        "RuntimeError (a missing model) with the program's message.";
    m.attr("__version__") = descreen::version();
    m.def("dehalftone", &dehalftone, py::arg("a"), py::arg("kind") = "auto",
          py::arg("method") = "learned", py::arg("threads") = py::none(), py::arg("models") = "",
          "Restores a halftone as the dehalftone program does. kind: 'auto' (found from the picture),\n"
          "'error-diffusion', 'dispersed' or 'clustered'. method: 'learned' (the trained models) or\n"
          "'classic' (the fixed filters). threads: 1 to 256, None (or 0) for the program's default. models: a folder\n"
          "of model files ('' for DEHALFTONE_MODELS, else the installed ones).");
    m.def("descreen", &descreenFilter, py::arg("a"), py::arg("threshold") = 1, py::arg("gain") = 6,
          py::arg("kind") = 1, py::arg("threads") = py::none(),
          "Restores a halftone with descreen's filter chain: kind 1 error diffusion, 2 dispersed dither,\n"
          "3 clustered dither; threshold and gain as the program's arguments (whole numbers >= 0).\n"
          "The samples are taken as they are, as the program takes a PGM's.");
    m.def("eddescreen", &eddescreen, py::arg("a"), py::arg("threads") = py::none(),
          "Restores an error-diffused halftone with eddescreen's gradient-adaptive filter (4 to 32761\n"
          "columns, 4 to 32767 rows).");
    m.def("analyse", &analyse, py::arg("a"),
          "What dehalftone finds in a halftone (from its first 1024 rows): 'kind' ('error-diffusion',\n"
          "'dispersed', 'clustered', 'ordered screen', 'screen off the pixel grid', 'white-noise dither' or\n"
          "'text or line art'),\n"
          "'period' (rows, columns) of a screen (for one off the grid, its lattice's shortest lag), 'angle' in\n"
          "degrees from the rows (0 on the grid), 'phase' (rows, columns) where an 8x8 screen of the models lies;\n"
          "None where there is none.");
}
