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
