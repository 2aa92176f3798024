#pragma once

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

// Dense row-major matrix for the assignment solver; contiguous storage.
template <typename T>
class Matrix {
public:
    Matrix() = default;
    // rows x columns zeros.
    Matrix(std::size_t rows, std::size_t columns) : m_rows(rows), m_columns(columns), m_matrix(rows * columns, T(0)) {}

    T& operator()(std::size_t x, std::size_t y) { return m_matrix[x * m_columns + y]; }
    const T& operator()(std::size_t x, std::size_t y) const { return m_matrix[x * m_columns + y]; }

    // New size, keeping the overlapping top-left block; new entries take `fill`.
    // Throws std::invalid_argument for a size of 0.
    void resize(std::size_t rows, std::size_t columns, T fill = T(0)) {
        if (rows == 0 || columns == 0) throw std::invalid_argument("Columns and rows must exist.");
        std::vector<T> next(rows * columns, m_matrix.empty() ? T(0) : fill);
        const std::size_t keep_rows = std::min(rows, m_rows);
        const std::size_t keep_columns = std::min(columns, m_columns);
        for (std::size_t r = 0; r < keep_rows; ++r)
            std::copy_n(m_matrix.begin() + r * m_columns, keep_columns, next.begin() + r * columns);
        m_matrix.swap(next);
        m_rows = rows;
        m_columns = columns;
    }

    // Every entry 0.
    void clear() { std::fill(m_matrix.begin(), m_matrix.end(), T(0)); }

    // The largest entry, scanning from (0, 0) and taking an entry when the maximum is less than it.
    T mmax() const {
        T best = m_matrix.front();
        for (const T& v : m_matrix)
            if (best < v) best = v;
        return best;
    }

    std::size_t rows() const { return m_rows; }
    std::size_t columns() const { return m_columns; }

private:
    std::size_t m_rows = 0;
    std::size_t m_columns = 0;
    std::vector<T> m_matrix;
};
