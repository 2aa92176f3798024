/*
 * Exposes fixed-size image arrays of 2 to 256 slots, one Python class per size. Reading an item
 * returns the slot descriptor itself, tied to the array's lifetime. Assigning an item copies
 * pixels: into the existing slot when need_free is set, or otherwise after all N slots are rebuilt
 * on the source's device in one contiguous block. Copy failures log or print, then raise
 * ValueError.
 */
#include <cstdio>
#include <stdexcept>
#include <string>

#include <spdlog/spdlog.h>
#include <tq/tqcv.h>

#include "bind/registration.h"
#include "image/descriptor.h"
#include "image/image_slots.h"
#include "cvwrapper/image_types.h"
#include "cvwrapper/tqimage_array.h"

namespace kova::bind {

// Item access and item assignment of the Python image-array classes.
template <std::size_t N>
struct ImageArraySlots {
    using Array = TQImageArray<N>;

    // The index is unsigned, so a negative Python index fails argument conversion instead of
    // wrapping around. An index of N or more raises IndexError.
    static tq_image& get(Array& array, std::size_t index) {
        if (index >= N) throw py::index_error();
        return array[index];
    }

    // None is refused like a reference that cannot be bound (RuntimeError), before the index is looked at.
    static void set(Array& array, std::size_t index, py::object value) {
        if (value.is_none()) throw std::runtime_error("");
        if (!py::isinstance<tq_image>(value)) throw py::type_error("__setitem__(): expected a tq_image");
        // The reference points into the Python object's storage and stays valid while value is
        // held.
        const tq_image& image = value.cast<const tq_image&>();
        if (index >= N) throw py::index_error();
        if (array.need_free)
            copy_into_owned(array, index, image);
        else
            copy_into_new_block(array, index, image);
    }

private:
    static void print_descriptor(const char* side, const tq_image& img) {
        std::printf("%s(w=%d,h=%d, format=%s, dtype=%s\n", side, img.width, img.height,
                    tq_image_format_desc(img.image_format), tq_image_dtype_desc(img.data_type));
    }

    static void copy_into_owned(Array& array, std::size_t index, const tq_image& image) {
        // The source is checked against slot 0 rather than the target slot. The message then
        // prints the source and the target slot.
        if (!same_geometry(image, array[0])) {
            std::printf("ERROR:__setitem__:  requires src image's format is same as dst\n");
            print_descriptor("src", image);
            print_descriptor("dst", array[index]);
            std::fflush(stdout);
            throw py::value_error();
        }
        // The copy runs on slot 0's handle. attr is value-initialized, so all its fields are zero.
        tq_handle_t raw = tq_image_get_handle(&array[0]);
        tqcv_copy_request attr{};
        if (int ret = tqcv_image_copy_to(raw, attr, image, array[index])) {
            SPDLOG_ERROR("tqcv_image_copy_to err={}", ret);
            throw py::value_error();
        }
    }

    // Replaces whatever the array held by N new slots in one new block, then copies.
    static void copy_into_new_block(Array& array, std::size_t index, const tq_image& image) {
        // The handle and strides are read from a local copy of the source.
        tq_image src = image;
        tq_handle_t raw = tq_image_get_handle(&src);
        if (!raw) {
            SPDLOG_ERROR("src image handle=nullptr");
            throw py::value_error();
        }
        // The array's own slots are released below, so one of them cannot be the source.
        for (const tq_image& slot : array)
            if (descriptor_created(slot) && slot.image_private == src.image_private) throw py::value_error();
        auto strides = descriptor_strides(src);
        // The old slots and any block are released. The source's device then becomes the array's
        // device before the new slots are created on it.
        array.destroy();
        array.hold_device(raw);
        if (int ret = create_slots(raw, src.height, src.width, src.image_format, src.data_type, strides.data(),
                                   array.data(), N)) {
            SPDLOG_ERROR("tq_image_create err={}", ret);
            throw py::value_error();
        }
        // All N slots get memory in a single allocation. If that fails, the descriptors just
        // created are released before the error is raised.
        if (int ret = tq_image_alloc_contiguous_mem(static_cast<int>(N), array.data(), 2)) {
            SPDLOG_ERROR("tq_image_alloc_contiguous_mem err={}", ret);
            release_slots(array.data(), N);
            throw py::value_error();
        }
        // owns_block_ is set before the copy, so the destroy() call on a copy failure sees the
        // block as owned.
        array.owns_block_ = true;
        tqcv_copy_request attr{};
        if (int ret = tqcv_image_copy_to(raw, attr, src, array[index])) {
            SPDLOG_ERROR("tqcv_image_copy_to err={}", ret);
            array.destroy();
            throw py::value_error();
        }
        // need_free is set only after a successful copy, so later assignments copy straight into
        // the existing slots.
        array.need_free = true;
    }
};

namespace {

template <std::size_t N>
void declareTQImageArray(py::module_& m) {
    using Array = TQImageArray<N>;
    // For example, N=16 gives the class name TQImageArray16D.
    const std::string name = "TQImageArray" + std::to_string(N) + "D";
    py::class_<Array>(m, name.c_str())
        .def(py::init<>())
        .def(py::init<Handle&, int, int, tq_image_format_ext, tq_image_data_format_ext>())
        .def("__len__", [](const Array&) { return N; })
        // The slot itself, not a copy; it keeps the array alive.
        .def("__getitem__", &ImageArraySlots<N>::get, py::return_value_policy::reference_internal)
        .def("__setitem__", &ImageArraySlots<N>::set)
        .def("check_need_free", &Array::check_need_free)
        .def("set_need_free", &Array::set_need_free)
        .def("create",
             [](Array& self, Handle& handle, int h, int w, tq_image_format_ext format,
                tq_image_data_format_ext dtype) { self.create(handle, h, w, format, dtype); })
        .def("copy_from", &Array::copy_from)
        // The attached slot uses the image's memory, so the array keeps the image alive.
        .def("attach_from", &Array::attach_from, py::keep_alive<1, 3>())
        .def("get_device_id", &Array::get_device_id);
}

}  // namespace

void register_image_arrays(py::module_& m) {
    declareTQImageArray<2>(m);
    declareTQImageArray<3>(m);
    declareTQImageArray<4>(m);
    declareTQImageArray<8>(m);
    declareTQImageArray<16>(m);
    declareTQImageArray<32>(m);
    declareTQImageArray<64>(m);
    declareTQImageArray<128>(m);
    declareTQImageArray<256>(m);
}

}  // namespace kova::bind
