// The real SentencePiece tokenizer of the vector tests: trained by spm_train and exported to
// tokenizer.json by tests/ort/make_tokenizer.py, with spm_encode as the oracle of its ids.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace qv::test {

// True when spm_train, spm_encode and Debian's Python with sentencepiece are there.
bool have_sentencepiece();
// Writes spm.model and tokenizer.json into `dir`; false when the script fails.
bool make_spm_tokenizer(const std::filesystem::path& dir);
// `count` mixed Chinese, English and full-width texts made from `seed`, one per element.
std::vector<std::string> mixed_texts(const std::filesystem::path& dir, int count, int seed);
// spm_encode's ids of each text (one line each) with the model in `dir`.
std::vector<std::vector<std::uint32_t>> spm_encode_ids(const std::filesystem::path& dir,
                                                       const std::vector<std::string>& texts);

}  // namespace qv::test
