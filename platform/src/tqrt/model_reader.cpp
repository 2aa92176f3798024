/*
 * A tqmodel buffer is read into a Tqmodel: an 8-byte magic, an 8-byte little-endian header length,
 * the JSON header, then an area of blobs addressed by offset. read_tqmodel parses the header, and
 * read_entries turns each network into a NetworkEntry whose tensors, stages and program kind are
 * checked. Only after every entry passes are the ONNX entries planned in one OnnxCompiler and each
 * program built. Built-in kinds check the declared stage shapes against the shapes they compute,
 * while ONNX entries keep a view of their graph bytes inside the caller's buffer. The constants
 * below bound the counts of networks, tensors and stages and the length of names.
 */
#include "model_reader.h"

#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "builtin_programs.h"
#include "header_json.h"
#include "onnx_compiler.h"

namespace tqrt {

namespace {

constexpr char kMagic[8] = {'T', 'Q', 'M', 'O', 'D', 'E', 'L', '1'};
// 16 bytes: the magic followed by the header length.
constexpr size_t kPrefixSize = sizeof kMagic + sizeof(uint64_t);
constexpr size_t kMaxNetworks = 64;
constexpr size_t kMaxTensors = 64;
constexpr size_t kMaxStages = 256;
constexpr size_t kMaxNameLength = 255;

// The bytes after the header; ONNX blob offsets count from its start.
struct BlobArea {
    const uint8_t* data;
    uint64_t size;
};

// A network as its header entry declares it; programs are built once every entry has been read, so that a
// bad entry is refused before any graph is compiled and graphs are compiled once for all their users.
struct NetworkEntry {
    NetworkDecl decl;
    std::string kind;   // program kind
    OnnxSource onnx;    // kind "onnx"
    float a = 0, b = 0;  // kind "affine"
};

std::string in_quotes(const std::string& text) { return "\"" + text + "\""; }

std::string checked_name(const Json& value, const std::string& what) {
    const std::string& name = read_string(value, what.c_str());
    // The length is counted in bytes, so a 255-byte UTF-8 name may hold fewer characters; empty
    // names are refused.
    if (name.empty() || name.size() > kMaxNameLength)
        throw FormatError(what + ": names have 1 to " + std::to_string(kMaxNameLength) + " bytes");
    return name;
}

TensorDecl read_tensor(const Json& item, const std::string& what, size_t index) {
    TensorDecl t;
    // The name is read under a label that uses the index, because the name is not yet known. The
    // remaining fields are read under the quoted name.
    t.name = read_within(what + " " + std::to_string(index), [&] { return checked_name(member(item, "name"), "name"); });
    return read_within(what + " " + in_quotes(t.name), [&] {
        const std::string& type = read_string(member(item, "dtype"), "dtype");
        if (!parse_type_name(type, t.dtype)) throw FormatError("unknown dtype " + type);
        const double scale = read_number(member(item, "scale"), "scale");
        // Float types need exactly 1. Other types need a positive scale that stays finite as a
        // float: 1e300 is finite as a double but becomes infinite as a float, and NaN fails the >
        // 0 test.
        if (is_float_type(t.dtype) ? scale != 1.0 : !(scale > 0 && std::isfinite(static_cast<float>(scale))))
            throw FormatError("scale must be 1 for float types and positive otherwise");
        t.scale = static_cast<float>(scale);
        return t;
    });
}

std::vector<TensorDecl> read_tensors(const Json& list, const std::string& what) {
    const auto& items = read_array(list, what.c_str());
    // Each list holds 1 to 64 tensors with names unique within that list. Inputs and outputs are
    // separate lists, so an input and an output may share a name.
    if (items.empty() || items.size() > kMaxTensors)
        throw FormatError(what + ": expected 1 to " + std::to_string(kMaxTensors) + " tensors");
    std::vector<TensorDecl> tensors;
    std::set<std::string> seen;
    for (size_t i = 0; i < items.size(); ++i) {
        tensors.push_back(read_tensor(items[i], what, i));
        if (!seen.insert(tensors.back().name).second)
            throw FormatError(what + ": duplicate name " + in_quotes(tensors.back().name));
    }
    return tensors;
}

// One shape per tensor; `kind` ("input", "output") with the tensor's name tells which shape a refusal is about.
std::vector<Dims> read_shapes(const Json& list, const std::vector<TensorDecl>& tensors, const std::string& what,
                              const std::string& kind) {
    const auto& items = read_array(list, what.c_str());
    if (items.size() != tensors.size())
        throw FormatError(what + ": expected " + std::to_string(tensors.size()) + " shapes");
    std::vector<Dims> shapes;
    for (size_t i = 0; i < items.size(); ++i) {
        shapes.push_back(read_within(kind + " " + in_quotes(tensors[i].name), [&] {
            const auto& dims = read_array(items[i], what.c_str());
            // A shape with no dimensions is a scalar. Each dimension must be 1 to INT32_MAX, so a
            // shape with a zero dimension cannot be declared.
            if (dims.size() > TQ_MAX_DIMS) throw FormatError(what + ": more than 8 dimensions");
            Dims shape;
            for (const auto& d : dims) shape.push_back(static_cast<int>(read_int(d, "dimension", 1, INT32_MAX)));
            uint64_t bytes = 0;
            // The size is computed at the tensor's declared type, so every accepted stage shape
            // has a byte size that fits one device allocation.
            if (!tensor_bytes(tensors[i].dtype, shape, bytes))
                throw FormatError(what + ": " + dims_text(shape) + " exceeds one device allocation");
            return shape;
        }));
    }
    return shapes;
}

StageDecl read_stage(const Json& stage, const NetworkDecl& net) {
    // Input shapes are read before output shapes, each list holding one shape per declared tensor
    // in declaration order.
    return {read_shapes(member(stage, "input_shapes"), net.inputs, "input_shapes", "input"),
            read_shapes(member(stage, "output_shapes"), net.outputs, "output_shapes", "output")};
}

std::string stage_label(size_t s) { return "stage " + std::to_string(s); }

// Every stage gives a tensor the same number of dimensions (dynamic shapes vary only in their values).
void check_dim_counts(const NetworkDecl& net) {
    // Only dimension counts must agree across stages, so [1, 3] and [4, 3] may both be given for
    // one input. front() is valid because read_network refuses an empty stage list before calling
    // this.
    const StageDecl& first = net.stages.front();
    const auto check = [](const std::vector<Dims>& dims, const std::vector<Dims>& first_dims,
                          const std::vector<TensorDecl>& tensors, const char* kind, size_t s) {
        for (size_t t = 0; t < dims.size(); ++t)
            if (dims[t].size() != first_dims[t].size())
                throw FormatError(stage_label(s) + ": " + kind + " " + in_quotes(tensors[t].name) +
                                  ": stages give a tensor different numbers of dimensions");
    };
    for (size_t s = 0; s < net.stages.size(); ++s) {
        check(net.stages[s].input_dims, first.input_dims, net.inputs, "input", s);
        check(net.stages[s].output_dims, first.output_dims, net.outputs, "output", s);
    }
}

// Built-in programs compute their output shapes from the inputs; the declared stages must agree.
void check_builtin_shapes(const NetworkDecl& net, const std::string& kind) {
    const size_t n_in = net.inputs.size(), n_out = net.outputs.size();
    // identity, sample_sum and affine map input o to output o, while add combines every input into
    // its single output.
    const bool per_input = kind != "add";
    if (per_input ? n_out != n_in : n_out != 1)
        throw FormatError(kind + " program: " + (per_input ? "one output per input" : "exactly one output") +
                          " expected");
    for (size_t s = 0; s < net.stages.size(); ++s) {
        const StageDecl& stage = net.stages[s];
        read_within(stage_label(s), [&] {
            for (size_t o = 0; o < n_out; ++o) {
                Dims expected = stage.input_dims[per_input ? o : 0];
                // sample_sum keeps the batch dimension and reduces the rest to 1. An input of [4,
                // 10] needs an output of [4, 1], and a scalar input is refused.
                if (kind == "sample_sum") {
                    if (expected.empty()) throw FormatError("sample_sum program: inputs need a batch dimension");
                    expected = {expected[0], 1};
                }
                // add also needs every input to share input 0's shape, which is then the output's
                // shape.
                if (kind == "add")
                    for (const auto& in : stage.input_dims)
                        if (in != expected) throw FormatError("add program: inputs of one shape expected");
                if (stage.output_dims[o] != expected)
                    throw FormatError("output " + in_quotes(net.outputs[o].name) + ": " + kind + " program: output shape " +
                                      dims_text(stage.output_dims[o]) + " for input " +
                                      dims_text(stage.input_dims[per_input ? o : 0]) + ", expected " +
                                      dims_text(expected));
            }
        });
    }
}

// Without the key, the graph's names are the declared tensor names. With the key, the list must
// hold one checked name per declared tensor, in the same order.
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

void read_program(const Json& program, const BlobArea& blobs, NetworkEntry& entry) {
    const NetworkDecl& net = entry.decl;
    entry.kind = read_string(member(program, "kind"), "program kind");
    if (entry.kind == "onnx") {
        const Json& blob = member(program, "blob");
        // The offset may be 0 and the size must be at least 1. The test subtracts only once offset
        // <= blobs.size is known, so it cannot wrap: with 100 blob bytes, offset 90 and size 20
        // fail because 20 > 10.
        const auto offset = static_cast<uint64_t>(read_int(member(blob, "offset"), "blob offset", 0, INT64_MAX));
        const auto size = static_cast<uint64_t>(read_int(member(blob, "size"), "blob size", 1, INT64_MAX));
        if (offset > blobs.size || size > blobs.size - offset)
            throw FormatError("ONNX blob lies outside the file");
        // The graph is a view into the caller's buffer and is valid only while that buffer lives.
        // read_tqmodel compiles from it before returning.
        entry.onnx.graph = std::string_view(reinterpret_cast<const char*>(blobs.data + offset), size);
        entry.onnx.names = {graph_names(program, "input_names", net.inputs),
                            graph_names(program, "output_names", net.outputs)};
        return;
    }
    if (entry.kind == "identity" || entry.kind == "sample_sum" || entry.kind == "add" || entry.kind == "affine") {
        // The built-in shape rules are checked against the stages here, which is why read_network
        // reads the stages before the program.
        check_builtin_shapes(net, entry.kind);
        if (entry.kind == "affine") {
            // a and b are read as doubles and narrowed to float.
            entry.a = static_cast<float>(read_number(member(program, "a"), "affine a"));
            entry.b = static_cast<float>(read_number(member(program, "b"), "affine b"));
        }
        return;
    }
    // Any other kind, a misspelling included, refuses the whole model.
    throw FormatError("unknown program kind " + in_quotes(entry.kind));
}

NetworkEntry read_network(const Json& item, const BlobArea& blobs) {
    NetworkEntry entry;
    NetworkDecl& net = entry.decl;
    // The name is read before the network's label is built, since the label needs it.
    net.name = checked_name(member(item, "name"), "network name");
    return read_within("network " + in_quotes(net.name), [&] {
        // The fields are read in this order, so an entry with several faults reports the first:
        // dynamic, inputs, outputs, stages, dimension counts, then program.
        net.dynamic = read_bool(member(item, "dynamic"), "dynamic");
        net.inputs = read_tensors(member(item, "inputs"), "inputs");
        net.outputs = read_tensors(member(item, "outputs"), "outputs");
        const auto& stages = read_array(member(item, "stages"), "stages");
        if (stages.empty() || stages.size() > kMaxStages)
            throw FormatError("expected 1 to " + std::to_string(kMaxStages) + " stages");
        for (size_t s = 0; s < stages.size(); ++s)
            net.stages.push_back(read_within(stage_label(s), [&] { return read_stage(stages[s], net); }));
        check_dim_counts(net);
        read_program(member(item, "program"), blobs, entry);
        // entry is captured by reference and moved out as the lambda's result.
        return std::move(entry);
    });
}

std::unique_ptr<Program> build_program(const NetworkEntry& entry, OnnxCompiler& compiler) {
    if (entry.kind == "onnx") {
        try {
            return compiler.program(entry.decl, entry.onnx);
        } catch (const std::runtime_error& e) {
            // Compiler failures are rethrown as FormatError with the same message.
            throw FormatError(e.what());
        }
    }
    if (entry.kind == "identity") return make_identity_program();
    if (entry.kind == "sample_sum") return make_sample_sum_program();
    if (entry.kind == "add") return make_add_program();
    // The remaining kind is affine, since read_program accepted only these five kinds.
    return make_affine_program(entry.a, entry.b);
}

std::vector<NetworkEntry> read_entries(const Json& header, const BlobArea& blobs) {
    const auto& items = read_array(member(header, "networks"), "networks");
    // A model holds 1 to 64 networks. A duplicate name is detected only after the second entry has
    // been read in full, so errors inside that entry are reported first.
    if (items.empty()) throw FormatError("no network in the model");
    if (items.size() > kMaxNetworks)
        throw FormatError(std::to_string(items.size()) + " networks, at most " + std::to_string(kMaxNetworks) +
                          " allowed");
    std::vector<NetworkEntry> entries;
    std::set<std::string> names;
    for (const auto& item : items) {
        entries.push_back(read_network(item, blobs));
        if (!names.insert(entries.back().decl.name).second)
            throw FormatError("network " + in_quotes(entries.back().decl.name) + " appears twice");
    }
    return entries;
}

}  // namespace

Tqmodel read_tqmodel(const uint8_t* data, size_t size) {
    // size is checked against the 16-byte prefix before the length is read, which also keeps size
    // - kPrefixSize below from wrapping.
    if (!data || size < kPrefixSize || std::memcmp(data, kMagic, sizeof kMagic) != 0)
        throw FormatError("not a tqmodel (bad magic)");
    uint64_t header_size = 0;
    // The length is little-endian, with byte i shifted by 8*i. Length bytes 10 01 00 00 00 00 00
    // 00 give 0x110, which is 272.
    for (size_t i = 0; i < 8; ++i) header_size |= static_cast<uint64_t>(data[sizeof kMagic + i]) << (8 * i);
    // Comparing with the remaining size, instead of adding the length to an offset, avoids
    // overflow for huge lengths. Everything after the header is the blob area, which may be empty.
    if (header_size > size - kPrefixSize) throw FormatError("header length exceeds the data");
    const BlobArea blobs{data + kPrefixSize + header_size, size - kPrefixSize - header_size};

    const Json header =
        parse_header_json(std::string_view(reinterpret_cast<const char*>(data + kPrefixSize), header_size));
    std::vector<NetworkEntry> entries = read_entries(header, blobs);
    OnnxCompiler compiler;
    // Every ONNX entry is planned with the compiler before any program is built.
    for (const auto& entry : entries)
        if (entry.kind == "onnx") compiler.plan(entry.decl, entry.onnx);
    Tqmodel model;
    for (auto& entry : entries) {
        // A failing build is reported under the network's name, and networks already built are
        // discarded along with `model`.
        auto program = read_within("network " + in_quotes(entry.decl.name),
                                   [&] { return build_program(entry, compiler); });
        // entry.decl is moved into the Network, so entries are not read after this loop.
        model.networks.push_back(std::make_shared<const Network>(std::move(entry.decl), std::move(program)));
    }
    // The compiler's compiled models and streams are stored in the model along with the networks.
    model.compiled_models = compiler.compiled();
    model.compiled_streams = compiler.streams();
    return model;
}

}  // namespace tqrt
