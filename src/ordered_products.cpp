#include "ordered_products.h"

#include <cmath>
#include <vector>

#include "lanes.h"

namespace tavo {
namespace ordered {

namespace {

using lanes::Pair;
using lanes::Two;

constexpr int kBlock = 4;  // rows and columns of the block held in registers

// The operand's rows in panels of kBlock: panel t holds rows kBlock t to
// kBlock t + 3, term by term (entry (r, l) at l kBlock + r), rows past the
// last zero. False when an entry is not finite.
bool pack(const Operand& x, int rows, int k, std::vector<double>& out) {
  const int panels = (rows + kBlock - 1) / kBlock;
  out.assign(static_cast<std::size_t>(panels) * k * kBlock, 0.0);
  bool finite = true;
  for (int t = 0; t < panels; ++t) {
    double* to = out.data() + static_cast<std::size_t>(t) * k * kBlock;
    for (int r = 0; r < kBlock && t * kBlock + r < rows; ++r) {
      const double* from = x.p + static_cast<std::ptrdiff_t>(t * kBlock + r) * x.step;
      for (int l = 0; l < k; ++l) {
        const double e = from[l * x.stride];
        finite = finite && std::isfinite(e);
        to[l * kBlock + r] = e;
      }
    }
  }
  return finite;
}

// One block: acc[c][h] holds entries (i0 + 2h, j0 + c) and (i0 + 2h + 1,
// j0 + c); each term is a product rounded and then added, as a BLAS without
// fused multiply-adds forms it. The sixteen sums are named one by one so
// that they stay in registers.
void block(const double* a, const double* b, int k, Pair acc[kBlock][2]) {
  Pair s00 = acc[0][0], s01 = acc[0][1], s10 = acc[1][0], s11 = acc[1][1];
  Pair s20 = acc[2][0], s21 = acc[2][1], s30 = acc[3][0], s31 = acc[3][1];
  for (int l = 0; l < k; ++l) {
    const Pair a0 = Two::load(a + kBlock * l);
    const Pair a1 = Two::load(a + kBlock * l + 2);
    const double* e = b + kBlock * l;
    const Pair e0 = lanes::pair(e[0]), e1 = lanes::pair(e[1]);
    const Pair e2 = lanes::pair(e[2]), e3 = lanes::pair(e[3]);
    s00 += a0 * e0;
    s01 += a1 * e0;
    s10 += a0 * e1;
    s11 += a1 * e1;
    s20 += a0 * e2;
    s21 += a1 * e2;
    s30 += a0 * e3;
    s31 += a1 * e3;
  }
  acc[0][0] = s00, acc[0][1] = s01, acc[1][0] = s10, acc[1][1] = s11;
  acc[2][0] = s20, acc[2][1] = s21, acc[3][0] = s30, acc[3][1] = s31;
}

}  // namespace

bool fits(int rows, int cols, int k) {
  const long panels = (static_cast<long>(rows) + cols) * k;
  return (rows >= 8 || cols >= 8) && k >= 1 && panels <= (1L << 17);
}

bool products(int rows, int cols, int k, Operand a, Operand b, bool upper, Start start,
              double* C, int ldc) {
  const auto at = [C, ldc](int i, int j) -> double& {
    return C[i + static_cast<std::ptrdiff_t>(j) * ldc];
  };
  if (start == Start::kAfter) {
    for (int j = 0; j < cols; ++j) {
      for (int i = 0; i < (upper ? std::min(j + 1, rows) : rows); ++i) {
        if (at(i, j) == 0.0 && std::signbit(at(i, j))) return false;
      }
    }
  }
  std::vector<double> ap, bp;
  if (!pack(a, rows, k, ap)) return false;
  const bool same = a.p == b.p && a.step == b.step && a.stride == b.stride && rows == cols;
  if (!same && !pack(b, cols, k, bp)) return false;
  const std::vector<double>& bpanels = same ? ap : bp;
  const int row_panels = (rows + kBlock - 1) / kBlock;
  const int col_panels = (cols + kBlock - 1) / kBlock;
  for (int u = 0; u < col_panels; ++u) {
    const double* bu = bpanels.data() + static_cast<std::size_t>(u) * k * kBlock;
    for (int t = 0; t < (upper ? std::min(u + 1, row_panels) : row_panels); ++t) {
      const int i0 = t * kBlock;
      const int j0 = u * kBlock;
      const auto wanted = [&](int i, int j) {
        return i < rows && j < cols && (!upper || i <= j);
      };
      Pair acc[kBlock][2];
      for (int c = 0; c < kBlock; ++c) {
        for (int h = 0; h < 2; ++h) {
          double e[2] = {0.0, 0.0};
          for (int s = 0; s < 2; ++s) {
            const int i = i0 + 2 * h + s;
            if (start == Start::kAfter && wanted(i, j0 + c)) e[s] = at(i, j0 + c);
          }
          acc[c][h] = Two::load(e);
        }
      }
      block(ap.data() + static_cast<std::size_t>(t) * k * kBlock, bu, k, acc);
      for (int c = 0; c < kBlock; ++c) {
        for (int h = 0; h < 2; ++h) {
          const double e[2] = {lanes::lo(acc[c][h]), lanes::hi(acc[c][h])};
          for (int s = 0; s < 2; ++s) {
            const int i = i0 + 2 * h + s;
            const int j = j0 + c;
            if (!wanted(i, j)) continue;
            at(i, j) = start == Start::kBefore ? e[s] + at(i, j) : e[s];
          }
        }
      }
    }
  }
  return true;
}

}  // namespace ordered
}  // namespace tavo
