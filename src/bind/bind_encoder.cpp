/*
 * Exposes the encoder to Python with constructors for both an int device and a Handle device, each
 * in five-, six- and seven-argument forms. Construction goes through construct_without_gil, and
 * reconnect and release drop the interpreter lock. Picture encoding comes in two shapes: a
 * two-argument form that returns the encoder's own result, and a three-argument form that fills a
 * list the caller supplies.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bind/construct_without_gil.h"
#include "bind/delete_without_gil.h"
#include "bind/registration.h"
#include "cvwrapper/encoder.h"
#include "internal/gil_release.h"

namespace kova::bind {

namespace {

// The three-argument pic_encode forms hand the bytes back in the caller's list, replacing its items.
template <typename Image>
int pic_encode_into_list(Encoder& encoder, const std::string& ext, Image& image, py::list out) {
    std::vector<unsigned char> data;
    int count = encoder.pic_encode(ext, image, data);
    // Building a py::list from a bytes object gives one int per byte, each from 0 to 255. For
    // example, three encoded bytes leave the caller's list holding three ints.
    py::list values(py::bytes(reinterpret_cast<const char*>(data.data()), data.size()));
    // Assigning over a slice as long as the list replaces its items in place, so the caller's own
    // list object sees the result. A failed assignment raises the pending Python error.
    if (PyList_SetSlice(out.ptr(), 0, PyList_GET_SIZE(out.ptr()), values.ptr()) != 0) throw py::error_already_set();
    return count;
}

// Opening a network output may wait for its deadline: other Python threads run meanwhile.
template <typename Device>
Encoder* open_encoder(const std::string& path, Device device, const std::string& enc_fmt, const std::string& pix_fmt,
                      const std::string& params, int capacity, int policy) {
    return construct_without_gil<Encoder>(path, device, enc_fmt, pix_fmt, params, capacity, policy);
}

// Adds three constructor forms for one device type. The five-argument form fills capacity 5 and
// policy 0, the six-argument form fills policy 0, and the seven-argument form takes both.
template <typename Device>
void def_constructors(py::class_<Encoder, std::unique_ptr<Encoder, DeleteWithoutGil<Encoder>>>& cls) {
    using S = const std::string&;
    cls.def(py::init([](S path, Device device, S enc_fmt, S pix_fmt, S params) {
           return open_encoder<Device>(path, device, enc_fmt, pix_fmt, params, 5, 0);
       }))
        .def(py::init([](S path, Device device, S enc_fmt, S pix_fmt, S params, int capacity) {
            return open_encoder<Device>(path, device, enc_fmt, pix_fmt, params, capacity, 0);
        }))
        .def(py::init(&open_encoder<Device>));
}

}  // namespace

void register_encoder_class(py::module_& m) {
    using Str = std::string;
    py::class_<Encoder, std::unique_ptr<Encoder, DeleteWithoutGil<Encoder>>> cls(m, "Encoder");
    cls.def(py::init<>());
    // The int forms are registered before the Handle forms, so pybind11 tries them first when
    // resolving overloads.
    def_constructors<int>(cls);
    def_constructors<Handle&>(cls);
    cls.def("is_opened", &Encoder::is_opened)
        .def("pic_encode", &pic_encode_into_list<TQImage>)
        .def("pic_encode", &pic_encode_into_list<tq_image>)
        .def("pic_encode", py::overload_cast<Str, TQImage&>(&Encoder::pic_encode))
        .def("pic_encode", py::overload_cast<Str, tq_image&>(&Encoder::pic_encode))
        .def("video_write", py::overload_cast<TQImage&>(&Encoder::video_write))
        .def("video_write", py::overload_cast<tq_image&>(&Encoder::video_write))
        // Closing a network output may wait for its deadline: other Python threads run meanwhile.
        .def("reconnect", &Encoder::reconnect, py::call_guard<detail::GilRelease>())
        .def("release", &Encoder::release, py::call_guard<detail::GilRelease>());
}

}  // namespace kova::bind
