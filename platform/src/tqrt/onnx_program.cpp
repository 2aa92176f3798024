#include "onnx_program.h"

#include <mutex>

#include <opencv2/dnn.hpp>

#include "onnx_rewrite.h"
#include "settings.h"

namespace tqrt {

namespace {

// A dnn::Net is not safe for concurrent forward passes, so each run leases one net of a pool and
// concurrent runs get nets of their own; the pool keeps as many as were ever used at once.
class OnnxProgram final : public Program {
public:
    OnnxProgram(std::vector<char> model, std::vector<std::string> input_names, std::vector<std::string> output_names)
        : model_(rewrite_onnx_for_opencv(model)),
          input_names_(std::move(input_names)),
          output_names_(std::move(output_names)) {
        apply_compute_threads();
        idle_.push_back(create_net());
    }

    void run(const std::vector<FloatInput>& inputs, std::vector<FloatOutput>& outputs) const override {
        Lease lease(*this);
        cv::dnn::Net& net = *lease.net;
        std::vector<cv::Mat> results;
        try {
            for (size_t i = 0; i < inputs.size(); ++i) {
                const FloatInput& in = inputs[i];
                // Wraps the input values without a copy; the net copies what it keeps.
                const cv::Mat blob(static_cast<int>(in.dims.size()), in.dims.data(), CV_32F,
                                   const_cast<float*>(in.data));
                net.setInput(blob, input_names_[i]);
            }
            net.forward(results, output_names_);
        } catch (const cv::Exception& e) {
            throw std::runtime_error(std::string("ONNX forward failed: ") + e.what());
        }
        lease.reusable = true;
        if (results.size() != output_names_.size())
            throw std::runtime_error("ONNX forward gave " + std::to_string(results.size()) + " outputs, expected " +
                                     std::to_string(output_names_.size()));
        outputs.clear();
        for (cv::Mat& m : results) {
            if (m.type() != CV_32F) throw std::runtime_error("ONNX output is not float32");
            FloatOutput out;
            out.dims.assign(m.size.p, m.size.p + m.dims);
            out.values = m.isContinuous() ? m : m.clone();
            outputs.push_back(std::move(out));
        }
    }

private:
    struct Lease {
        explicit Lease(const OnnxProgram& program) : owner(program) {
            {
                std::lock_guard<std::mutex> lock(owner.mutex_);
                if (!owner.idle_.empty()) {
                    net = std::move(owner.idle_.back());
                    owner.idle_.pop_back();
                }
            }
            if (!net) net = owner.create_net();
        }
        ~Lease() {
            if (!reusable) return;  // a net whose forward pass failed may hold half-set state
            std::lock_guard<std::mutex> lock(owner.mutex_);
            owner.idle_.push_back(std::move(net));
        }
        const OnnxProgram& owner;
        std::unique_ptr<cv::dnn::Net> net;
        bool reusable = false;
    };

    std::unique_ptr<cv::dnn::Net> create_net() const {
        try {
            auto net = std::make_unique<cv::dnn::Net>(cv::dnn::readNetFromONNX(model_.data(), model_.size()));
            if (net->empty()) throw std::runtime_error("ONNX graph holds no layers");
            // With fusion on, OpenCV 4.6 drops an activation that follows a MatMul of two inputs.
            net->enableFusion(false);
            net->setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
            net->setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
            return net;
        } catch (const cv::Exception& e) {
            throw std::runtime_error(std::string("ONNX graph cannot be imported: ") + e.what());
        }
    }

    const std::vector<char> model_;
    const std::vector<std::string> input_names_;
    const std::vector<std::string> output_names_;
    mutable std::mutex mutex_;
    mutable std::vector<std::unique_ptr<cv::dnn::Net>> idle_;
};

}  // namespace

std::unique_ptr<Program> make_onnx_program(std::vector<char> model, std::vector<std::string> input_names,
                                           std::vector<std::string> output_names) {
    return std::make_unique<OnnxProgram>(std::move(model), std::move(input_names), std::move(output_names));
}

}  // namespace tqrt
