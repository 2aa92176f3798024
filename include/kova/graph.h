#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kova/export.h"
#include "kova/io_mode.h"
#include "tq/tqlib.h"

namespace kova {

class Tensor;

using ShapeMap = std::map<std::string, std::vector<int>>;
using DtypeMap = std::map<std::string, tq_data_type_e>;
using TensorPtrMap = std::map<std::string, Tensor*>;

// Writes `count` floats as "%.3f" text to `file_name`: `line_len` values per line
// (0: one line), an empty line after every `block_lines` lines (0: none).
// A file that cannot be written is logged at error level.
KOVA_API void dump_float32_data(const char* file_name, const float* data, int count, int line_len,
                                int block_lines);

// One network of a runtime instance: its tensors, the runtime's descriptors over
// them, and the launch with the host/device copies the IO mode asks for.
// The engine lends it its type and current-shape maps; they must outlive it.
class KOVA_API Graph {
public:
    // Reads the network's input and output names; throws KovaEngineError
    // "Graph related error!" for a null runtime.
    Graph(tq_handle_t handle, void* p_tqrt, const std::string& graph_name);
    virtual ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Borrows the engine's type maps of this graph.
    void init_dtypes(DtypeMap* input_dtypes, DtypeMap* output_dtypes);
    // Changes which copies later launches make; reallocates nothing.
    void set_io_mode(IOMode mode);
    // The current mode.
    IOMode get_io_mode() const;
    // (Re)allocates every tensor at the borrowed shapes, host memory by `mode`; 0.
    // Tensor allocation failures throw through.
    int alloc_tensors(IOMode mode, ShapeMap* input_shapes, ShapeMap* output_shapes);
    // Writes the current input shapes into the own input descriptors.
    void reshape();
    // Copies `data` (current shape of `name`) into the own input's host memory;
    // throws KovaEngineError "Graph related error!" for a name without a tensor.
    void reset_input_tensor(const std::string& name, void* data);
    // Launches on the own tensors; throws KovaEngineError when the launch fails.
    // `core_list` has no effect.
    void inference(const std::vector<int>& core_list);
    // Launches on caller tensors (names must be exactly the network's); returns the
    // output shapes the runtime reported. Throws KovaEngineError "bad input"/"bad
    // output" for maps that do not fit and when the launch fails.
    ShapeMap inference(const TensorPtrMap& inputs, const ShapeMap& input_shapes, const TensorPtrMap& outputs,
                       const std::vector<int>& core_list);
    // As above with each input's shape taken from its tensor.
    ShapeMap inference(const TensorPtrMap& inputs, const TensorPtrMap& outputs, const std::vector<int>& core_list);
    // The own tensor (owned by the graph), null before allocation; throws
    // KovaEngineError "Graph related error!" for a name the network does not have.
    Tensor* get_input_tensor(const std::string& name);
    Tensor* get_output_tensor(const std::string& name);
    // Releases the own tensors and descriptors; harmless when repeated.
    void free();

    class Graph_CC;

private:
    std::unique_ptr<Graph_CC> _impl;
};

}  // namespace kova
