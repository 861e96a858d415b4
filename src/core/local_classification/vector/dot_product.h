// Similarity of two embeddings. Its unit is compiled with -ffp-contract=off so the result is the
// same on every machine and build: float32 products summed in index order from -0.0, no fused
// multiply-add.
#pragma once

#include <span>

namespace qv::core::local_classification::vector {

// Over the common length of the two.
float dot_product(std::span<const float> a, std::span<const float> b);

}  // namespace qv::core::local_classification::vector
