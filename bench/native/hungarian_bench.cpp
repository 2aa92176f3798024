// Times the tracker's assignment solver on a float32 cost matrix read from a file (rows * columns,
// row-major): prints the median seconds per solve and the total cost of the assignment.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include <opencv2/core.hpp>

#include "deepsort/hungarianoper.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s matrix.bin rows columns repeats\n", argv[0]);
        return 2;
    }
    const int rows = std::atoi(argv[2]);
    const int columns = std::atoi(argv[3]);
    const int repeats = std::atoi(argv[4]);
    cv::Mat cost(rows, columns, CV_32F);
    std::ifstream in(argv[1], std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(cost.data), cost.total() * sizeof(float))) return 2;
    std::vector<double> samples;
    cv::Mat pairs;
    for (int r = 0; r < repeats; ++r) {
        const auto begin = std::chrono::steady_clock::now();
        pairs = HungarianOper::Solve(cost);
        samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    double total = 0;
    for (int k = 0; k < pairs.rows; ++k)
        total += cost.at<float>(static_cast<int>(pairs.at<float>(k, 0)), static_cast<int>(pairs.at<float>(k, 1)));
    std::printf("%.9f %.9f\n", samples[samples.size() / 2], total);
    return 0;
}
