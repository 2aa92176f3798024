extern "C" {
#include <libavutil/frame.h>
}

#include "cvwrapper/decoder.h"

namespace kova {

// An allocation failure becomes std::bad_alloc, so a constructed Frame always holds a frame.
Frame::Frame() : frame_(av_frame_alloc()) {
    if (frame_ == nullptr) throw std::bad_alloc();
}

Frame::~Frame() { av_frame_free(&frame_); }

int Frame::get_height() const { return frame_->height; }

int Frame::get_width() const { return frame_->width; }

}  // namespace kova
