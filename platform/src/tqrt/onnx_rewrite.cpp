/*
 * Rewrites the protobuf bytes of an ONNX model into forms an importer handles. A small wire-format
 * reader (Fields) and writer (put_*) walk the model, its graph and its nodes without a schema. The
 * graph pass first collects constant int64 tensors by name. It then copies every field unchanged
 * except two node kinds. Gemm nodes are expanded into Transpose, MatMul, Mul and Add nodes, with
 * scalar initializers appended at the graph's end. Split nodes whose sizes input is such a
 * constant take those sizes as an attribute instead. Any malformed encoding, or no change at all,
 * returns the input model as given.
 */
#include "onnx_rewrite.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

namespace tqrt {

namespace {

// Field numbers of the ONNX messages that are read or written here.
enum : uint32_t {
    kModelGraph = 7,
    kGraphNode = 1,
    kGraphInitializer = 5,
    kNodeInput = 1,
    kNodeOutput = 2,
    kNodeOpType = 4,
    kNodeAttribute = 5,
    kAttrName = 1,
    kAttrFloat = 2,
    kAttrInt = 3,
    kAttrTensor = 5,
    kAttrInts = 8,
    kAttrType = 20,
    kTensorDims = 1,
    kTensorDataType = 2,
    kTensorFloatData = 4,
    kTensorInt64Data = 7,
    kTensorName = 8,
    kTensorRawData = 9,
};
// Protobuf wire types: the low three bits of each field key.
enum : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };
// AttributeProto type code for a list of ints, written with "perm" and "split".
constexpr int kAttrTypeInts = 7;
// TensorProto data_type codes for float and int64.
constexpr int kTensorFloat = 1;
constexpr int kTensorInt64 = 7;

struct Malformed {};

[[noreturn]] void malformed() { throw Malformed{}; }

// Base-128 groups, low first, high bit meaning more. Bytes 0xAC 0x02 give 0x2C | 2<<7 = 300.
// Advances p; running off the end or an eleventh byte throws Malformed.
uint64_t read_varint(const char*& p, const char* end) {
    uint64_t value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p == end) malformed();
        const auto byte = static_cast<unsigned char>(*p++);
        value |= static_cast<uint64_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0) return value;
    }
    malformed();
}

struct Field {
    uint32_t number = 0;
    uint32_t wire = 0;
    uint64_t value = 0;       // varint and fixed fields
    std::string_view bytes;   // length-delimited payload
    std::string_view whole;   // key and payload, for copying the field unchanged
};

// Walks the fields of one message.
class Fields {
public:
    explicit Fields(std::string_view message) : p_(message.data()), end_(message.data() + message.size()) {}

    bool next(Field& f) {
        if (p_ == end_) return false;
        const char* start = p_;
        // The key is field number << 3 | wire type; key 0x3A is field 7 with wire 2, the model's
        // graph.
        const uint64_t key = read_varint(p_, end_);
        f.number = static_cast<uint32_t>(key >> 3);
        f.wire = static_cast<uint32_t>(key & 7);
        // bytes is cleared so a non-length field never shows an earlier payload. value is not
        // reset, so it means something only for varint and fixed wires.
        f.bytes = {};
        switch (f.wire) {
            case kVarint: f.value = read_varint(p_, end_); break;
            case kFixed64: f.value = fixed(8); break;
            case kFixed32: f.value = fixed(4); break;
            case kLength: {
                const uint64_t n = read_varint(p_, end_);
                // The length is checked against what remains, so a payload never reaches past the
                // message.
                if (n > static_cast<uint64_t>(end_ - p_)) malformed();
                f.bytes = std::string_view(p_, static_cast<size_t>(n));
                p_ += n;
                break;
            }
            // Any wire type other than 0, 1, 2 and 5 is rejected.
            default: malformed();
        }
        // Spans the key through the payload, so callers can copy the field verbatim.
        f.whole = std::string_view(start, static_cast<size_t>(p_ - start));
        return true;
    }

private:
    // Fewer than n bytes left is Malformed; for n = 4 the upper half of the result stays zero.
    uint64_t fixed(int n) {
        if (end_ - p_ < n) malformed();
        uint64_t v = 0;
        std::memcpy(&v, p_, static_cast<size_t>(n));  // little-endian host
        p_ += n;
        return v;
    }

    const char* p_;
    const char* end_;
};

// Inverse of read_varint; a negative int64 cast to uint64 takes ten bytes.
void put_varint(std::string& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// put_key(out, 7, kLength) writes the single byte 0x3A.
void put_key(std::string& out, uint32_t number, uint32_t wire) { put_varint(out, (uint64_t{number} << 3) | wire); }

void put_bytes(std::string& out, uint32_t number, std::string_view bytes) {
    put_key(out, number, kLength);
    put_varint(out, bytes.size());
    out.append(bytes.data(), bytes.size());
}

void put_int(std::string& out, uint32_t number, int64_t v) {
    put_key(out, number, kVarint);
    put_varint(out, static_cast<uint64_t>(v));
}

// attributes holds each attribute's f, i or t field; ints holds its list of ints, empty if it has
// none.
struct Node {
    std::vector<std::string> inputs, outputs;
    std::string op_type;
    std::map<std::string, Field> attributes;  // by name: the field holding its value
    std::map<std::string, std::vector<int64_t>> ints;
};

// Repeated and packed ints encodings are both accepted. A later attribute of the same name
// replaces an earlier one.
Node parse_node(std::string_view message) {
    Node node;
    Field f;
    for (Fields fields(message); fields.next(f);) {
        if (f.number == kNodeInput) node.inputs.emplace_back(f.bytes);
        if (f.number == kNodeOutput) node.outputs.emplace_back(f.bytes);
        if (f.number == kNodeOpType) node.op_type = std::string(f.bytes);
        if (f.number != kNodeAttribute) continue;
        std::string name;
        Field value, a;
        std::vector<int64_t> ints;
        for (Fields attr(f.bytes); attr.next(a);) {
            if (a.number == kAttrName) name = std::string(a.bytes);
            if (a.number == kAttrFloat || a.number == kAttrInt || a.number == kAttrTensor) value = a;
            if (a.number == kAttrInts && a.wire == kVarint) ints.push_back(static_cast<int64_t>(a.value));
            if (a.number == kAttrInts && a.wire == kLength)
                for (const char *p = a.bytes.data(), *end = p + a.bytes.size(); p != end;)
                    ints.push_back(static_cast<int64_t>(read_varint(p, end)));
        }
        // An attribute without f, i or t keeps a default Field, number 0, which the accessors
        // treat as absent.
        node.attributes[name] = value;
        node.ints[name] = ints;
    }
    return node;
}

// A float attribute is a fixed32 field whose bits are reinterpreted; any other kind yields the
// fallback.
float float_attribute(const Node& node, const char* name, float fallback) {
    auto it = node.attributes.find(name);
    if (it == node.attributes.end() || it->second.number != kAttrFloat) return fallback;
    float v;
    const auto bits = static_cast<uint32_t>(it->second.value);
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// The cast turns the varint's 64 bits back into a signed value, so negative ints survive.
int64_t int_attribute(const Node& node, const char* name, int64_t fallback) {
    auto it = node.attributes.find(name);
    return it == node.attributes.end() || it->second.number != kAttrInt ? fallback
                                                                        : static_cast<int64_t>(it->second.value);
}

// The int64 values of a TensorProto, or false when it holds another type.
bool int64_values(std::string_view tensor, std::vector<int64_t>& values) {
    // A tensor without data_type keeps type 0 and is rejected. Values from int64_data, in either
    // encoding, and from raw_data are collected alike. raw_data is read as 8-byte host-order
    // words, and a length not a multiple of 8 is Malformed.
    int64_t type = 0;
    Field f;
    values.clear();
    for (Fields fields(tensor); fields.next(f);) {
        if (f.number == kTensorDataType) type = static_cast<int64_t>(f.value);
        if (f.number == kTensorInt64Data && f.wire == kVarint) values.push_back(static_cast<int64_t>(f.value));
        if (f.number == kTensorInt64Data && f.wire == kLength)
            for (const char *p = f.bytes.data(), *end = p + f.bytes.size(); p != end;)
                values.push_back(static_cast<int64_t>(read_varint(p, end)));
        if (f.number == kTensorRawData) {
            if (f.bytes.size() % 8 != 0) malformed();
            for (size_t i = 0; i < f.bytes.size(); i += 8) {
                int64_t v;
                std::memcpy(&v, f.bytes.data() + i, 8);
                values.push_back(v);
            }
        }
    }
    return type == kTensorInt64;
}

// An unnamed tensor yields the empty string.
std::string tensor_name(std::string_view tensor) {
    Field f;
    for (Fields fields(tensor); fields.next(f);)
        if (f.number == kTensorName) return std::string(f.bytes);
    return {};
}

// Writes the rewritten nodes of one graph and the constants they need.
class GraphWriter {
public:
    // Nodes go straight into out_; initializers wait in constants_ until finish().
    explicit GraphWriter(std::string& out) : out_(out) {}

    // A NodeProto with the inputs, one output, the op type, then the pre-encoded attribute fields,
    // wrapped as a graph node field.
    void node(const std::string& op, const std::vector<std::string>& inputs, const std::string& output,
              const std::string& attributes = {}) {
        std::string n;
        for (const auto& in : inputs) put_bytes(n, kNodeInput, in);
        put_bytes(n, kNodeOutput, output);
        put_bytes(n, kNodeOpType, op);
        n += attributes;
        put_bytes(out_, kGraphNode, n);
    }

    // A complete node attribute field holding the name, each value as an unpacked int, and the
    // INTS type, ready to append to a node.
    static std::string ints_attribute(const char* name, const std::vector<int64_t>& values) {
        std::string a;
        put_bytes(a, kAttrName, name);
        for (int64_t v : values) put_int(a, kAttrInts, v);
        put_int(a, kAttrType, kAttrTypeInts);
        std::string field;
        put_bytes(field, kNodeAttribute, a);
        return field;
    }

    // A one-element float initializer; returns its name.
    std::string scalar(const std::string& name, float value) {
        std::string t;
        // dims [1]. Field 4 with a 4-byte payload is the packed form of one float.
        put_int(t, kTensorDims, 1);
        put_int(t, kTensorDataType, kTensorFloat);
        char bytes[4];
        std::memcpy(bytes, &value, 4);
        put_bytes(t, kTensorFloatData, std::string_view(bytes, 4));
        put_bytes(t, kTensorName, name);
        put_bytes(constants_, kGraphInitializer, t);
        return name;
    }

    // Initializers land after every node written, at the graph's end.
    void finish() { out_ += constants_; }

private:
    std::string& out_;
    std::string constants_;
};

// alpha * A' * B' + beta * C as nodes that the importer computes as written.
void write_gemm(const Node& gemm, GraphWriter& w) {
    // Absent attributes take Gemm's defaults: alpha and beta 1, no transposes.
    const float alpha = float_attribute(gemm, "alpha", 1.0f);
    const float beta = float_attribute(gemm, "beta", 1.0f);
    const std::string& y = gemm.outputs.at(0);
    // Intermediate names derive from the output, so output "y" gives "y/gemm_ab"; they stay
    // distinct while output names are.
    const std::string prefix = y + "/gemm_";
    std::string a = gemm.inputs.at(0), b = gemm.inputs.at(1);
    const std::string c = gemm.inputs.size() > 2 ? gemm.inputs[2] : std::string();
    // perm {1,0} swaps the two axes of a 2-D operand.
    const std::string transpose = GraphWriter::ints_attribute("perm", {1, 0});
    if (int_attribute(gemm, "transA", 0)) {
        w.node("Transpose", {a}, prefix + "a", transpose);
        a = prefix + "a";
    }
    if (int_attribute(gemm, "transB", 0)) {
        w.node("Transpose", {b}, prefix + "b", transpose);
        b = prefix + "b";
    }
    // Without C, or with beta 0, the result is alpha·A'B': a bare MatMul when alpha is 1.
    if (c.empty() || beta == 0.0f) {
        if (alpha == 1.0f) return w.node("MatMul", {a, b}, y);
        w.node("MatMul", {a, b}, prefix + "ab");
        return w.node("Mul", {prefix + "ab", w.scalar(prefix + "alpha", alpha)}, y);
    }
    // beta * ((alpha / beta) * A'B' + C): C is used as it is, whatever its shape.
    std::string product = prefix + "ab";
    w.node("MatMul", {a, b}, product);
    // With alpha 2 and beta 4, the ratio is 0.5, and 4·(0.5·A'B' + C) = 2·A'B' + 4·C. Equal
    // factors skip the scaling.
    if (alpha != beta) {
        w.node("Mul", {product, w.scalar(prefix + "ratio", alpha / beta)}, prefix + "scaled");
        product = prefix + "scaled";
    }
    if (beta == 1.0f) return w.node("Add", {product, c}, y);
    w.node("Add", {product, c}, prefix + "sum");
    w.node("Mul", {prefix + "sum", w.scalar(prefix + "beta", beta)}, y);
}

// changed is only ever set to true, so the caller starts it at false.
std::string rewrite_graph(std::string_view graph, bool& changed) {
    // Constant int64 tensors by name: initialisers and Constant nodes.
    std::map<std::string, std::vector<int64_t>> constants;
    Field f;
    // The first pass covers the whole graph, so a constant counts wherever it appears relative to
    // its users.
    for (Fields fields(graph); fields.next(f);) {
        std::vector<int64_t> values;
        // Only int64 initializers count; an unnamed one is stored under the empty name.
        if (f.number == kGraphInitializer && int64_values(f.bytes, values)) constants[tensor_name(f.bytes)] = values;
        if (f.number != kGraphNode) continue;
        const Node node = parse_node(f.bytes);
        auto value = node.attributes.find("value");
        if (node.op_type == "Constant" && value != node.attributes.end() && value->second.number == kAttrTensor &&
            !node.outputs.empty() && int64_values(value->second.bytes, values))
            constants[node.outputs[0]] = values;
    }
    std::string out;
    GraphWriter writer(out);
    // The second pass keeps every non-node field and every other node byte for byte, in the
    // original order.
    for (Fields fields(graph); fields.next(f);) {
        if (f.number != kGraphNode) {
            out.append(f.whole.data(), f.whole.size());
            continue;
        }
        const Node node = parse_node(f.bytes);
        // A Gemm without two inputs and an output is copied unchanged.
        if (node.op_type == "Gemm" && node.inputs.size() >= 2 && !node.outputs.empty()) {
            write_gemm(node, writer);
            changed = true;
            continue;
        }
        // The sizes input is dropped and its values become the "split" attribute. The node's other
        // attributes are copied verbatim. A Split whose sizes are not a known constant is kept as
        // it is.
        if (node.op_type == "Split" && node.inputs.size() == 2 && constants.count(node.inputs[1])) {
            // The same node with its sizes as an attribute.
            std::string attributes = GraphWriter::ints_attribute("split", constants[node.inputs[1]]);
            Field a;
            for (Fields fields_of_node(f.bytes); fields_of_node.next(a);)
                if (a.number == kNodeAttribute) attributes.append(a.whole.data(), a.whole.size());
            std::string n;
            put_bytes(n, kNodeInput, node.inputs[0]);
            for (const auto& output : node.outputs) put_bytes(n, kNodeOutput, output);
            put_bytes(n, kNodeOpType, node.op_type);
            n += attributes;
            put_bytes(out, kGraphNode, n);
            changed = true;
            continue;
        }
        out.append(f.whole.data(), f.whole.size());
    }
    writer.finish();
    return out;
}

}  // namespace

// Only a length-delimited graph field is rewritten; every other model field is copied as it is.
std::vector<char> rewrite_onnx_for_opencv(const std::vector<char>& model) {
    const std::string_view message(model.data(), model.size());
    bool changed = false;
    std::string out;
    try {
        Field f;
        for (Fields fields(message); fields.next(f);) {
            if (f.number == kModelGraph && f.wire == kLength)
                put_bytes(out, kModelGraph, rewrite_graph(f.bytes, changed));
            else
                out.append(f.whole.data(), f.whole.size());
        }
    } catch (const Malformed&) {
        return model;  // the importer reports what is wrong with it
    }
    // An unchanged model comes back as the input, not re-encoded.
    if (!changed) return model;
    return std::vector<char>(out.begin(), out.end());
}

}  // namespace tqrt
