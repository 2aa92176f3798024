/*
 * Checks a float cost matrix, copies it into double for the Munkres solver, and packs each row's
 * chosen column as a float (row, column) pair.
 */
#include "deepsort/hungarianoper.h"

#include <cmath>
#include <stdexcept>

#include "deepsort/munkres.h"

cv::Mat HungarianOper::Solve(const cv::Mat& cost) {
    if (cost.dims != 2 || cost.rows < 1 || cost.cols < 1 || cost.type() != CV_32F)
        throw std::invalid_argument("HungarianOper::Solve: cost must be a non-empty CV_32F matrix");
    const int rows = cost.rows;
    const int cols = cost.cols;
    Matrix<double> matrix(rows, cols);
    for (int r = 0; r < rows; ++r) {
        const float* src = cost.ptr<float>(r);
        for (int c = 0; c < cols; ++c) {
            // Positive infinity passes through as a cost; only NaN and negative infinity are
            // refused.
            if (std::isnan(src[c]) || src[c] == -INFINITY)
                throw std::invalid_argument("HungarianOper::Solve: cost holds NaN or -infinity");
            matrix(r, c) = src[c];
        }
    }
    // A negative entry means the row got no column, which happens when rows outnumber columns.
    // Rows are scanned upward, so the pairs come out in ascending row order.
    const std::vector<int> taken = Munkres<double>::columns_of_rows(matrix);

    cv::Mat pairs(std::min(rows, cols), 2, CV_32F);
    int k = 0;
    for (int r = 0; r < rows; ++r)
        if (taken[r] >= 0) {
            pairs.at<float>(k, 0) = static_cast<float>(r);
            pairs.at<float>(k, 1) = static_cast<float>(taken[r]);
            ++k;
        }
    return pairs;
}
