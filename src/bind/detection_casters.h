#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "kova/detection.h"
#include "zodezud/track_conversions.h"

// Python forms of the detection and track records: the tuples
// (x1, y1, x2, y2, class_id, score) and (x1, y1, x2, y2, class_id, score, track_id).
namespace pybind11::detail {

template <>
struct type_caster<kova::DeteObjRect> {
    PYBIND11_TYPE_CASTER(kova::DeteObjRect, const_name("tuple[int, int, int, int, int, float]"));

    // From a detection tuple: width = x2 - x1, height = y2 - y1.
    bool load(handle src, bool convert) {
        make_caster<kova::DetectionTuple> tuple;
        if (!tuple.load(src, convert)) return false;
        value = kova::detail::to_record(cast_op<kova::DetectionTuple>(tuple));
        return true;
    }

    // Edges plus 0.5, truncated toward zero.
    static handle cast(const kova::DeteObjRect& rect, return_value_policy policy, handle parent) {
        return make_caster<kova::DetectionTuple>::cast(kova::to_detection_tuple(rect), policy, parent);
    }
};

template <>
struct type_caster<kova::TrackObjRect> {
    PYBIND11_TYPE_CASTER(kova::TrackObjRect, const_name("tuple[int, int, int, int, int, float, int]"));

    bool load(handle, bool) { return false; }

    // Truncated left and top; right and bottom as sums of the truncated edge and size.
    static handle cast(const kova::TrackObjRect& rect, return_value_policy policy, handle parent) {
        return make_caster<kova::TrackTuple>::cast(kova::detail::to_tuple(rect), policy, parent);
    }
};

}  // namespace pybind11::detail
