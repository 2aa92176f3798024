/*
 * Solves the dense square assignment problem on an n by n matrix of double costs passed as row
 * pointers. lapjv_internal runs the stages in order, sharing three arrays: x holds each row's
 * column (-1 while free), y holds each column's row, and v holds the column potentials. free_rows
 * is reused in place as each stage shrinks the set of unassigned rows. LARGE serves as infinity
 * throughout, so costs are expected to be below it.
 */
#include "bytetrack/lapjv.h"

#include <new>
#include <utility>
#include <vector>

// Jonker-Volgenant: column reduction with reduction transfer, two rounds of
// augmenting row reduction, then shortest augmenting paths. Tie rules (strict <
// against <=, scan directions) decide which of several optimal assignments comes back.

namespace {

using uint_t = uint32_t;

// Column reduction and reduction transfer; the number of free rows.
int _ccrrt_dense(uint_t n, double** cost, int* free_rows, int* x, int* y, double* v) {
    // After the loop, v[j] holds each column's smallest cost and y[j] the first row that reaches
    // it.
    for (uint_t i = 0; i < n; ++i) x[i] = -1;
    for (uint_t j = 0; j < n; ++j) {
        v[j] = LARGE;
        y[j] = 0;
    }
    for (uint_t i = 0; i < n; ++i) {
        const double* row = cost[i];
        for (uint_t j = 0; j < n; ++j) {
            if (row[j] < v[j]) {
                v[j] = row[j];
                y[j] = static_cast<int>(i);
            }
        }
    }
    std::vector<char> unique(n, 1);
    // Columns are scanned from the last one, so a row that is minimal in several columns keeps the
    // highest of them; the others are left without a row.
    for (int j = static_cast<int>(n) - 1; j >= 0; --j) {
        const int i = y[j];
        if (x[i] < 0) {
            x[i] = j;
        } else {
            unique[i] = 0;
            y[j] = -1;
        }
    }
    int n_free = 0;
    for (uint_t i = 0; i < n; ++i) {
        if (x[i] < 0) {
            free_rows[n_free++] = static_cast<int>(i);
        } else if (unique[i]) {
            const int j = x[i];
            const double* row = cost[i];
            double min = LARGE;
            for (uint_t j2 = 0; j2 < n; ++j2) {
                if (static_cast<int>(j2) == j) continue;
                const double c = row[j2] - v[j2];
                if (c < min) min = c;
            }
            v[j] -= min;
        }
    }
    return n_free;
}

// Augmenting row reduction; the number of rows left free.
int _carr_dense(uint_t n, double** cost, uint_t n_free_rows, int* free_rows, int* x, int* y, double* v) {
    uint_t current = 0;
    int new_free_rows = 0;
    uint_t rr_cnt = 0;
    while (current < n_free_rows) {
        ++rr_cnt;
        const int free_i = free_rows[current++];
        const double* row = cost[free_i];
        int j1 = 0;
        double v1 = row[0] - v[0];
        int j2 = -1;
        double v2 = LARGE;
        // Gathers the smallest reduced cost of the row in v1/j1 and the second smallest in v2/j2;
        // on ties j1 stays the earlier column.
        for (uint_t j = 1; j < n; ++j) {
            const double c = row[j] - v[j];
            if (c < v2) {
                if (c >= v1) {
                    v2 = c;
                    j2 = static_cast<int>(j);
                } else {
                    v2 = v1;
                    v1 = c;
                    j2 = j1;
                    j1 = static_cast<int>(j);
                }
            }
        }
        int i0 = y[j1];
        const double v1_new = v[j1] - (v2 - v1);
        const bool v1_lowers = v1_new < v[j1];
        // rr_cnt caps this round at current*n steps so it cannot cycle; once past the cap, rows
        // are only assigned.
        if (rr_cnt < current * n) {
            if (v1_lowers) {
                // Lowering v[j1] by the gap makes the two best columns equally cheap, and the
                // displaced row i0 is put back to be processed next.
                v[j1] = v1_new;
            } else if (i0 >= 0 && j2 >= 0) {
                // With no gap, the second column is taken instead when the first is held, and the
                // displaced row is kept free for the next stage.
                j1 = j2;
                i0 = y[j2];
            }
            if (i0 >= 0) {
                if (v1_lowers) {
                    free_rows[--current] = i0;
                } else {
                    free_rows[new_free_rows++] = i0;
                }
            }
        } else if (i0 >= 0) {
            free_rows[new_free_rows++] = i0;
        }
        x[free_i] = j1;
        y[j1] = free_i;
    }
    return new_free_rows;
}

// Gathers the columns of smallest distance from position lo on; the new end of that range.
uint_t _find_dense(uint_t n, uint_t lo, const double* d, int* cols) {
    // For example, d over cols [3,1,2,1] from lo 0 ends with both columns at distance 1 in
    // positions 0 and 1, and the function returns 2.
    uint_t hi = lo + 1;
    double mind = d[cols[lo]];
    for (uint_t k = hi; k < n; ++k) {
        const int j = cols[k];
        if (d[j] <= mind) {
            if (d[j] < mind) {
                hi = lo;
                mind = d[j];
            }
            cols[k] = cols[hi];
            cols[hi++] = j;
        }
    }
    return hi;
}

// Scans the SCAN columns; a free column reached at the minimum distance, or -1.
int _scan_dense(uint_t n, double** cost, uint_t* plo, uint_t* phi, double* d, int* cols, int* pred, const int* y,
                const double* v) {
    uint_t lo = *plo;
    uint_t hi = *phi;
    // Each column in [lo,hi) relaxes the distances of columns in [hi,n) through its row. A column
    // that reaches the minimum joins the scan range, or ends the search if it has no row.
    while (lo != hi) {
        int j = cols[lo++];
        const int i = y[j];
        const double mind = d[j];
        const double* row = cost[i];
        // h is the offset that makes cred_ij the length of the path to column j through row i.
        const double h = row[j] - v[j] - mind;
        for (uint_t k = hi; k < n; ++k) {
            j = cols[k];
            const double cred_ij = row[j] - v[j] - h;
            if (cred_ij < d[j]) {
                d[j] = cred_ij;
                pred[j] = i;
                if (cred_ij == mind) {
                    if (y[j] < 0) return j;
                    cols[k] = cols[hi];
                    cols[hi++] = j;
                }
            }
        }
    }
    *plo = lo;
    *phi = hi;
    return -1;
}

// Shortest augmenting path from row start_i; the free column that ends it.
int find_path_dense(uint_t n, double** cost, int start_i, int* y, double* v, int* pred, int* cols, double* d) {
    uint_t lo = 0;
    uint_t hi = 0;
    int final_j = -1;
    uint_t n_ready = 0;
    const double* row = cost[start_i];
    // Distances start as the reduced costs from start_i, and every column has start_i as its
    // predecessor.
    for (uint_t k = 0; k < n; ++k) {
        cols[k] = static_cast<int>(k);
        pred[k] = start_i;
        d[k] = row[k] - v[k];
    }
    while (final_j == -1) {
        // Once the scan range is used up, the columns before lo become ready and the next layer of
        // minimal columns is gathered.
        if (lo == hi) {
            n_ready = lo;
            hi = _find_dense(n, lo, d, cols);
            for (uint_t k = lo; k < hi; ++k) {
                const int j = cols[k];
                if (y[j] < 0) final_j = j;
            }
        }
        if (final_j == -1) final_j = _scan_dense(n, cost, &lo, &hi, d, cols, pred, y, v);
    }
    // Each ready column's potential is raised by how much shorter its distance was than the final
    // path length.
    const double mind = d[cols[lo]];
    for (uint_t k = 0; k < n_ready; ++k) {
        const int j = cols[k];
        v[j] += d[j] - mind;
    }
    return final_j;
}

// Augments along a shortest path for every free row.
int _ca_dense(uint_t n, double** cost, uint_t n_free_rows, const int* free_rows, int* x, int* y, double* v) {
    std::vector<int> pred(n);
    std::vector<int> cols(n);
    std::vector<double> d(n);
    for (uint_t f = 0; f < n_free_rows; ++f) {
        const int free_i = free_rows[f];
        int j = find_path_dense(n, cost, free_i, y, v, pred.data(), cols.data(), d.data());
        int i = -1;
        // Walks back along pred from the free column, giving each column its predecessor row and
        // shifting that row's old column down the path until the starting row is reached.
        while (i != free_i) {
            i = pred[j];
            y[j] = i;
            std::swap(j, x[i]);
        }
    }
    return 0;
}

}  // namespace

int lapjv_internal(uint32_t n, double** cost, int* x, int* y) {
    try {
        std::vector<int> free_rows(n);
        std::vector<double> v(n);
        int ret = _ccrrt_dense(n, cost, free_rows.data(), x, y, v.data());
        int i = 0;
        // At most two rounds of augmenting row reduction run; any rows still free go to
        // shortest-path augmentation.
        while (ret > 0 && i < 2) {
            ret = _carr_dense(n, cost, static_cast<uint_t>(ret), free_rows.data(), x, y, v.data());
            ++i;
        }
        if (ret > 0) ret = _ca_dense(n, cost, static_cast<uint_t>(ret), free_rows.data(), x, y, v.data());
        return ret;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}
