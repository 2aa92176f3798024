/*
 * Exposes the raw-stream decoder, held through DeleteWithoutGil like the pipeline classes. read_
 * records descriptor_created(image) before the decode and passes that flag with the image to
 * own_new_descriptor afterwards. The other read methods are bound directly.
 */
#include "bind/delete_without_gil.h"
#include "bind/descriptor_owner.h"
#include "bind/registration.h"
#include "cvwrapper/raw_stream_decoder.h"

namespace kova::bind {

void register_raw_stream_decoder(py::module_& m) {
    // Its destructor joins the hardware decoder's thread.
    py::class_<Decoder_RawStream, std::unique_ptr<Decoder_RawStream, DeleteWithoutGil<Decoder_RawStream>>>(
        m, "Decoder_RawStream")
        .def(py::init<int, std::string>())
        .def("read_",
             [](Decoder_RawStream& decoder, py::bytes data, tq_image& image, bool continue_frame) {
                 // Captured before the call so that own_new_descriptor can compare the image's
                 // state before and after the decode.
                 const bool was_created = descriptor_created(image);
                 const int ret = decoder.read_(data, image, continue_frame);
                 own_new_descriptor(image, was_created);
                 return ret;
             })
        .def("read", py::overload_cast<py::bytes, TQImage&, bool>(&Decoder_RawStream::read))
        .def("read_single_frame",
             py::overload_cast<py::bytes, TQImage&, bool, bool>(&Decoder_RawStream::read_single_frame))
        .def("release", &Decoder_RawStream::release);
}

}  // namespace kova::bind
