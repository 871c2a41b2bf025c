// Columns packed eight to a block, row-interleaved, so that one instruction
// advances the reductions of several column pairs at once.
//
// Each lane keeps its own pair of partial sums (even rows, odd rows, added
// at the end), so every lane's result is the very double that row_reduce()
// gives for its pair: SIMD arithmetic rounds each lane exactly as the scalar
// operation would. Only NaN payloads can differ (which operand of a
// commutative operation the compiler puts first), so callers keep data with
// NaN on their scalar loops.
#ifndef TAVO_PACKED_COLUMNS_H
#define TAVO_PACKED_COLUMNS_H

#include "inner_product.h"
#include "lanes.h"
#include <cstring>
#include <vector>

namespace tavo {

// Lanes per block: four pairs of lanes (lanes::Pair).
constexpr int kLanes = 8;

// out[l] = row_reduce(d, term_l) for the eight lanes of a block, where
// term(g, r) returns the terms of row r for lanes 2g and 2g + 1.
template <typename Term>
inline void row_reduce_lanes(arma::uword d, Term term, double* out) {
  lanes::Pair e0 = lanes::pair(0.0), e1 = e0, e2 = e0, e3 = e0;
  lanes::Pair o0 = e0, o1 = e0, o2 = e0, o3 = e0;
  arma::uword i = 0;
  arma::uword j = 1;
  for (; j < d; i += 2, j += 2) {
    e0 += term(0, i);
    e1 += term(1, i);
    e2 += term(2, i);
    e3 += term(3, i);
    o0 += term(0, j);
    o1 += term(1, j);
    o2 += term(2, j);
    o3 += term(3, j);
  }
  if (i < d) {
    e0 += term(0, i);
    e1 += term(1, i);
    e2 += term(2, i);
    e3 += term(3, i);
  }
  const lanes::Pair s[4] = {e0 + o0, e1 + o1, e2 + o2, e3 + o3};
  std::memcpy(out, s, sizeof s);
}

// m columns of d rows, lane l of block b holding column 8b + l: element r of
// that column sits at block(b)[8r + l]. Lanes past the last column hold 0.
class PackedColumns {
 public:
  // The columns as fill(c, out) writes them: column c's d values into out.
  // No unpacked copy of all columns is ever held.
  template <typename Fill>
  PackedColumns(arma::uword m, arma::uword d, Fill fill)
      : d_(d), m_(m), blocks_((m + kLanes - 1) / kLanes),
        data_(blocks_ * d * kLanes, 0.0) {
    std::vector<double> col(d);
    for (arma::uword c = 0; c < m; ++c) {
      fill(c, col.data());
      double* dst = data_.data() + (c / kLanes) * d * kLanes + c % kLanes;
      for (arma::uword r = 0; r < d; ++r) dst[r * kLanes] = col[r];
    }
  }

  // Column c's d values into out.
  void column(arma::uword c, double* out) const {
    const double* src = block(c / kLanes) + c % kLanes;
    for (arma::uword r = 0; r < d_; ++r) out[r] = src[r * kLanes];
  }

  arma::uword blocks() const { return blocks_; }
  arma::uword size() const { return m_; }
  arma::uword rows() const { return d_; }
  const double* block(arma::uword b) const {
    return data_.data() + b * d_ * kLanes;
  }

  // out[l] = row_reduce(d, u[r] * column_c[r]) for the columns c = 8b + l
  // of block b (the padding lanes get 0).
  void reduce_products(const double* u, arma::uword b, double* out) const {
    const double* v = block(b);
    row_reduce_lanes(d_, [u, v](int g, arma::uword r) {
      return lanes::pair(u[r]) * lanes::Two::load(v + r * kLanes + 2 * g);
    }, out);
  }

  // Columns in block b: kLanes, or fewer in the last block.
  int lanes(arma::uword b) const {
    const arma::uword rest = m_ - b * kLanes;
    return rest < static_cast<arma::uword>(kLanes) ? static_cast<int>(rest) : kLanes;
  }

 private:
  arma::uword d_, m_, blocks_;
  std::vector<double> data_;
};

}  // namespace tavo

#endif
