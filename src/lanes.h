// Two doubles at a time for the passes of the closed forms over n d and n^2
// entries. Compilers do not vectorise these loops at R's usual -O2 (a sum
// would need reassociation, a copy an epilogue loop), so the kernels are
// written for a pair of lanes: GCC's and Clang's vector extension where the
// compiler has it (SSE2 on x86-64, NEON on ARM), two plain doubles
// elsewhere, the same arithmetic either way.
//
// A kernel is a generic lambda op(w, i, ...) in which w is Two (entries i
// and i + 1) or One (entry i alone): W::load(p + i) and W::store(p + i, v)
// read and write through the width W = decltype(w), and the arithmetic is
// written once for both widths.
#ifndef TAVO_LANES_H
#define TAVO_LANES_H

#include <cstddef>
#include <cstring>

namespace tavo {
namespace lanes {

#if defined(__GNUC__)
typedef double Pair __attribute__((vector_size(16)));
inline Pair pair(double a) { return Pair{a, a}; }
inline double lo(Pair v) { return v[0]; }
inline double hi(Pair v) { return v[1]; }
#else
struct Pair {
  double a, b;
};
inline Pair pair(double a) { return Pair{a, a}; }
inline double lo(Pair v) { return v.a; }
inline double hi(Pair v) { return v.b; }
inline Pair operator+(Pair x, Pair y) { return Pair{x.a + y.a, x.b + y.b}; }
inline Pair operator-(Pair x, Pair y) { return Pair{x.a - y.a, x.b - y.b}; }
inline Pair operator*(Pair x, Pair y) { return Pair{x.a * y.a, x.b * y.b}; }
inline Pair operator+(Pair x, double y) { return x + pair(y); }
inline Pair operator-(Pair x, double y) { return x - pair(y); }
inline Pair operator*(Pair x, double y) { return x * pair(y); }
inline Pair operator+(double x, Pair y) { return pair(x) + y; }
inline Pair operator-(double x, Pair y) { return pair(x) - y; }
inline Pair operator*(double x, Pair y) { return pair(x) * y; }
inline Pair& operator+=(Pair& x, Pair y) { return x = x + y; }
inline Pair& operator-=(Pair& x, Pair y) { return x = x - y; }
#endif

// Entries i and i + 1.
struct Two {
  typedef Pair type;
  static Pair load(const double* p) {
    Pair v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static void store(double* p, Pair v) { std::memcpy(p, &v, sizeof v); }
  static Pair zero() { return pair(0.0); }
};

// Entry i alone.
struct One {
  typedef double type;
  static double load(const double* p) { return *p; }
  static void store(double* p, double v) { *p = v; }
  static double zero() { return 0.0; }
};

// op(w, i) for every i in [0, len): pairs first, the odd entry last.
template <typename Op>
inline void each(std::size_t len, Op op) {
  std::size_t i = 0;
  for (; i + 2 <= len; i += 2) op(Two(), i);
  if (i < len) op(One(), i);
}

// K sums over i in [0, len), in the order of gram::sum_range(): the entries
// i = 4t + l go to partial sum l (pairs of partial sums 0, 1 and 2, 3),
// the last len mod 4 entries join partial sum 0 in order, and the result is
// (s0 + s1) + (s2 + s3). op(w, i, acc) adds entry i's terms into acc[0],
// ..., acc[K - 1] (of type W::type).
template <int K, typename Op>
inline void sums(std::size_t len, Op op, double* out) {
  Pair a[K], b[K];
  for (int k = 0; k < K; ++k) a[k] = b[k] = Two::zero();
  std::size_t i = 0;
  for (; i + 4 <= len; i += 4) {
    op(Two(), i, a);
    op(Two(), i + 2, b);
  }
  double s[K];
  for (int k = 0; k < K; ++k) s[k] = lo(a[k]);
  for (; i < len; ++i) op(One(), i, s);
  for (int k = 0; k < K; ++k) out[k] = (s[k] + hi(a[k])) + (lo(b[k]) + hi(b[k]));
}

// One such sum.
template <typename Op>
inline double sum(std::size_t len, Op op) {
  double out;
  sums<1>(len, op, &out);
  return out;
}

// sum_i a_i b_i over [0, len), in the order of sums().
inline double dot(const double* a, const double* b, std::size_t len) {
  return sum(len, [=](auto w, std::size_t i, auto* acc) {
    using W = decltype(w);
    acc[0] += W::load(a + i) * W::load(b + i);
  });
}

// sum_i a_i^2 over [0, len), in the order of sums().
inline double squares(const double* a, std::size_t len) {
  return sum(len, [=](auto w, std::size_t i, auto* acc) {
    using W = decltype(w);
    const auto e = W::load(a + i);
    acc[0] += e * e;
  });
}

// total_i += x_i over [0, len).
inline void add_to(double* total, const double* x, std::size_t len) {
  each(len, [=](auto w, std::size_t i) {
    using W = decltype(w);
    W::store(total + i, W::load(total + i) + W::load(x + i));
  });
}

}  // namespace lanes
}  // namespace tavo

#endif
