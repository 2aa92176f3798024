#include "picture_losses.h"

#include <algorithm>
#include <limits>

namespace tqcodec {

namespace {

// Far more than a decoder holds at once (references, reordering, frame threads, queues): older
// keys and losses no longer decide about any picture still to come out.
constexpr size_t kRemembered = 64;
// A picture missing for this many later packets will not come out any more.
constexpr size_t kMostMissing = 512;
constexpr int64_t kUnknownPts = std::numeric_limits<int64_t>::min();  // AV_NOPTS_VALUE

template <typename T, typename Number>
void insert_in_order(std::deque<T>& into, const T& item, Number number) {
    auto at = std::find_if(into.rbegin(), into.rend(), [&](const T& other) { return number(other) <= number(item); });
    if (at != into.rend() && number(*at) == number(item)) return;
    into.insert(at.base(), item);
    if (into.size() > kRemembered) into.pop_front();
}

}  // namespace

int PictureLosses::sent(int64_t number, bool key, int64_t pts, bool expected) {
    if (key) remember_key(number, pts);
    if (!expected) return 0;
    missing_.insert(number);
    if (missing_.size() <= kMostMissing) return 0;
    missing_.erase(missing_.begin());
    return 1;
}

int PictureLosses::lost(int64_t number) {
    insert_in_order(losses_, number, [](int64_t n) { return n; });
    return static_cast<int>(missing_.erase(number));
}

bool PictureLosses::whole(int64_t number, int64_t pts, bool key, int* lost_now) {
    const int was_missing = static_cast<int>(missing_.erase(number));
    *lost_now = 0;
    if (damaged(number, pts)) {
        *lost_now = was_missing;
        return false;
    }
    if (key) {
        remember_key(number, pts);
        // A key picture comes out after every picture decoded before it: those still missing are lost.
        const auto end = missing_.lower_bound(number);
        *lost_now = static_cast<int>(std::distance(missing_.begin(), end));
        missing_.erase(missing_.begin(), end);
    }
    return true;
}

int PictureLosses::drained() {
    const int count = static_cast<int>(missing_.size());
    missing_.clear();
    return count;
}

bool PictureLosses::damaged(int64_t number, int64_t pts) const {
    // The last loss at or before this picture; earlier ones were healed by a key before it or are
    // covered by this one.
    auto loss = std::find_if(losses_.rbegin(), losses_.rend(), [number](int64_t n) { return n <= number; });
    if (loss == losses_.rend()) return false;
    return std::none_of(keys_.begin(), keys_.end(), [&](const Key& key) {
        const bool shown_after_key = pts == kUnknownPts || key.pts == kUnknownPts || pts >= key.pts;
        return key.number > *loss && key.number <= number && shown_after_key;
    });
}

void PictureLosses::remember_key(int64_t number, int64_t pts) {
    insert_in_order(keys_, Key{number, pts}, [](const Key& key) { return key.number; });
}

}  // namespace tqcodec
