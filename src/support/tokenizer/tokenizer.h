// A reader of `tokenizer.json` files (the format of the Hugging Face tokenizers library) for
// what an XLM-RoBERTa-style SentencePiece tokenizer uses, and the encoder of texts to ids:
//  - added tokens, matched in the raw text before anything else (lstrip/rstrip honoured);
//  - normalizers Sequence, Precompiled (SentencePiece's double-array charsmap, longest prefix
//    first as SentencePiece applies it), Replace (a string or a regular expression) and NFKC;
//  - the Metaspace pre-tokenizer (replacement, prepend scheme, split);
//  - the Unigram model (Viterbi over piece scores, unk_id, byte_fallback);
//  - TemplateProcessing and RobertaProcessing for the special tokens of a single sequence;
//  - the file's own truncation and padding.
// Any other type of normalizer, pre-tokenizer, model or post-processor is refused at load with
// its name, so a file we would encode wrongly never loads.
//
// Thread safety: a loaded Tokenizer is immutable; `encode` may run on many threads at once.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::tokenizer {

class Tokenizer {
 public:
  struct Impl;

  // Parses the whole file text. The error text says what is wrong (the JSON parser's text, or
  // the unsupported type by name).
  static std::expected<Tokenizer, std::string> from_json(std::string_view json_text);

  // The ids of `text` (UTF-8; invalid bytes are read as U+FFFD), with the post-processor's
  // special tokens when `add_special_tokens`, then truncated and padded as the file says.
  std::expected<std::vector<std::uint32_t>, std::string> encode(std::string_view text,
                                                                bool add_special_tokens) const;

  std::size_t vocab_size() const;

 private:
  explicit Tokenizer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qv::tokenizer
