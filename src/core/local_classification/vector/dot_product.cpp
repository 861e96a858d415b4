/*
 * Multiplies two vectors element by element and adds up the products.
 */
#include "core/local_classification/vector/dot_product.h"

#include <algorithm>

namespace qv::core::local_classification::vector {

float dot_product(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  // Adding to -0.0 keeps even a negative zero unchanged.
  float sum = -0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float p = a[i] * b[i];
    sum = sum + p;
  }
  return sum;
}

}  // namespace qv::core::local_classification::vector
