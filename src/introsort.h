// The introsort of GNU libstdc++'s std::sort, step for step: the same
// comparisons and the same moves, so elements with equal keys end where
// std::sort of libstdc++ leaves them. Other standard libraries (libc++ on
// macOS) order ties differently; the column draw uses this sort so that a
// seed gives the same columns on every platform.
//
// The steps: while a range holds more than 16 elements, move the median of
// its second, middle and last elements to its front, partition the rest
// around it without bounds checks, sort the right part recursively and go on
// with the left part; after 2 floor(log2 n) levels a range is heap-sorted
// instead. A final insertion sort (guarded over the first 16 elements,
// unguarded beyond) finishes.
//
// introsort_prefix() arranges only the first k positions as the full sort
// would: a right part that starts at k or later is left alone. Its elements
// are no smaller than any element before it, so the final insertion sort
// never moves them below k, and the prefix comes out exactly as in the full
// sort. With k = n it is the full sort.
#ifndef TAVO_INTROSORT_H
#define TAVO_INTROSORT_H

#include <algorithm>
#include <cstddef>
#include <utility>

namespace tavo {
namespace introsort_detail {

constexpr std::ptrdiff_t kThreshold = 16;

template <typename T, typename Less>
void move_median_to_first(T* result, T* a, T* b, T* c, Less less) {
  if (less(*a, *b)) {
    if (less(*b, *c)) {
      std::swap(*result, *b);
    } else if (less(*a, *c)) {
      std::swap(*result, *c);
    } else {
      std::swap(*result, *a);
    }
  } else if (less(*a, *c)) {
    std::swap(*result, *a);
  } else if (less(*b, *c)) {
    std::swap(*result, *c);
  } else {
    std::swap(*result, *b);
  }
}

template <typename T, typename Less>
T* unguarded_partition(T* first, T* last, T* pivot, Less less) {
  while (true) {
    while (less(*first, *pivot)) ++first;
    --last;
    while (less(*pivot, *last)) --last;
    if (!(first < last)) return first;
    std::swap(*first, *last);
    ++first;
  }
}

template <typename T, typename Less>
T* unguarded_partition_pivot(T* first, T* last, Less less) {
  T* mid = first + (last - first) / 2;
  move_median_to_first(first, first + 1, mid, last - 1, less);
  return unguarded_partition(first + 1, last, first, less);
}

template <typename T, typename Less>
void push_heap(T* first, std::ptrdiff_t hole, std::ptrdiff_t top, T value,
               Less less) {
  std::ptrdiff_t parent = (hole - 1) / 2;
  while (hole > top && less(first[parent], value)) {
    first[hole] = first[parent];
    hole = parent;
    parent = (hole - 1) / 2;
  }
  first[hole] = value;
}

template <typename T, typename Less>
void adjust_heap(T* first, std::ptrdiff_t hole, std::ptrdiff_t len, T value,
                 Less less) {
  const std::ptrdiff_t top = hole;
  std::ptrdiff_t child = hole;
  while (child < (len - 1) / 2) {
    child = 2 * (child + 1);
    if (less(first[child], first[child - 1])) child--;
    first[hole] = first[child];
    hole = child;
  }
  if ((len & 1) == 0 && child == (len - 2) / 2) {
    child = 2 * (child + 1);
    first[hole] = first[child - 1];
    hole = child - 1;
  }
  push_heap(first, hole, top, value, less);
}

template <typename T, typename Less>
void make_heap(T* first, T* last, Less less) {
  const std::ptrdiff_t len = last - first;
  if (len < 2) return;
  std::ptrdiff_t parent = (len - 2) / 2;
  while (true) {
    adjust_heap(first, parent, len, first[parent], less);
    if (parent == 0) return;
    parent--;
  }
}

template <typename T, typename Less>
void pop_heap(T* first, T* last, T* result, Less less) {
  const T value = *result;
  *result = *first;
  adjust_heap(first, std::ptrdiff_t(0), last - first, value, less);
}

// The heap sort of a whole range (std::partial_sort with middle = last).
template <typename T, typename Less>
void heap_sort(T* first, T* last, Less less) {
  make_heap(first, last, less);
  while (last - first > 1) {
    --last;
    pop_heap(first, last, last, less);
  }
}

template <typename T, typename Less>
void unguarded_linear_insert(T* last, Less less) {
  const T value = *last;
  T* next = last - 1;
  while (less(value, *next)) {
    *last = *next;
    last = next;
    --next;
  }
  *last = value;
}

template <typename T, typename Less>
void insertion_sort(T* first, T* last, Less less) {
  if (first == last) return;
  for (T* i = first + 1; i != last; ++i) {
    if (less(*i, *first)) {
      const T value = *i;
      std::move_backward(first, i, i + 1);
      *first = value;
    } else {
      unguarded_linear_insert(i, less);
    }
  }
}

template <typename T, typename Less>
void final_insertion_sort(T* first, T* last, Less less) {
  if (last - first > kThreshold) {
    insertion_sort(first, first + kThreshold, less);
    for (T* i = first + kThreshold; i != last; ++i) {
      unguarded_linear_insert(i, less);
    }
  } else {
    insertion_sort(first, last, less);
  }
}

// Partitions as std::sort's introsort loop does, skipping every right part
// that starts at `needed` or later; `*done` ends up at the smallest start of
// a skipped part (below it every range has been treated in full).
template <typename T, typename Less>
void introsort_loop(T* first, T* last, std::ptrdiff_t depth_limit,
                    T* needed, T** done, Less less) {
  while (last - first > kThreshold) {
    if (depth_limit == 0) {
      heap_sort(first, last, less);
      return;
    }
    --depth_limit;
    T* cut = unguarded_partition_pivot(first, last, less);
    if (cut < needed) {
      introsort_loop(cut, last, depth_limit, needed, done, less);
    } else if (cut < *done) {
      *done = cut;
    }
    last = cut;
  }
}

inline std::ptrdiff_t floor_log2(std::ptrdiff_t n) {
  std::ptrdiff_t k = 0;
  while (n > 1) {
    n >>= 1;
    ++k;
  }
  return k;
}

}  // namespace introsort_detail

// Puts into first[0 .. k-1] what libstdc++'s std::sort(first, first + n,
// less) puts there; the rest of the range is left in some order.
template <typename T, typename Less>
void introsort_prefix(T* first, std::ptrdiff_t n, std::ptrdiff_t k,
                      Less less) {
  namespace d = introsort_detail;
  if (n == 0) return;
  T* last = first + n;
  T* done = last;
  d::introsort_loop(first, last, 2 * d::floor_log2(n),
                    first + std::min(k, n), &done, less);
  d::final_insertion_sort(first, done, less);
}

}  // namespace tavo

#endif
