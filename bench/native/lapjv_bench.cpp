// Times the dense square solver on a matrix read from a file of float64 values
// (n * n, row-major): prints the median seconds per solve and the total cost.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "bytetrack/lapjv.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s matrix.bin n repeats\n", argv[0]);
        return 2;
    }
    const int n = std::atoi(argv[2]);
    const int repeats = std::atoi(argv[3]);
    std::vector<double> cost(static_cast<size_t>(n) * n);
    std::ifstream in(argv[1], std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(cost.data()), cost.size() * sizeof(double))) return 2;
    std::vector<double*> rows(n);
    for (int i = 0; i < n; ++i) rows[i] = cost.data() + static_cast<size_t>(i) * n;
    std::vector<int> x(n), y(n);
    std::vector<double> samples;
    for (int r = 0; r < repeats; ++r) {
        const auto begin = std::chrono::steady_clock::now();
        if (lapjv_internal(n, rows.data(), x.data(), y.data()) != 0) return 1;
        samples.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    }
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
    double total = 0;
    for (int i = 0; i < n; ++i) total += rows[i][x[i]];
    std::printf("%.9f %.9f\n", samples[samples.size() / 2], total);
    return 0;
}
