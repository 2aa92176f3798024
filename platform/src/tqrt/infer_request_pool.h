#pragma once
// Infer requests of one compiled model, one per concurrent run.

#include <mutex>
#include <vector>

#include <openvino/runtime/compiled_model.hpp>
#include <openvino/runtime/infer_request.hpp>

namespace tqrt {

// An infer request holds the state of one run, so concurrent runs each lease one of their own. The pool
// keeps as many as were ever used at once.
class InferRequestPool {
public:
    explicit InferRequestPool(ov::CompiledModel model) : model_(std::move(model)) {}

    // One request for the lifetime of the lease; back to the pool only after keep(), since a request whose
    // run failed may hold half-set state.
    class Lease {
    public:
        explicit Lease(InferRequestPool& pool);
        ~Lease();
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        ov::InferRequest& request() { return request_; }
        void keep() { keep_ = true; }

    private:
        InferRequestPool& pool_;
        ov::InferRequest request_;
        bool keep_ = false;
    };

private:
    std::mutex mutex_;
    ov::CompiledModel model_;
    std::vector<ov::InferRequest> idle_;
};

}  // namespace tqrt
