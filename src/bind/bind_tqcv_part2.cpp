// Rows of class Tqcv for filters, box suppression, vector search and Fourier transforms.
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "bind/tqcv_rows.h"

namespace kova::bind {

namespace {

using FloatArray = Tqcv::FloatArray;
using ByteArray = Tqcv::ByteArray;
using SearchArrays = Tqcv::SearchArrays;

}  // namespace

// The two forms are told apart by argument count. With six arguments the result goes into the last
// image and an int is returned; with five, a new image is returned. Neither row names its
// arguments, so calls are positional.
void add_tqcv_add_weighted_rows(py::class_<Tqcv>& cls) {
    cls.def("image_add_weighted",
            static_cast<Method<int, TQImage&, float, TQImage&, float, float, TQImage&>>(&Tqcv::image_add_weighted))
        .def("image_add_weighted",
             static_cast<Method<TQImage, TQImage&, float, TQImage&, float, float>>(&Tqcv::image_add_weighted));
}

// Takes a float array and a float and returns a new float NumPy array. Arguments are positional
// only.
void add_tqcv_nms_rows(py::class_<Tqcv>& cls) {
    cls.def("nms", static_cast<Method<py::array_t<float>, FloatArray, float>>(&Tqcv::nms));
}

// As with the weighted add, the two-argument form writes into the given output and returns an int,
// while the one-argument form returns a new image.
void add_tqcv_transpose_rows(py::class_<Tqcv>& cls) {
    cls.def("transpose", static_cast<Method<int, TQImage&, TQImage&>>(&Tqcv::transpose))
        .def("transpose", static_cast<Method<TQImage, TQImage&>>(&Tqcv::transpose));
}

// gaussian_blur has only the returning form, with sigmaY defaulting to 0. Both Sobel forms default
// ksize to 3, scale to 1 and delta to 0, and the form with an output image is registered first.
void add_tqcv_blur_sobel_rows(py::class_<Tqcv>& cls) {
    cls.def("gaussian_blur", static_cast<Method<TQImage, TQImage&, int, int, float, float>>(&Tqcv::gaussian_blur),
            py::arg("input"), py::arg("kw"), py::arg("kh"), py::arg("sigmaX"), py::arg("sigmaY") = 0.0)
        .def("Sobel", static_cast<Method<int, TQImage&, TQImage&, int, int, int, float, float>>(&Tqcv::Sobel),
             py::arg("input"), py::arg("output"), py::arg("dx"), py::arg("dy"), py::arg("ksize") = 3,
             py::arg("scale") = 1.0, py::arg("delta") = 0.0)
        .def("Sobel", static_cast<Method<TQImage, TQImage&, int, int, int, float, float>>(&Tqcv::Sobel),
             py::arg("input"), py::arg("dx"), py::arg("dy"), py::arg("ksize") = 3, py::arg("scale") = 1,
             py::arg("delta") = 0);
}

void add_tqcv_vector_search_rows(py::class_<Tqcv>& cls) {
    // Names are kept in tuples so every overload of a search method takes the same keywords. Each
    // tuple's length must equal the parameter count of the method it is paired with; for example,
    // l2_names holds eight names for both eight-parameter faiss_indexflatL2 forms.
    const auto l2_names = std::make_tuple(py::arg("query_vecs"), py::arg("query_vecs_L2norm"),
                                          py::arg("database_vecs"), py::arg("database_vecs_L2norm"),
                                          py::arg("vec_dims"), py::arg("query_vecs_nums"),
                                          py::arg("database_vecs_nums"), py::arg("topK"));
    const auto ip_names = std::make_tuple(py::arg("query_vecs"), py::arg("database_vecs"), py::arg("vec_dims"),
                                          py::arg("query_vecs_nums"), py::arg("database_vecs_nums"), py::arg("topK"));
    const auto encode_counts = std::make_tuple(py::arg("encode_vecs_num"), py::arg("vec_dims"), py::arg("slice_num"),
                                               py::arg("centroids_num"), py::arg("IP_metric"));
    const auto adc_names = std::make_tuple(py::arg("nxquery_vecs"), py::arg("centroids_vecs"), py::arg("nycodes_vecs"),
                                           py::arg("vec_dims"), py::arg("slice_num"), py::arg("centroids_num"),
                                           py::arg("database_vecs_num"), py::arg("query_vecs_num"), py::arg("topK"),
                                           py::arg("IP_metric"));
    const auto sdc_names = std::make_tuple(py::arg("nxcodes_vecs"), py::arg("nycodes_vecs"), py::arg("sdc_table"),
                                           py::arg("slice_num"), py::arg("centroids_num"),
                                           py::arg("database_vecs_num"), py::arg("query_vecs_num"), py::arg("topK"),
                                           py::arg("IP_metric"));
    // Registers one row with a tuple of argument names.
    const auto def = [&cls](const char* name, auto method, const auto& names) {
        // std::apply unpacks the tuple, so each py::arg reaches cls.def as a separate argument.
        std::apply([&](const auto&... a) { cls.def(name, method, a...); }, names);
    };
    // Puts the per-overload leading names before the five shared counts, matching parameter order.
    // For example, the third encode form gets input_vecs, centroids_vecs, encoded_vecs and then
    // the counts: eight names for eight parameters.
    const auto encode_names = [&](auto... leading) {
        return std::tuple_cat(std::make_tuple(py::arg(leading)...), encode_counts);
    };

    // Overloads of one name are tried in registration order, so the form taking Tensor database
    // arguments comes before the one taking float arrays.
    def("faiss_indexflatL2",
        static_cast<Method<SearchArrays, FloatArray, FloatArray, Tensor&, Tensor&, int, int, int, int>>(&Tqcv::faiss_indexflatL2),
        l2_names);
    def("faiss_indexflatL2",
        static_cast<Method<SearchArrays, FloatArray, FloatArray, FloatArray, FloatArray, int, int, int, int>>(&Tqcv::faiss_indexflatL2),
        l2_names);
    // Unlike the L2 pair, the float array form is registered before the Tensor one.
    def("faiss_indexflatIP",
        static_cast<Method<SearchArrays, FloatArray, FloatArray, int, int, int, int>>(&Tqcv::faiss_indexflatIP), ip_names);
    def("faiss_indexflatIP",
        static_cast<Method<SearchArrays, FloatArray, Tensor&, int, int, int, int>>(&Tqcv::faiss_indexflatIP), ip_names);
    // There are three encode forms: the first returns a Tensor, the second a NumPy uint8 array,
    // and the third writes into encoded_vecs and returns an int.
    def("faiss_indexPQ_encode",
        static_cast<Method<Tensor, FloatArray, Tensor&, int, int, int, int, int>>(&Tqcv::faiss_indexPQ_encode),
        encode_names("input_vecs", "centroids_vecs"));
    def("faiss_indexPQ_encode",
        static_cast<Method<py::array_t<unsigned char>, FloatArray, FloatArray, int, int, int, int, int>>(&Tqcv::faiss_indexPQ_encode),
        encode_names("input_vecs", "centroids_vecs"));
    def("faiss_indexPQ_encode",
        static_cast<Method<int, FloatArray, Tensor&, Tensor&, int, int, int, int, int>>(&Tqcv::faiss_indexPQ_encode),
        encode_names("input_vecs", "centroids_vecs", "encoded_vecs"));
    // Both ADC forms take float query vectors. Centroids and codes come either as Tensors or as
    // float and byte arrays, and both forms use the ten adc_names.
    def("faiss_indexPQ_ADC",
        static_cast<Method<SearchArrays, FloatArray, Tensor&, Tensor&, int, int, int, int, int, int, int>>(&Tqcv::faiss_indexPQ_ADC),
        adc_names);
    def("faiss_indexPQ_ADC",
        static_cast<Method<SearchArrays, FloatArray, FloatArray, ByteArray, int, int, int, int, int, int, int>>(&Tqcv::faiss_indexPQ_ADC),
        adc_names);
    // The SDC form with byte-array queries and Tensor codes and table is tried first. The
    // all-array form is second and the all-Tensor form is last.
    def("faiss_indexPQ_SDC",
        static_cast<Method<SearchArrays, ByteArray, Tensor&, Tensor&, int, int, int, int, int, int>>(&Tqcv::faiss_indexPQ_SDC),
        sdc_names);
    def("faiss_indexPQ_SDC",
        static_cast<Method<SearchArrays, ByteArray, ByteArray, FloatArray, int, int, int, int, int, int>>(&Tqcv::faiss_indexPQ_SDC),
        sdc_names);
    def("faiss_indexPQ_SDC",
        static_cast<Method<SearchArrays, Tensor&, Tensor&, Tensor&, int, int, int, int, int, int>>(&Tqcv::faiss_indexPQ_SDC),
        sdc_names);
}

void add_tqcv_fourier_rows(py::class_<Tqcv>& cls) {
    // Takes the name of the fifth argument: n_fft for the forward transform and L for the inverse.
    // The other seven names are shared.
    const auto stft_names = [](const char* length) {
        return std::make_tuple(py::arg("input_real"), py::arg("input_imag"), py::arg("realInput"),
                               py::arg("normalize"), py::arg(length), py::arg("hop_len"), py::arg("pad_mode"),
                               py::arg("win_mode"));
    };
    // Works like the search helper, but passes a docstring to cls.def before the argument names.
    const auto def = [&cls](const char* name, auto method, const char* doc, const auto& names) {
        std::apply([&](const auto&... a) { cls.def(name, method, doc, a...); }, names);
    };
    using Pair = std::tuple<Tensor, Tensor>;
    // The array form returns SpectrumArrays, while the Tensor form below returns a pair of
    // Tensors.
    def("stft",
        static_cast<Method<Tqcv::SpectrumArrays, FloatArray, FloatArray, bool, bool, int, int, int, int>>(&Tqcv::stft),
        "Short-Time Fourier Transform", stft_names("n_fft"));
    def("stft", static_cast<Method<Pair, Tensor&, Tensor&, bool, bool, int, int, int, int>>(&Tqcv::stft),
        "Short-Time Fourier Transform", stft_names("n_fft"));
    // istft has the same two forms and parameter order as stft, with L in the fifth position.
    def("istft",
        static_cast<Method<Tqcv::SpectrumArrays, FloatArray, FloatArray, bool, bool, int, int, int, int>>(&Tqcv::istft),
        "Inverse Short-Time Fourier Transform", stft_names("L"));
    def("istft", static_cast<Method<Pair, Tensor&, Tensor&, bool, bool, int, int, int, int>>(&Tqcv::istft),
        "Inverse Short-Time Fourier Transform", stft_names("L"));
    // No argument names are given. The bool comes first, and the form is chosen by whether one or
    // two tensors follow; each form returns a vector of Tensors.
    cls.def("fft", static_cast<Method<std::vector<Tensor>, bool, Tensor&>>(&Tqcv::fft))
        .def("fft", static_cast<Method<std::vector<Tensor>, bool, Tensor&, Tensor&>>(&Tqcv::fft));
}

}  // namespace kova::bind
