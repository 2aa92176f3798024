#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>

namespace tqcodec {

// Which decoded pictures are whole after the decoder lost one (no device memory for it), and how
// many pictures went in and will not come out whole. Pictures are numbered in decode order, one
// per packet. A lost picture damages every later picture (in decode order) up to the next key
// picture, which refers to nothing before it; a leading picture, decoded after its key picture
// but shown before it, may still refer to pictures before the key and stays damaged.
// Not thread-safe: the decoding thread owns it.
class PictureLosses {
public:
    // Packet `number` went in (numbers rise by one per packet); `expected` is false for a picture
    // the decoder skips on purpose (key pictures only), which is never counted as lost. A pts of
    // INT64_MIN (AV_NOPTS_VALUE) is unknown. 1 when an old picture that never came out is given
    // up for lost to keep the bookkeeping bounded, else 0.
    int sent(int64_t number, bool key, int64_t pts, bool expected);
    // Picture `number` could not be allocated; 1 when that newly counts it as lost, else 0.
    int lost(int64_t number);
    // Picture `number` came out; *lost_now tells how many pictures that counts as lost (it
    // itself when damaged; every earlier one still missing when it is a whole key picture).
    bool whole(int64_t number, int64_t pts, bool key, int* lost_now);
    // The decoder drained: every picture still missing is lost; how many.
    int drained();

private:
    struct Key {
        int64_t number;
        int64_t pts;
    };
    bool damaged(int64_t number, int64_t pts) const;
    void remember_key(int64_t number, int64_t pts);

    std::deque<Key> keys_;         // ascending numbers
    std::deque<int64_t> losses_;   // ascending numbers
    std::set<int64_t> missing_;    // went in, neither out nor counted lost yet
};

}  // namespace tqcodec
