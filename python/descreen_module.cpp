// The Python module `descreen`: the library's restorations and analysis on
// uint8 numpy arrays of any stride (2-D; a colour scan H x W x 3 or 4),
// each giving a new array, with the GIL released while the work runs and
// failures raised with the programs' messages.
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
    // Points either into the numpy array's own memory or into copy below. In the first case the
    // array must outlive the Picture. In the second, a move keeps the pointer good because a
    // vector's buffer moves with it, while a plain copy of the struct would still point at the
    // source's buffer.
    descreen::ImageView view;
    // Stays empty when view reads the array directly.
    std::vector<unsigned char> copy;
};

// Needs the GIL, since it reads the array's Python attributes and may throw Python exceptions, so
// callers finish it before they release the lock. The parameter is a plain py::array, so pybind11
// refuses a list instead of converting it.
Picture pictureOf(const py::array &a)
{
    if (a.ndim() != 2)
        throw py::value_error("expected a 2-D array (rows, columns), not one of " + std::to_string(a.ndim()) +
                              " dimensions");
    // Tests that the dtype is the same object as numpy's uint8, not merely one that could be
    // converted: a bool array is refused too.
    if (!a.dtype().is(py::dtype::of<uint8_t>()))
        throw py::type_error("expected an array of uint8, not " + std::string(py::str(a.dtype())));
    if (a.shape(0) <= 0 || a.shape(1) <= 0)
        throw py::value_error("the array is empty");
    // Shapes are wider than int, so this bound must come before the casts below.
    if (a.shape(0) > INT32_MAX || a.shape(1) > INT32_MAX)
        throw py::value_error("the array is too large");
    Picture p;
    int height = static_cast<int>(a.shape(0)), width = static_cast<int>(a.shape(1));
    const unsigned char *base = static_cast<const unsigned char *>(a.data());
    py::ssize_t rowStep = a.strides(0), columnStep = a.strides(1);
    // A row must be contiguous bytes, and neighbouring rows must not overlap in either direction.
    // With width 100, a[::-1] has a row step of -100 and is used in place; a[:, ::2] has a column
    // step of 2, and a row broadcast down the page has a row step of 0, so both are copied.
    bool rowsAreRuns = columnStep == 1 && (height == 1 || rowStep >= width || -rowStep >= width);
    if (rowsAreRuns) {
        // With a single row the array's row stride is never stepped over and may be any number, so
        // the width stands in for it.
        p.view = {width, height, height == 1 ? width : rowStep, base};
        return p;
    }
    p.copy.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
    // The strides are signed and wider than int, so the offsets may run backwards from base, which
    // is the address of element (0, 0) even in a flipped array.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.copy[static_cast<size_t>(y) * width + x] = base[y * rowStep + x * columnStep];
    // Set only after the resize, which would otherwise move the buffer from under the pointer.
    p.view = {width, height, width, p.copy.data()};
    return p;
}

// Returns quietly on ok, so callers pass it each Result without testing first. It must run with
// the GIL held. A status not listed here becomes RuntimeError, which is how pybind11 translates
// std::runtime_error.
void raise(const descreen::Result &r)
{
    switch (r.status) {
    case descreen::Status::ok:
        return;
    case descreen::Status::invalid_argument:
    case descreen::Status::unsupported_size:
        throw py::value_error(r.message);
    case descreen::Status::out_of_memory:
        // The Python error is set by hand so that MemoryError carries the library's message;
        // error_already_set then picks up the pending error and takes it through the C++ frames to
        // pybind11.
        PyErr_SetString(PyExc_MemoryError, r.message.c_str());
        throw py::error_already_set();
    default:
        throw std::runtime_error(r.message);
    }
}

// Only None is replaced by the default. A number, 0 included, goes on as given, with no range
// check here.
int threadsOf(const std::optional<int> &threads)
{
    return threads ? *threads : descreen::DEFAULT_THREADS;
}

// Runs a restoration of the array into a new one of its shape, without
// the GIL.
template <typename Options, typename Restore>
py::array_t<uint8_t> restored(const py::array &a, const Options &options, Restore restore)
{
    // The input view and the output array are both made before the lock is released, as both steps
    // touch Python objects.
    Picture in = pictureOf(a);
    py::array_t<uint8_t> out({in.view.height, in.view.width});
    // The new array is packed in C order, so its row stride is its width.
    descreen::MutableImageView result{in.view.width, in.view.height, in.view.width, out.mutable_data()};
    descreen::Result r;
    {
        // The inner block ends before raise, so the lock is held again when an exception is built.
        // It is also taken back if restore throws.
        py::gil_scoped_release released;
        r = restore(in.view, result, options);
    }
    raise(r);
    return out;
}

// The options are filled by position, so the order here must follow the fields of
// DehalftoneOptions.
py::array_t<uint8_t> dehalftone(const py::array &a, const std::string &kind, const std::string &method,
                                std::optional<int> threads, const std::string &models)
{
    descreen::DehalftoneOptions o{kind, method, threadsOf(threads), models};
    // The namespace must be spelled out: a plain dehalftone here would name this wrapper, not the
    // library's function.
    return restored(a, o, [](auto &&...args) { return descreen::dehalftone(args...); });
}

// Python sees this as descreen. Its kind is a number, unlike the string that dehalftone takes.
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

// A colour picture's array (rows, columns, 3 or 4 channels) as a view on
// its bytes where its pixels are packed runs, else as a packed copy.
struct ColourPicture {
    // Borrows from the array or from copy under the same lifetime rules as Picture's view.
    descreen::ColourImageView view;
    std::vector<unsigned char> copy;
};

// Expects three dimensions, which restoreScan has checked before it calls.
ColourPicture colourPictureOf(const py::array &a)
{
    int channels = static_cast<int>(a.shape(2));
    if (channels != 3 && channels != 4)
        throw py::value_error("expected 3 or 4 channels (red, green, blue and alpha), not " +
                              std::to_string(channels));
    if (!a.dtype().is(py::dtype::of<uint8_t>()))
        throw py::type_error("expected an array of uint8, not " + std::string(py::str(a.dtype())));
    if (a.shape(0) <= 0 || a.shape(1) <= 0)
        throw py::value_error("the array is empty");
    // The width is held to a quarter of the int range so that a row of 4 channels still fits an
    // int: 536870911 x 4 is 2147483644.
    if (a.shape(0) > INT32_MAX || a.shape(1) > INT32_MAX / 4)
        throw py::value_error("the array is too large");
    ColourPicture p;
    int height = static_cast<int>(a.shape(0)), width = static_cast<int>(a.shape(1));
    const unsigned char *base = static_cast<const unsigned char *>(a.data());
    py::ssize_t rowStep = a.strides(0), columnStep = a.strides(1), channelStep = a.strides(2);
    py::ssize_t rowLength = static_cast<py::ssize_t>(width) * channels;
    // The channels must be adjacent and the pixels must follow each other without a gap. a[:, :,
    // :3] of a four-channel array has a column step of 4 for 3 channels, and a[:, :, ::-1] a
    // channel step of -1, so both are copied.
    if (channelStep == 1 && columnStep == channels && (height == 1 || rowStep >= rowLength || -rowStep >= rowLength)) {
        p.view = {width, height, channels, height == 1 ? rowLength : rowStep, base};
        return p;
    }
    p.copy.resize(static_cast<size_t>(rowLength) * static_cast<size_t>(height));
    // Packs by pixel, then channel: at width 10 with 3 channels, channel 1 of row 2, column 4
    // lands at (2 * 10 + 4) * 3 + 1 = 73.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c)
                p.copy[(static_cast<size_t>(y) * width + x) * channels + c] =
                    base[y * rowStep + x * columnStep + c * channelStep];
    p.view = {width, height, channels, rowLength, p.copy.data()};
    return p;
}

// Each channel's screens as a list of (period, angle) pairs.
py::list screensOf(const descreen::ScanFindings &found)
{
    // A channel without screens still gets its own empty list, so positions in the outer list
    // match the channels.
    py::list channels;
    for (const auto &screens : found.channels) {
        py::list each;
        for (const descreen::ScanScreen &s : screens)
            each.append(py::make_tuple(s.period, s.angle));
        channels.append(each);
    }
    return channels;
}

// Three dimensions mean colour; any other count goes to pictureOf, which accepts two and words the
// error for the rest. The return type is a plain object because the result is either an array or a
// tuple.
py::object restoreScan(const py::array &a, bool linear, std::optional<int> threads, bool returnScreens)
{
    descreen::ScanOptions o;
    o.linear = linear;
    o.threads = threadsOf(threads);
    descreen::ScanFindings found;
    descreen::Result r;
    // Declared outside the branches because the array must outlive them; each branch replaces it
    // with one of the right shape.
    py::array_t<uint8_t> out;
    if (a.ndim() == 3) {
        ColourPicture in = colourPictureOf(a);
        const descreen::ColourImageView &v = in.view;
        out = py::array_t<uint8_t>({v.height, v.width, v.channels});
        descreen::MutableColourImageView result{v.width, v.height, v.channels,
                                                static_cast<std::ptrdiff_t>(v.width) * v.channels,
                                                out.mutable_data()};
        // Declared last in the branch, so it is destroyed first: the GIL is back before the other
        // locals go and before raise runs.
        py::gil_scoped_release released;
        r = descreen::restoreColourScan(v, result, o, &found);
    } else {
        Picture in = pictureOf(a);
        out = py::array_t<uint8_t>({in.view.height, in.view.width});
        descreen::MutableImageView result{in.view.width, in.view.height, in.view.width, out.mutable_data()};
        py::gil_scoped_release released;
        r = descreen::restoreScan(in.view, result, o, &found);
    }
    raise(r);
    // The findings are collected on every call but turned into Python objects only on request.
    if (!returnScreens)
        return out;
    return py::make_tuple(out, screensOf(found));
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
    // Period and angle depend on the same flag, phase on its own. The py::object casts give both
    // arms of each conditional one type, as a tuple or float and None share none.
    d["period"] = found.has_period ? py::object(py::make_tuple(found.period_rows, found.period_columns)) : py::none();
    d["angle"] = found.has_period ? py::object(py::float_(found.angle)) : py::none();
    d["phase"] = found.has_phase ? py::object(py::make_tuple(found.phase_rows, found.phase_columns)) : py::none();
    return d;
}

}  // namespace

// The name here must equal the extension module's import name, because Python looks for an init
// function built from it.
PYBIND11_MODULE(descreen, m)
{
    m.doc() =
        "Inverse halftoning: a binary halftone (a 2-D uint8 array whose pixels are zero or not) back to a\n"
        "continuous-tone 8-bit picture, with the bytes the descreen, eddescreen and dehalftone programs give.\n"
        "Every function takes an array of any strides, returns a new C-ordered uint8 array of the same shape,\n"
        "releases the GIL while it works, and raises ValueError (bad arguments or sizes), MemoryError or\n"
        "RuntimeError (a missing model) with the program's message.";
    m.attr("__version__") = descreen::version();
    // The py::arg names go by position and must keep the order of the C++ parameters. None reaches
    // threads as an empty optional through the converters in pybind11/stl.h.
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
    m.def("restore_scan", &restoreScan, py::arg("a"), py::arg("linear") = false, py::arg("threads") = py::none(),
          py::arg("return_screens") = false,
          "Restores a scan of a printed picture as the dehalftone program does one with more than two levels:\n"
          "a grey scan (rows, columns) or a colour one (rows, columns, 3 or 4: red, green, blue and alpha, which\n"
          "is copied). The print's screens are found and taken out, channel by channel; a picture with none\n"
          "comes back unchanged. linear: the levels are sRGB-encoded light, filtered in linear light. threads:\n"
          "as dehalftone's. return_screens: also return, per channel, a list of (period in pixels, angle in\n"
          "degrees counter-clockwise from the rows) of the screens taken out.");
    m.def("analyse", &analyse, py::arg("a"),
          "What dehalftone finds in a halftone (from its first 1024 rows): 'kind' ('error-diffusion',\n"
          "'dispersed', 'clustered', 'ordered screen', 'screen off the pixel grid', 'white-noise dither' or\n"
          "'text or line art'),\n"
          "'period' (rows, columns) of a screen (for one off the grid, its lattice's shortest lag), 'angle' in\n"
          "degrees from the rows (0 on the grid), 'phase' (rows, columns) where an 8x8 screen of the models lies;\n"
          "None where there is none.");
}
