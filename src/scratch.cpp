#include "scratch.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#if defined(MADV_HUGEPAGE)
#define TAVO_HUGE_PAGES
#endif
#endif

namespace tavo {

using arma::uword;

namespace {

constexpr std::size_t kHugePage = std::size_t(2) << 20;

// The first address in `block` aligned to a huge page.
void* huge_aligned(void* block) {
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(block);
  return reinterpret_cast<void*>((a + kHugePage - 1) & ~(kHugePage - 1));
}

}  // namespace

// Below a huge page, or where huge pages are not available, malloc();
// otherwise an anonymous mapping of whole huge pages, one more than the
// matrix needs, so that the matrix can start on a huge-page boundary.
Scratch::Scratch(uword rows, uword cols)
    : block_(nullptr), bytes_(0), m(allocate(rows, cols), rows, cols, false, true) {}

double* Scratch::allocate(uword rows, uword cols) {
  const std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * sizeof(double);
  double* start = nullptr;
#if defined(TAVO_HUGE_PAGES)
  if (bytes >= kHugePage) {
    // Whole huge pages, or the tail of the matrix would fault page by page.
    const std::size_t pages = (bytes + kHugePage - 1) & ~(kHugePage - 1);
    void* block = mmap(nullptr, pages + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED) throw std::bad_alloc();
    block_ = block;
    bytes_ = pages + kHugePage;
    start = static_cast<double*>(huge_aligned(block));
    madvise(start, pages, MADV_HUGEPAGE);
  }
#endif
  if (start == nullptr) {
    block_ = std::malloc(std::max(bytes, sizeof(double)));
    if (block_ == nullptr) throw std::bad_alloc();
    start = static_cast<double*>(block_);
  }
  return start;
}

Scratch::~Scratch() {
#if defined(TAVO_HUGE_PAGES)
  if (bytes_ > 0) {
    munmap(block_, bytes_);
    return;
  }
#endif
  std::free(block_);
}

}  // namespace tavo
