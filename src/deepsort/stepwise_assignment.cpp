#include "deepsort/stepwise_assignment.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <utility>

#include "deepsort/slack_scan.h"

namespace {

using Cost = std::int64_t;

// Potentials stay below this, so an entry plus a row potential minus a column potential cannot overflow.
constexpr Cost kPotentialLimit = Cost{1} << 61;
// The scan bound of a covered row: below every cost, so uncovering a column never touches it.
constexpr Cost kCoveredRow = std::numeric_limits<Cost>::min();

// No star, prime or column.
constexpr int kNone = -1;

// The lower of a column and a kept lowest column, which may be kNone.
int lower_column(int kept, int c) { return kept == kNone ? c : std::min(kept, c); }

// Subtracts each column's minimum where it is above 0; a column holding an entry at or below 0 stays
// as it is.
void reduce_columns(Matrix<Cost>& m) {
    const std::size_t n = m.rows();
    std::vector<Cost> minimum(&m(0, 0), &m(0, 0) + n);
    for (std::size_t r = 1; r < n; ++r) {
        const Cost* row = &m(r, 0);
        for (std::size_t c = 0; c < n; ++c) minimum[c] = row[c] < minimum[c] ? row[c] : minimum[c];
    }
    for (Cost& v : minimum) v = v > 0 ? v : 0;
    for (std::size_t r = 0; r < n; ++r) {
        Cost* row = &m(r, 0);
        for (std::size_t c = 0; c < n; ++c) row[c] -= minimum[c];
    }
}

// The same for each row.
void reduce_rows(Matrix<Cost>& m) {
    const std::size_t n = m.rows();
    for (std::size_t r = 0; r < n; ++r) {
        Cost* row = &m(r, 0);
        Cost minimum = row[0];
        for (std::size_t c = 1; c < n; ++c) minimum = row[c] < minimum ? row[c] : minimum;
        if (minimum > 0)
            for (std::size_t c = 0; c < n; ++c) row[c] -= minimum;
    }
}

// The least (or largest) of `count` entries from `first`, in a loop the compiler vectorises.
Cost least(const Cost* first, std::size_t count) {
    Cost v = first[0];
    for (std::size_t i = 1; i < count; ++i) v = first[i] < v ? first[i] : v;
    return v;
}

Cost largest(const Cost* first, std::size_t count) {
    Cost v = first[0];
    for (std::size_t i = 1; i < count; ++i) v = first[i] > v ? first[i] : v;
    return v;
}

// Blocked, so that both sides of the copy stay in cache.
Matrix<Cost> transposed(const Matrix<Cost>& m) {
    constexpr std::size_t kTile = 32;
    const std::size_t n = m.rows();
    Matrix<Cost> t(n, n);
    for (std::size_t r0 = 0; r0 < n; r0 += kTile)
        for (std::size_t c0 = 0; c0 < n; c0 += kTile)
            for (std::size_t r = r0; r < std::min(r0 + kTile, n); ++r)
                for (std::size_t c = c0; c < std::min(c0 + kTile, n); ++c) t(c, r) = m(r, c);
    return t;
}

// Per column, the least entry of each block of kScanBlockRows rows.
Matrix<Cost> block_minima(const Matrix<Cost>& transposed_costs) {
    const std::size_t n = transposed_costs.rows();
    const std::size_t blocks = (n + kScanBlockRows - 1) / kScanBlockRows;
    Matrix<Cost> minima(n, blocks);
    for (std::size_t c = 0; c < n; ++c)
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t first = b * kScanBlockRows;
            minima(c, b) = least(&transposed_costs(c, first), std::min(kScanBlockRows, n - first));
        }
    return minima;
}

Cost add_potential(Cost potential, Cost h) {
    Cost sum;
    if (__builtin_add_overflow(potential, h, &sum) || sum >= kPotentialLimit || sum <= -kPotentialLimit)
        throw std::overflow_error("assignment: the cost range is too wide for the step-wise method");
    return sum;
}

// Rows by index, for the first row that holds an uncovered zero.
class RowSet {
public:
    explicit RowSet(std::size_t n) : words_((n + 63) / 64) {}
    void assign(std::size_t r, bool in) {
        const std::uint64_t bit = std::uint64_t{1} << (r % 64);
        words_[r / 64] = in ? words_[r / 64] | bit : words_[r / 64] & ~bit;
    }
    int first() const {
        for (std::size_t w = 0; w < words_.size(); ++w)
            if (words_[w]) return static_cast<int>(w * 64 + __builtin_ctzll(words_[w]));
        return -1;
    }

private:
    std::vector<std::uint64_t> words_;
};

// The method's state. The working cost of (r, c) is a(r, c) + row_add[r] - column_sub[c]: an
// adjustment adds h to the potential of every covered row and of every uncovered column instead of
// changing the entries. In a stage, the uncovered columns are those without a star plus the star
// columns uncovered so far ("reached"), the covered rows those primed so far ("reached").
class StepwiseSearch {
public:
    explicit StepwiseSearch(Matrix<Cost> reduced)
        : n_(reduced.rows()),
          a_(std::move(reduced)),
          at_(transposed(a_)),
          block_min_(block_minima(at_)),
          row_add_(n_, 0),
          column_sub_(n_, 0),
          star_column_(n_, kNone),
          star_row_(n_, kNone),
          prime_column_(n_, kNone),
          free_position_(n_, kNone),
          free_min_(n_),
          free_min_count_(n_),
          free_min_column_(n_),
          row_reached_(n_),
          slack_(n_),
          scan_bound_(n_),
          block_bound_(block_min_.columns()),
          slack_column_(n_),
          zero_column_(n_),
          rows_with_zero_(n_),
          hit_rows_(n_) {}

    std::vector<int> run() {
        std::size_t stars = star_first_zeros();
        for (std::size_t c = 0; c < n_; ++c)
            if (star_row_[c] == kNone) {
                free_position_[c] = static_cast<int>(free_columns_.size());
                free_columns_.push_back(static_cast<int>(c));
            }
        for (std::size_t r = 0; r < n_; ++r) find_free_min(r);
        for (; stars < n_; ++stars) run_stage();
        return star_column_;
    }

private:
    // Each row in turn stars its first zero whose column holds no star yet.
    std::size_t star_first_zeros() {
        std::size_t stars = 0;
        for (std::size_t r = 0; r < n_; ++r)
            for (std::size_t c = 0; c < n_; ++c)
                if (a_(r, c) == 0 && star_row_[c] == kNone) {
                    star(static_cast<int>(r), static_cast<int>(c));
                    ++stars;
                    break;
                }
        return stars;
    }

    void star(int r, int c) {
        star_column_[r] = c;
        star_row_[c] = r;
    }

    // Primes the first uncovered zero, row by row, until one in a row without a star ends an augmenting
    // path; a prime in a row with a star covers the row and uncovers the star's column. With no uncovered
    // zero left, adjusts.
    void run_stage() {
        begin_stage();
        for (;;) {
            const int r = rows_with_zero_.first();
            if (r < 0) {
                adjust();
                continue;
            }
            const int c = zero_column_[r];
            prime_column_[r] = c;
            const int starred = star_column_[r];
            if (starred == kNone) {
                augment(r, c);
                return;
            }
            reach_row(r);
            reach_column(starred);
        }
    }

    // A free column's potential is free_potential_, since every adjustment found it uncovered; so a
    // row's least uncovered cost follows from its least entry among the free columns.
    void begin_stage() {
        std::fill(row_reached_.begin(), row_reached_.end(), 0);
        reached_rows_.clear();
        reached_columns_ = free_columns_;
        for (std::size_t r = 0; r < n_; ++r) {
            set_slack(r, free_min_[r] + row_add_[r] - free_potential_);
            slack_column_[r] = free_min_column_[r];
            zero_column_[r] = slack_[r] > 0 ? kNone : slack_[r] == 0 ? slack_column_[r] : lowest_free_zero(r);
            rows_with_zero_.assign(r, zero_column_[r] != kNone);
        }
        find_block_bounds();
    }

    void find_block_bounds() {
        for (std::size_t b = 0; b < block_bound_.size(); ++b) find_block_bound(b);
    }

    void find_block_bound(std::size_t b) {
        block_bound_[b] = largest(&scan_bound_[b * kScanBlockRows], std::min(kScanBlockRows, n_ - b * kScanBlockRows));
    }

    void reach_row(int r) {
        row_reached_[r] = 1;
        reached_rows_.push_back(r);
        scan_bound_[r] = kCoveredRow;
        find_block_bound(r / kScanBlockRows);
        rows_with_zero_.assign(r, false);
    }

    // Uncovers column c: its entries join the least costs and zeros of the rows still uncovered.
    void reach_column(int c) {
        reached_columns_.push_back(c);
        const Cost* column = &at_(c, 0);
        const std::size_t count = rows_within_bound(column, column_sub_[c], scan_bound_.data(), &block_min_(c, 0),
                                                    block_bound_.data(), n_, hit_rows_.data());
        for (std::size_t k = 0; k < count; ++k) {
            const int r = hit_rows_[k];
            note_uncovered(r, c, column[r] + row_add_[r] - column_sub_[c]);
        }
    }

    // A column entry with cost v matters to an uncovered row r when v <= max(slack, 0): it lowers the
    // least cost or is a zero. So the scan compares a(r, c) - column_sub[c] with this bound.
    void set_slack(std::size_t r, Cost v) {
        slack_[r] = v;
        scan_bound_[r] = std::max(v, Cost{0}) - row_add_[r];
    }

    void note_uncovered(std::size_t r, int c, Cost v) {
        if (v == 0) {
            zero_column_[r] = lower_column(zero_column_[r], c);
            rows_with_zero_.assign(r, true);
        }
        if (v < slack_[r]) {
            set_slack(r, v);
            find_block_bound(r / kScanBlockRows);
            slack_column_[r] = c;
        } else if (v == slack_[r]) {
            slack_column_[r] = lower_column(slack_column_[r], c);
        }
    }

    // No uncovered zero is left: the least uncovered cost h is added to the covered rows and subtracted
    // from the uncovered columns, which turns the least uncovered entries into zeros.
    void adjust() {
        Cost h = std::numeric_limits<Cost>::max();
        for (std::size_t r = 0; r < n_; ++r)
            if (!row_reached_[r]) h = std::min(h, slack_[r]);
        // An uncovered row with a least cost of 0 holds a zero; adjusting by 0 would never end.
        if (h == 0) throw std::logic_error("assignment: an uncovered zero was missed");
        for (std::size_t r = 0; r < n_; ++r) {
            if (row_reached_[r]) continue;
            set_slack(r, slack_[r] - h);
            zero_column_[r] = slack_[r] == 0 ? slack_column_[r] : kNone;
            rows_with_zero_.assign(r, slack_[r] == 0);
        }
        find_block_bounds();
        for (int r : reached_rows_) row_add_[r] = add_potential(row_add_[r], h);
        for (int c : reached_columns_) column_sub_[c] = add_potential(column_sub_[c], h);
        free_potential_ = add_potential(free_potential_, h);
    }

    // From the prime (r, c) in a row without a star: the star in the prime's column, the prime in that
    // star's row, and so on; its primes become stars and its stars plain.
    void augment(int r, int c) {
        for (;;) {
            const int previous = star_row_[c];
            star(r, c);
            if (previous == kNone) break;
            r = previous;
            c = prime_column_[r];
        }
        remove_free_column(c);
    }

    void remove_free_column(int c) {
        const int position = free_position_[c];
        free_position_[free_columns_.back()] = position;
        free_columns_[position] = free_columns_.back();
        free_columns_.pop_back();
        free_position_[c] = kNone;
        const Cost* column = &at_(c, 0);
        for (std::size_t r = 0; r < n_; ++r) {
            if (column[r] != free_min_[r]) continue;
            if (--free_min_count_[r] == 0 || free_min_column_[r] == c) find_free_min(r);
        }
    }

    // The least a(r, c) over the free columns, how many hold it and the lowest of them.
    void find_free_min(std::size_t r) {
        const Cost* row = &a_(r, 0);
        Cost best = 0;
        int count = 0, lowest = kNone;
        for (int c : free_columns_) {
            if (count == 0 || row[c] < best) {
                best = row[c];
                count = 1;
                lowest = c;
            } else if (row[c] == best) {
                ++count;
                lowest = std::min(lowest, c);
            }
        }
        free_min_[r] = best;
        free_min_count_[r] = count;
        free_min_column_[r] = lowest;
    }

    // The lowest free column where row r's working cost is 0 (its least free cost being below 0).
    int lowest_free_zero(std::size_t r) const {
        const Cost* row = &a_(r, 0);
        const Cost target = free_potential_ - row_add_[r];
        int lowest = kNone;
        for (int c : free_columns_)
            if (row[c] == target) lowest = lower_column(lowest, c);
        return lowest;
    }

    const std::size_t n_;
    Matrix<Cost> a_;   // reduced costs
    Matrix<Cost> at_;  // the same, transposed
    Matrix<Cost> block_min_;  // per column, the least entry of each block of rows
    std::vector<Cost> row_add_;
    std::vector<Cost> column_sub_;
    Cost free_potential_ = 0;
    std::vector<int> star_column_;
    std::vector<int> star_row_;
    std::vector<int> prime_column_;
    // Columns without a star, and per row the least reduced cost among them, its count and lowest column.
    std::vector<int> free_columns_;
    std::vector<int> free_position_;
    std::vector<Cost> free_min_;
    std::vector<int> free_min_count_;
    std::vector<int> free_min_column_;
    // This stage's covers and, per uncovered row, its least uncovered cost with the lowest column that
    // holds it, and its lowest uncovered zero.
    std::vector<char> row_reached_;
    std::vector<int> reached_rows_;
    std::vector<int> reached_columns_;
    std::vector<Cost> slack_;
    std::vector<Cost> scan_bound_;
    std::vector<Cost> block_bound_;  // per block of rows, its largest scan bound
    std::vector<int> slack_column_;
    std::vector<int> zero_column_;
    RowSet rows_with_zero_;
    std::vector<int> hit_rows_;  // scratch for rows_within_bound
};

}  // namespace

std::vector<int> stepwise_assignment(Matrix<Cost> costs, bool columns_first) {
    if (costs.rows() != costs.columns()) throw std::invalid_argument("assignment: the cost matrix must be square");
    if (costs.rows() == 0) return {};
    if (columns_first) {
        reduce_columns(costs);
        reduce_rows(costs);
    } else {
        reduce_rows(costs);
        reduce_columns(costs);
    }
    return StepwiseSearch(std::move(costs)).run();
}
