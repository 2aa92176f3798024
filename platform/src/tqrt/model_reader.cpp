#include "model_reader.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "builtin_programs.h"
#include "header_json.h"
#include "onnx_program.h"

namespace tqrt {

namespace {

constexpr char kMagic[8] = {'T', 'Q', 'M', 'O', 'D', 'E', 'L', '1'};
constexpr size_t kPrefixSize = sizeof kMagic + sizeof(uint64_t);
constexpr size_t kMaxTensors = 64;
constexpr size_t kMaxStages = 256;
constexpr size_t kMaxNameLength = 255;

struct BlobArea {
    const uint8_t* data;
    uint64_t size;
};

std::string checked_name(const Json& value, const std::string& what) {
    const std::string& name = read_string(value, what.c_str());
    if (name.empty() || name.size() > kMaxNameLength)
        throw FormatError(what + ": names have 1 to " + std::to_string(kMaxNameLength) + " bytes");
    return name;
}

std::vector<TensorDecl> read_tensors(const Json& list, const std::string& what) {
    const auto& items = read_array(list, what.c_str());
    if (items.empty() || items.size() > kMaxTensors)
        throw FormatError(what + ": expected 1 to " + std::to_string(kMaxTensors) + " tensors");
    std::vector<TensorDecl> tensors;
    std::set<std::string> seen;
    for (const auto& item : items) {
        TensorDecl t;
        t.name = checked_name(member(item, "name"), what + " name");
        if (!seen.insert(t.name).second) throw FormatError(what + ": duplicate name \"" + t.name + "\"");
        const std::string& type = read_string(member(item, "dtype"), "dtype");
        if (!parse_type_name(type, t.dtype)) throw FormatError(what + " \"" + t.name + "\": unknown dtype " + type);
        const double scale = read_number(member(item, "scale"), "scale");
        if (is_float_type(t.dtype) ? scale != 1.0 : !(scale > 0 && std::isfinite(static_cast<float>(scale))))
            throw FormatError(what + " \"" + t.name + "\": scale must be 1 for float types and positive otherwise");
        t.scale = static_cast<float>(scale);
        tensors.push_back(std::move(t));
    }
    return tensors;
}

std::vector<Dims> read_shapes(const Json& list, const std::vector<TensorDecl>& tensors, const std::string& what) {
    const auto& items = read_array(list, what.c_str());
    if (items.size() != tensors.size())
        throw FormatError(what + ": expected " + std::to_string(tensors.size()) + " shapes");
    std::vector<Dims> shapes;
    for (size_t i = 0; i < items.size(); ++i) {
        const auto& dims = read_array(items[i], what.c_str());
        if (dims.size() > TQ_MAX_DIMS) throw FormatError(what + ": more than 8 dimensions");
        Dims shape;
        for (const auto& d : dims) shape.push_back(static_cast<int>(read_int(d, "dimension", 1, INT32_MAX)));
        uint64_t bytes = 0;
        if (!tensor_bytes(tensors[i].dtype, shape, bytes))
            throw FormatError(what + ": " + dims_text(shape) + " exceeds one device allocation");
        shapes.push_back(std::move(shape));
    }
    return shapes;
}

bool same_dim_counts(const std::vector<Dims>& a, const std::vector<Dims>& b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].size() != b[i].size()) return false;
    return true;
}

// Every stage gives a tensor the same number of dimensions (dynamic shapes vary only in their values).
void check_dim_counts(const NetworkDecl& net) {
    const StageDecl& first = net.stages.front();
    for (const auto& stage : net.stages)
        if (!same_dim_counts(stage.input_dims, first.input_dims) ||
            !same_dim_counts(stage.output_dims, first.output_dims))
            throw FormatError("stages give a tensor different numbers of dimensions");
}

// Built-in programs compute their output shapes from the inputs; the declared stages must agree.
void check_builtin_shapes(const NetworkDecl& net, const std::string& kind) {
    const size_t n_in = net.inputs.size(), n_out = net.outputs.size();
    const bool per_input = kind != "add";
    if (per_input ? n_out != n_in : n_out != 1)
        throw FormatError(kind + " program: " + (per_input ? "one output per input" : "exactly one output") +
                          " expected");
    for (const auto& stage : net.stages) {
        for (size_t o = 0; o < n_out; ++o) {
            Dims expected = stage.input_dims[per_input ? o : 0];
            if (kind == "sample_sum") {
                if (expected.empty()) throw FormatError("sample_sum program: inputs need a batch dimension");
                expected = {expected[0], 1};
            }
            if (kind == "add")
                for (const auto& in : stage.input_dims)
                    if (in != expected) throw FormatError("add program: inputs of one shape expected");
            if (stage.output_dims[o] != expected)
                throw FormatError(kind + " program: output shape " + dims_text(stage.output_dims[o]) + " for input " +
                                  dims_text(stage.input_dims[per_input ? o : 0]) + ", expected " +
                                  dims_text(expected));
        }
    }
}

std::vector<std::string> graph_names(const Json& program, const char* key, const std::vector<TensorDecl>& tensors) {
    std::vector<std::string> names;
    const Json* list = find_member(program, key);
    if (!list) {
        for (const auto& t : tensors) names.push_back(t.name);
        return names;
    }
    for (const auto& item : read_array(*list, key)) names.push_back(checked_name(item, key));
    if (names.size() != tensors.size())
        throw FormatError(std::string(key) + ": expected " + std::to_string(tensors.size()) + " names");
    return names;
}

std::unique_ptr<Program> read_program(const Json& program, const NetworkDecl& net, const BlobArea& blobs) {
    const std::string& kind = read_string(member(program, "kind"), "program kind");
    if (kind == "onnx") {
        const Json& blob = member(program, "blob");
        const auto offset = static_cast<uint64_t>(read_int(member(blob, "offset"), "blob offset", 0, INT64_MAX));
        const auto size = static_cast<uint64_t>(read_int(member(blob, "size"), "blob size", 1, INT64_MAX));
        if (offset > blobs.size || size > blobs.size - offset)
            throw FormatError("ONNX blob lies outside the file");
        const std::string onnx(reinterpret_cast<const char*>(blobs.data + offset), size);
        const GraphNames names{graph_names(program, "input_names", net.inputs),
                               graph_names(program, "output_names", net.outputs)};
        try {
            return make_onnx_program(onnx, names, net);
        } catch (const std::runtime_error& e) {
            throw FormatError(e.what());
        }
    }
    if (kind == "identity" || kind == "sample_sum" || kind == "add" || kind == "affine") {
        check_builtin_shapes(net, kind);
        if (kind == "identity") return make_identity_program();
        if (kind == "sample_sum") return make_sample_sum_program();
        if (kind == "add") return make_add_program();
        return make_affine_program(static_cast<float>(read_number(member(program, "a"), "affine a")),
                                   static_cast<float>(read_number(member(program, "b"), "affine b")));
    }
    throw FormatError("unknown program kind \"" + kind + "\"");
}

std::shared_ptr<const Network> read_network(const Json& item, const BlobArea& blobs) {
    NetworkDecl net;
    net.name = checked_name(member(item, "name"), "network name");
    try {
        net.dynamic = read_bool(member(item, "dynamic"), "dynamic");
        net.inputs = read_tensors(member(item, "inputs"), "inputs");
        net.outputs = read_tensors(member(item, "outputs"), "outputs");
        const auto& stages = read_array(member(item, "stages"), "stages");
        if (stages.empty() || stages.size() > kMaxStages)
            throw FormatError("expected 1 to " + std::to_string(kMaxStages) + " stages");
        for (const auto& stage : stages)
            net.stages.push_back({read_shapes(member(stage, "input_shapes"), net.inputs, "input_shapes"),
                                  read_shapes(member(stage, "output_shapes"), net.outputs, "output_shapes")});
        check_dim_counts(net);
        auto program = read_program(member(item, "program"), net, blobs);
        return std::make_shared<const Network>(std::move(net), std::move(program));
    } catch (const FormatError& e) {
        throw FormatError("network \"" + net.name + "\": " + e.what());
    }
}

}  // namespace

std::vector<std::shared_ptr<const Network>> read_tqmodel(const uint8_t* data, size_t size) {
    if (!data || size < kPrefixSize || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        throw FormatError("not a tqmodel (bad magic)");
    uint64_t header_size = 0;
    for (size_t i = 0; i < 8; ++i) header_size |= static_cast<uint64_t>(data[sizeof kMagic + i]) << (8 * i);
    if (header_size > size - kPrefixSize) throw FormatError("header length exceeds the data");
    const BlobArea blobs{data + kPrefixSize + header_size, size - kPrefixSize - header_size};

    const Json header =
        parse_header_json(std::string_view(reinterpret_cast<const char*>(data + kPrefixSize), header_size));
    const auto& items = read_array(member(header, "networks"), "networks");
    if (items.empty()) throw FormatError("no network in the model");
    std::vector<std::shared_ptr<const Network>> networks;
    std::set<std::string> names;
    for (const auto& item : items) {
        networks.push_back(read_network(item, blobs));
        if (!names.insert(networks.back()->decl().name).second)
            throw FormatError("network \"" + networks.back()->decl().name + "\" appears twice");
    }
    return networks;
}

}  // namespace tqrt
