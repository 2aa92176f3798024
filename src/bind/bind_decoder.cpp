/*
 * Exposes the frame class, the decoder status enum and the decoder to Python. Decoder objects are
 * constructed through construct_without_gil and held with a DeleteWithoutGil deleter. The two read
 * overloads, release and reconnect run under a GilRelease call guard. The read_ form goes through
 * a local helper that notes whether the target descriptor already existed, so a descriptor first
 * created by the read can be handed on afterwards.
 */
#include <pybind11/stl.h>

#include "bind/construct_without_gil.h"
#include "bind/delete_without_gil.h"
#include "bind/descriptor_owner.h"
#include "bind/enum_helpers.h"
#include "bind/registration.h"
#include "cvwrapper/decoder.h"
#include "cvwrapper/decoder_status.h"
#include "internal/gil_release.h"

namespace kova::bind {

namespace {

// Samples the created state before the read, because the read itself may create the descriptor. It
// then runs read_ without the interpreter lock and passes that earlier state to
// own_new_descriptor.
int read_into_descriptor(Decoder& decoder, Handle& handle, tq_image& image) {
    const bool was_created = descriptor_created(image);
    int ret = 0;
    {
        detail::GilRelease release;
        ret = decoder.read_(handle, image);
    }
    own_new_descriptor(image, was_created);
    return ret;
}

}  // namespace

void register_decoder_classes(py::module_& m) {
    py::class_<Frame>(m, "Frame")
        .def(py::init<>())
        .def("get_height", &Frame::get_height)
        .def("get_width", &Frame::get_width);

    register_enum<DecoderStatus>(m, "DecoderStatus",
                                 {{"NONE", NONE}, {"OPENED", OPENED}, {"CLOSED", CLOSED}, {"STATUS_MAX", STATUS_MAX}});

    using Release = py::call_guard<detail::GilRelease>;
    py::class_<Decoder, std::unique_ptr<Decoder, DeleteWithoutGil<Decoder>>>(m, "Decoder")
        // Opening a stream may wait for its peer: other Python threads run meanwhile.
        .def(py::init([](const std::string& path) { return construct_without_gil<Decoder>(path, true, 0); }))
        .def(py::init([](const std::string& path, bool compressed) {
            // Without a tpu_id the decoder opens on device 0. The one-argument form also passes
            // compressed as true.
            return construct_without_gil<Decoder>(path, compressed, 0);
        }))
        .def(py::init([](const std::string& path, bool compressed, int tpu_id) {
            return construct_without_gil<Decoder>(path, compressed, tpu_id);
        }))
        .def("is_opened", &Decoder::is_opened)
        .def("get_frame_shape", &Decoder::get_frame_shape)
        .def("read", py::overload_cast<Handle&>(&Decoder::read), Release())
        .def("read", py::overload_cast<Handle&, TQImage&>(&Decoder::read), Release())
        .def("read_", &read_into_descriptor)
        .def("get_fps", &Decoder::get_fps)
        .def("get_pts_dts", &Decoder::get_pts_dts)
        .def("enable_dump", &Decoder::enable_dump)
        .def("disable_dump", &Decoder::disable_dump)
        .def("dump", &Decoder::dump)
        .def("is_eof", &Decoder::is_eof)
        .def("release", &Decoder::release, Release())
        .def("reconnect", &Decoder::reconnect, Release());
}

}  // namespace kova::bind
