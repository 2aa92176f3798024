// TQImage forwards every member to its implementation.
#include "cvwrapper/tqimage.h"

#include <spdlog/spdlog.h>

#include "image/descriptor.h"
#include "image/tqimage_cc.h"

namespace kova {

// Every constructor delegates here first, and moves never swap or release _impl, so each member
// below may dereference it, even on a moved-from object.
TQImage::TQImage() : _impl(std::make_unique<TQImage_CC>()) {}

// adopt copies the descriptor and marks the caller's struct not created; need_to_free stays false,
// so this object will destroy the descriptor but never free its memory.
TQImage::TQImage(tq_image& img) : TQImage() { _impl->adopt(img); }

TQImage::TQImage(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype)
    : TQImage(handle, h, w, format, dtype, nullptr) {}

// Once the delegated constructor has finished, an exception from create or allocate still runs the
// destructor, which releases whatever of the descriptor was already made.
TQImage::TQImage(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                 int* strides)
    : TQImage() {
    _impl->create(handle, h, w, format, dtype, strides);
    // allocate gives the image one block of its own and sets need_to_free, so destroy later frees
    // it.
    _impl->allocate();
}

// Starts from an empty implementation so the assignment below has a valid object to release before
// taking over.
TQImage::TQImage(TQImage&& other) : TQImage() { *this = std::move(other); }

TQImage& TQImage::operator=(TQImage&& other) {
    // Without this check destroy would release the very descriptor and block about to be copied
    // from the same object.
    if (this == &other) return *this;
    TQImage_CC& mine = *_impl;
    TQImage_CC& theirs = *other._impl;
    // Own resources go first; the fields overwritten next would otherwise leak them.
    mine.destroy();
    mine.img = theirs.img;
    // The other object keeps its implementation but no longer counts its descriptor as created, so
    // its destructor will not destroy what now belongs here.
    mark_not_created(theirs.img);
    mine.handle_holder = theirs.handle_holder;
    mine.need_to_free = theirs.need_to_free;
    // Only one side may free the block; clearing the flag leaves the other's destroy with nothing
    // to free.
    theirs.need_to_free = false;
    mine.mat_buffer = std::move(theirs.mat_buffer);
    theirs.mat_buffer.reset();
    mine.ipc_flag = theirs.ipc_flag;
    theirs.ipc_flag = false;
    mine.pts = theirs.pts;
    mine.dts = theirs.dts;
    return *this;
}

TQImage& TQImage::operator=(tq_image&& other) {
    spdlog::trace("TQImage::operator=(tq_image &&other)");
    // The current image is released first because adopt overwrites the descriptor without
    // releasing it.
    _impl->destroy();
    _impl->adopt(other);
    // After adopt the caller's struct is value-initialized as well, leaving the descriptor held
    // only by this object.
    other = tq_image{};
    return *this;
}

TQImage::~TQImage() = default;

void TQImage::create(Handle& handle, int h, int w, tq_image_format_ext format, tq_image_data_format_ext dtype,
                     int* strides) {
    _impl->create(handle, h, w, format, dtype, strides);
}
void TQImage::allocate() { _impl->allocate(); }
void TQImage::reset(int w, int h) { _impl->reset(w, h); }
void TQImage::destroy() { _impl->destroy(); }
void TQImage::detach() { _impl->detach(); }

tq_image& TQImage::data() { return _impl->img; }
tq_image TQImage::data() const { return _impl->img; }
int TQImage::width() const { return _impl->img.width; }
int TQImage::height() const { return _impl->img.height; }
tq_image_format_ext TQImage::format() const { return _impl->img.image_format; }
tq_image_data_format_ext TQImage::dtype() const { return _impl->img.data_type; }
bool TQImage::need_to_free() const { return _impl->need_to_free; }
// Returns 1 for a created descriptor and 0 otherwise.
int TQImage::empty_check() const { return is_created() ? 1 : 0; }
bool TQImage::is_created() const { return descriptor_created(_impl->img); }
int TQImage::get_plane_num() const { return tq_image_get_plane_num(_impl->img); }
// Always two values, pts first, then dts.
std::vector<double> TQImage::get_pts_dts() const { return {_impl->pts, _impl->dts}; }
void TQImage::set_pts_dts(double pts, double dts) {
    _impl->pts = pts;
    _impl->dts = dts;
}
void TQImage::set_ipc_flag(bool flag) { _impl->ipc_flag = flag; }

// Stores a shared reference to the matrix, so it stays alive at least until destroy drops
// mat_buffer. The logs show counts around the assignment: with ost_img at use_count 1 and
// mat_buffer empty before, both report 2 after; the lambda reports 0 for an empty pointer or a
// matrix without a counted buffer.
void TQImage::cache_ost_mat(std::shared_ptr<cv::Mat>& ost_img) {
    auto refcount = [](const std::shared_ptr<cv::Mat>& m) { return m && m->u ? m->u->refcount : 0; };
    spdlog::debug("TQImage_CC::cache_mat() before =, ost_img.use_count(): {}", ost_img.use_count());
    spdlog::debug("TQImage_CC::cache_mat() before =, ost_img->u->refcount: {}", refcount(ost_img));
    spdlog::debug("TQImage_CC::cache_mat() before =, mat_buffer.use_count(): {}", _impl->mat_buffer.use_count());
    _impl->mat_buffer = ost_img;
    spdlog::debug("TQImage_CC::cache_mat() after  =, ost_img.use_count(): {}", ost_img.use_count());
    spdlog::debug("TQImage_CC::cache_mat() after  =, ost_img->u->refcount: {}", refcount(ost_img));
    spdlog::debug("TQImage_CC::cache_mat() after  =, mat_buffer.use_count(): {}", _impl->mat_buffer.use_count());
    spdlog::debug("TQImage_CC::cache_mat() after  =, mat_buffer->u->refcount: {}", refcount(_impl->mat_buffer));
}

int TQImage::get_device_id() const { return _impl->get_device_id(); }
Handle TQImage::get_handle() { return _impl->get_handle(); }

int TQImage::check_align() const { return _impl->check_align(); }
int TQImage::align() { return _impl->align(); }
int TQImage::unalign() { return _impl->unalign(); }
int TQImage::check_contiguous_memory() const { return _impl->check_contiguous_memory(); }
pybind11::array TQImage::asnumpy() const { return _impl->asnumpy(); }
pybind11::array_t<unsigned char> TQImage::asmat() { return _impl->asmat(); }

}  // namespace kova
