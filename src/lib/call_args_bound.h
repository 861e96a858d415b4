// The bound on what one command call may bring into memory, checked by every transport on the
// argument's raw form, before anything is parsed or copied.
//
// Two bounds, because the text's length alone says little about the tree a JSON parser builds:
// a long string costs about its length, while "[1,1,1,...]" costs some 20 bytes of nodes per two
// bytes of text.
// - kMaxCallArgsBytes: the largest argument the pages send is the base64 text of a layered PSD
//   export, up to 360,000,000 characters (256 MiB of file); the layer workspace record (256 MiB
//   of JSON) and pasted or dropped pictures as data URLs (50 MiB of bytes, about 70 MB of text)
//   come next. 384 MiB keeps the PSD text, its path and the JSON around it.
// - kMaxCallArgsValues: JSON values of one argument, counted as the parser would make them. The
//   largest trees the pages send (a canvas or workflow document, a selection of every asset of a
//   100,000-asset library) stay well under a million; a million values of the worst shape cost
//   about 100 MB of nodes.
// Raw bytes payloads have only the first bound: they are copied once, never parsed.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace qv::lib {

inline constexpr std::size_t kMaxCallArgsBytes = std::size_t{384} << 20;
inline constexpr std::size_t kMaxCallArgsValues = 1'000'000;

inline constexpr std::string_view kCallArgsTooLargeText = "命令参数超过 384 MiB 上限，已拒绝";
inline constexpr std::string_view kCallArgsTooManyValuesText =
    "命令参数超过 1000000 个值的上限，已拒绝";

// The refusal text for an argument that announces `size` bytes (text or raw bytes), if over the
// bound. Cheap: for transports that know the size before reading the argument.
std::optional<std::string_view> refuse_call_args_size(std::size_t size);

// The refusal text for a JSON argument text over either bound, if it is. Scans the text once
// without allocating; text that is not JSON is left for the parser to refuse.
std::optional<std::string_view> refuse_call_args_text(std::string_view text);

// An upper bound on the JSON values the parser would make of `text`, counted up to `limit` + 1
// at most: one, plus one per comma and per opening bracket outside strings.
std::size_t count_json_values(std::string_view text, std::size_t limit);

}  // namespace qv::lib
