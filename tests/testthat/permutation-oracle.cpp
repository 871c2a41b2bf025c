// Reference for the random column draw: the order in which std::sort leaves
// (key, index) pairs, listed by index, when it compares the keys alone.
#include <Rcpp.h>
#include <algorithm>
#include <utility>
#include <vector>

// 1-based indices of `keys` in the order std::sort puts them.
// [[Rcpp::export]]
Rcpp::IntegerVector sort_by_key(Rcpp::IntegerVector keys) {
  typedef std::pair<int, int> KeyIndex;
  std::vector<KeyIndex> pairs;
  for (int i = 0; i < keys.size(); ++i) pairs.push_back(KeyIndex(keys[i], i + 1));
  std::sort(pairs.begin(), pairs.end(),
            [](const KeyIndex& a, const KeyIndex& b) { return a.first < b.first; });
  Rcpp::IntegerVector out(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) out[i] = pairs[i].second;
  return out;
}

// Keys on which std::sort's quicksort degenerates, so that it falls back to
// heap sort: McIlroy's adversary ("A killer adversary for quicksort",
// 1999) fixes the keys while std::sort compares them. Every key starts as
// "gas"; when two gas keys meet, one of them is frozen to the next solid
// value. `low` freezes ascending values below the gas, which makes every
// left part small; otherwise descending values above it make every right
// part small, so the degenerate ranges hold the first positions.
// [[Rcpp::export]]
Rcpp::IntegerVector quicksort_adversary(int n, bool low) {
  const int gas = low ? n : -1;
  std::vector<int> key(n, gas);
  int solid = low ? 0 : n;
  int candidate = 0;
  std::vector<int> order(n);
  for (int i = 0; i < n; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](int x, int y) {
    if (key[x] == gas && key[y] == gas) {
      key[x == candidate ? x : y] = low ? solid++ : --solid;
    }
    if (key[x] == gas) {
      candidate = x;
    } else if (key[y] == gas) {
      candidate = y;
    }
    return key[x] < key[y];
  });
  return Rcpp::IntegerVector(key.begin(), key.end());
}
