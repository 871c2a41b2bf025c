// The failure texts of the routines. They are the texts that Armadillo's own
// checks give for the same faults (the routines were first written on top of
// those checks, and callers match on them), so each is written here once.
#ifndef TAVO_MESSAGES_H
#define TAVO_MESSAGES_H

#include <stdexcept>
#include <string>

namespace tavo {

// Two vectors of different lengths meet in an inner product.
[[noreturn]] inline void throw_length_mismatch() {
  throw std::logic_error("dot(): objects must have the same number of elements");
}

// A draw of k distinct columns out of fewer than k.
constexpr const char* kTooFewColumns = "Col::head(): size out of bounds";

// A work matrix whose element count does not fit 32 bits.
[[noreturn]] inline void throw_too_large() {
  throw std::logic_error(
      "Mat::init(): requested size is too large; suggest to enable ARMA_64BIT_WORD");
}

// A column of `rows` rows copied into a column of `expected` rows.
[[noreturn]] inline void throw_column_size(unsigned long long expected,
                                           unsigned long long rows) {
  throw std::logic_error(
      "copy into submatrix: incompatible matrix dimensions: " +
      std::to_string(expected) + "x1 and " + std::to_string(rows) + "x1");
}

}  // namespace tavo

#endif
