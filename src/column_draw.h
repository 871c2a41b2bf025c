// The random choice of k distinct columns out of n, shared by every
// subsampled estimator.
//
// A draw is a full random permutation of the n column indices, of which the
// first k are kept:
//  * index i = 0, 1, ..., n - 1 in turn gets the key floor(Rf_runif(0, 32767)),
//    one deviate of R's stream each, so every draw takes exactly n deviates
//    whatever k is;
//  * the (key, index) packets, in index order, are put in ascending order of
//    the key alone by the std::sort of GNU libstdc++ (introsort.h repeats
//    it step for step); tied indices stay where that sort leaves them.
// The keys are on the 32767 scale whatever the platform's RAND_MAX, so a seed
// set in R gives the same columns everywhere.
//
// Only the first k packets of the sorted sequence are needed. When the k
// smallest keys differ from each other and from every other key, any correct
// sort puts exactly those packets first, in key order, so one pass that keeps
// the k + 1 smallest keys finds them. Only a draw with a tie among them
// sorts, and only as far as the first k positions need.
#ifndef TAVO_COLUMN_DRAW_H
#define TAVO_COLUMN_DRAW_H

#include <RcppArmadillo.h>
#include "fast_path.h"
#include "introsort.h"
#include "messages.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tavo {

// Rough cost of a draw from n columns in nanoseconds, for interrupt polling.
inline double draw_ns(arma::uword n) { return 8.0 * static_cast<double>(n); }

class ColumnDraw {
 public:
  // Writes k = idx.n_elem distinct indices below n into idx, in draw order.
  // n = 0 fails before drawing; n < k fails after the n deviates are taken.
  void operator()(arma::uword n, arma::uvec& idx) {
    if (n == 0) throw std::out_of_range(kTooFewColumns);
    first_k(n, idx.n_elem, idx.memptr(),
            [] { return static_cast<int>(Rf_runif(0.0, kKeyScale)); });
  }

  // The first k indices of the sorted packets of n keys, which next_key()
  // gives in index order, into out; fails after taking the keys if n < k.
  template <typename NextKey>
  void first_k(arma::uword n, arma::uword k, arma::uword* out,
               NextKey next_key) {
    if (packets_.size() < n) packets_.resize(n);
    Packet* packets = packets_.data();
    // The m smallest keys so far, ascending, with their indices; a key
    // enters while the list is short or when it is below the largest.
    const arma::uword m = std::min<arma::uword>(n, k + 1);
    const bool select = k < kMostSelected;
    Packet least[kMostSelected];
    arma::uword held = 0;
    for (arma::uword i = 0; i < n; ++i) {
      const int key = next_key();
      packets[i].key = key;
      packets[i].index = i;
      if (select && (held < m || key < least[m - 1].key)) {
        arma::uword j = held < m ? held++ : m - 1;
        for (; j > 0 && least[j - 1].key > key; --j) least[j] = least[j - 1];
        least[j] = packets[i];
      }
    }
    if (n < k) throw std::out_of_range(kTooFewColumns);
    if (select && strictly_ascending(least, m)) {
      for (arma::uword j = 0; j < k; ++j) out[j] = least[j].index;
      return;
    }
    introsort_prefix(packets, static_cast<std::ptrdiff_t>(n),
                     static_cast<std::ptrdiff_t>(k), KeyLess());
    for (arma::uword j = 0; j < k; ++j) out[j] = packets[j].index;
  }

 private:
  struct Packet {
    int key;
    arma::uword index;
  };
  struct KeyLess {
    bool operator()(const Packet& a, const Packet& b) const {
      return a.key < b.key;
    }
  };

  static bool strictly_ascending(const Packet* p, arma::uword m) {
    for (arma::uword j = 1; j < m; ++j) {
      if (!(p[j - 1].key < p[j].key)) return false;
    }
    return true;
  }

  static constexpr double kKeyScale = 32767.0;
  // Draws of this many columns or more always sort.
  static constexpr arma::uword kMostSelected = 8;

  // Kept between draws so that replicates reuse its storage.
  std::vector<Packet> packets_;
};

}  // namespace tavo

#endif
