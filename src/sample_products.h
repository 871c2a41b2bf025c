// The products of centred samples that the tests' traces are read off: one
// cache per sample (its centred columns, its Gram matrix or its d x d
// products, each formed once, when first needed) and one per pair of samples
// (their doubly centred cross-Gram matrix). Every trace of the tests comes
// from these caches, through the closed forms' own code (closed_forms.h), so
// a sample's traces are the estimators' doubles (A1_i, A3_i,
// C1_i_eq / (8 P(n, 6)), A2_ir, A21_ir) wherever both take the same form.
//
// Routes, by shape (closed_form::pairs_square() and c1_square(), the one
// place of that choice for a sample's own traces; a test of three or more
// samples may take the d x d forms for all of them, Samples below): a
// square sample keeps its columns less the plain mean and their n x n Gram
// matrix K (U-centred in place once a trace needs it; U-centring removes
// any common shift exactly); a small sample (d <= n) keeps its columns
// centred by the two-pass mean and the upper triangle of M = YY'.
#ifndef TAVO_SAMPLE_PRODUCTS_H
#define TAVO_SAMPLE_PRODUCTS_H

#include <RcppArmadillo.h>

#include <memory>
#include <vector>

#include "closed_forms.h"
#include "scratch.h"

namespace tavo {
namespace traces {

using gram::uword;

// What a sample's products are formed for: its centred columns alone (for
// the cross products of another sample's traces), its Gram matrix as well
// (for its tr(Sigma^2 Sigma_other)), or that and its own traces up to
// tr(Sigma^2) or tr(Sigma^3).
enum class Use { kColumns, kGram, kSquares, kCubes };

// Which forms a sample's products take: the closed forms' choice by its own
// shape, or the d x d forms (for a sample with d <= n and more than
// gram::kFewColumns columns, which the caller checks).
enum class Route { kClosedForm, kSmall };

// The Gram matrix of K samples' exactly centred columns, given by the caller
// for data that are not held as dense matrices (sparse, on disk, read block
// by block): N x N, column-major, the samples' columns one after the other.
// Sample k is columns offset .. offset + n - 1, on d rows, with its mean
// column.
struct GivenGram {
  const double* pooled;
  uword N;
  uword offset;
  uword n;
  uword d;
  arma::vec mean;
};

// The d x d products of a sample's exactly centred columns Y, given by the
// caller for data not held in base matrices (products_of_groups() in R): M
// and, for the cubic traces, Q = sum_i q_i Y_i Y_i' (d x d, full,
// column-major, outliving the sample; Q null without them), with
// q_i = ||Y_i||^2, t = sum_i q_i, qq = sum_i q_i^2, q3 = sum_i q_i^3 and
// w = sum_i q_i Y_i, and the sample's mean column.
struct GivenProducts {
  uword n, d;
  const double* M;
  const double* Q;
  double t, qq, q3;
  arma::vec w, mean;
};

class SampleProducts {
 public:
  SampleProducts(const arma::mat& X, Use use, Route route = Route::kClosedForm);
  // A sample whose Gram matrix is given: the n x n forms, whatever d.
  SampleProducts(const GivenGram& given, Use use);
  // A sample whose d x d products are given: the d x d forms, whatever n;
  // its tr(Sigma^3) is the large-sample form (no n x n matrix).
  SampleProducts(const GivenProducts& given, Use use);
  SampleProducts(const SampleProducts&) = delete;
  SampleProducts& operator=(const SampleProducts&) = delete;

  uword n() const { return n_; }
  uword d() const { return d_; }
  // The given Gram matrix, or null for a sample held as data.
  const GivenGram* given() const { return given_.get(); }
  // The route: n x n forms (square) or d x d forms (small); a sample formed
  // for its columns alone is neither.
  bool square() const { return static_cast<bool>(gram_); }
  bool small() const { return static_cast<bool>(small_) || static_cast<bool>(products_); }

  // tr(Sigma), tr(Sigma^2), tr(Sigma^3) where `use` asks for them (tr(Sigma)
  // always, for a given Gram matrix) and the sample has enough columns; NaN
  // otherwise.
  double tr1 = closed_form::kUndefined;
  double tr2 = closed_form::kUndefined;
  double tr3 = closed_form::kUndefined;

  // Whether tr3 left out the C1 sum's off-diagonal cubes, beyond their
  // budget (closed_form::cube_sum_in_budget()).
  bool large_sample() const { return large_sample_; }

  // The mean column (two-pass: the mean taken off the columns plus the mean
  // of what is left).
  arma::vec mean() const;
  // Whether the plain mean of every row is finite: samples held as data.
  bool mean_is_finite() { return columns().mean.plain.is_finite(); }
  // The bordered columns, formed with the plain mean if not yet at hand:
  // samples held as data.
  const closed_form::Bordered& columns();
  // The U-centred Gram matrix (upper triangle at least): square samples.
  const arma::mat& u_centred();
  // An n x n scratch matrix for a cross product: square samples.
  arma::mat& spare();
  // M (upper triangle), M mirrored into a full matrix, and the upper
  // triangle of M^2: small samples.
  const arma::mat& m() const { return products_ ? given_M_ : small_->M.m; }
  const arma::mat& m_full();
  const arma::mat& m_squared();
  // The upper triangle of the unbiased covariance matrix (d x d).
  const arma::mat& covariance();
  // The sum v of the centred columns (d doubles; zeros for given products)
  // and sum_i ||Y_i||^2: samples with columns or products.
  const double* column_sum();
  double column_square_sum();
  // Whether the sample is held as data (not given products).
  bool has_columns() const { return !products_ && !given_; }
  // The upper triangle of Q = sum_i q_i Y_i Y_i', q_i = ||Y_i||^2: small
  // samples. It serves every cross trace tr(Sigma^2 Sigma_other) of the
  // sample at O(d^2) each.
  const arma::mat& weighted_outer();

 private:
  const arma::mat* X_;  // null for a given Gram matrix or products
  std::unique_ptr<GivenGram> given_;
  std::unique_ptr<GivenProducts> products_;
  arma::mat given_M_, given_Q_;  // views of the given products
  arma::vec zero_sum_;
  const uword n_, d_;
  bool u_ = false;         // gram_ holds U
  bool mirrored_ = false;  // small_->M is full
  bool large_sample_ = false;
  // The bordered columns: small_->Y for small samples, else columns_.
  const closed_form::Bordered* bordered() const {
    return small_ ? &small_->Y : columns_.get();
  }
  std::unique_ptr<closed_form::Bordered> columns_;
  std::unique_ptr<closed_form::SmallForms> small_;
  std::unique_ptr<Scratch> gram_, spare_, M2_, covariance_, Q_;
  void square_traces(bool cubes);
};

// Two samples with equal row counts d >= 1: the cross traces, from their
// doubly centred cross-Gram matrix C = Y_a'Y_b (formed once) or, for two
// small samples, from their d x d products.
class SamplePair {
 public:
  SamplePair(SampleProducts& a, SampleProducts& b) : a_(a), b_(b) {}
  SamplePair(const SamplePair&) = delete;
  SamplePair& operator=(const SamplePair&) = delete;

  // Samples held as data, or both with a given Gram matrix.
  //
  // tr(Sigma_a Sigma_b): A2_ir.
  double cross_trace();
  // tr(Sigma_a^2 Sigma_b) (`a_first`) or tr(Sigma_a Sigma_b^2): A21_ir.
  double cross_square_trace(bool a_first);
  // C, n_a x n_b, doubly centred: the body of a bordered (n_a + 1) x
  // (n_b + 1) matrix, so its columns start n_a + 1 doubles apart.
  const double* centred_block();
  uword block_stride() const { return a_.n() + 1; }

 private:
  SampleProducts& a_;
  SampleProducts& b_;
  std::unique_ptr<Scratch> C_;
  double squares_ = 0.0;  // ||C||_F^2
};

// The K samples of a test, on the same d rows, and their pairs, each pair's
// products formed when first asked for.
class Samples {
 public:
  // `data` must outlive the samples; one route per sample.
  Samples(const std::vector<arma::mat>& data, const std::vector<Use>& uses,
          const std::vector<Route>& routes);
  // Given Gram matrices (their pooled matrix must outlive the samples).
  Samples(const std::vector<GivenGram>& given, const std::vector<Use>& uses);
  // Given d x d products (which must outlive the samples).
  Samples(const std::vector<GivenProducts>& given, const std::vector<Use>& uses);
  uword size() const { return samples_.size(); }
  uword d() const { return d_; }
  SampleProducts& sample(uword k) { return *samples_[k]; }
  // Samples k < l, d >= 1.
  SamplePair& pair(uword k, uword l);

 private:
  const uword d_;
  std::vector<std::unique_ptr<SampleProducts>> samples_;
  std::vector<std::unique_ptr<SamplePair>> pairs_;  // (k, l) at k K + l
};

}  // namespace traces
}  // namespace tavo

#endif
