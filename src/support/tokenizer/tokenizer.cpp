/*
 * Loads a tokenizer.json with a Unigram model and turns text into token ids. from_json checks the
 * JSON and fills one Impl, which encode then only reads. encode cuts the text at added tokens;
 * each stretch between them is normalized, split into words where a Metaspace asks for it, and
 * segmented by a best-score search over a trie of the vocabulary. Truncation comes next, then the
 * special tokens of the template, then padding, so truncation has to reserve room for the special
 * tokens.
 */
#include "support/tokenizer/tokenizer.h"

#include <re2/re2.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <variant>

#include "support/base64.h"
#include "support/unicode.h"

namespace qv::tokenizer {

namespace {

using Json = nlohmann::json;
using Fail = std::unexpected<std::string>;

// SentencePiece's penalty below the lowest piece score for a character no piece covers.
constexpr double kUnkPenalty = 10.0;
// Longer added-token or piece matches than this are not looked for (the trie bounds itself).
constexpr std::size_t kMaxDarts = 1u << 28;

// ---- text helpers -----------------------------------------------------------------------

// Length of the UTF-8 sequence at the start of `s` (1 for an invalid byte).
std::size_t char_len(std::string_view s) {
  // Reads s[0], so `s` must not be empty. The lead byte only suggests a length: 0xE2 suggests 3,
  // and the result is 3 only if three bytes are there and form valid UTF-8.
  const auto c = static_cast<unsigned char>(s[0]);
  std::size_t n = c < 0x80           ? 1
                  : (c >> 5) == 0x6  ? 2
                  : (c >> 4) == 0xE  ? 3
                  : (c >> 3) == 0x1E ? 4
                                     : 1;
  if (n > s.size() || !text::is_valid_utf8(s.substr(0, n))) return 1;
  return n;
}

// Bytes from 0x80 up are parts of longer characters, so they never count as space here.
bool ascii_space(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x80 && text::is_white_space(u);
}

// Builds a new string from left to right, so text put in by `to` is not searched again. An empty
// `from` would match without moving `pos` and loop forever, hence the early return.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// ---- normalizers ------------------------------------------------------------------------

// SentencePiece's precompiled character map: a darts-clone double array over UTF-8 bytes whose
// leaves are offsets of NUL-terminated replacements in the trailing blob.
struct Precompiled {
  std::vector<std::uint32_t> units;
  std::string normalized;

  // The blob is a little-endian 32-bit byte count, that many bytes of trie units, then the
  // replacement texts. A count of 8 means two units, with the texts starting at byte 12.
  static std::expected<Precompiled, std::string> parse(const std::vector<std::uint8_t>& blob) {
    if (blob.size() < 4) return Fail("precompiled_charsmap 太短");
    const std::uint32_t trie_bytes =
        blob[0] | (blob[1] << 8) | (blob[2] << 16) | (static_cast<std::uint32_t>(blob[3]) << 24);
    // The blob has at least 4 bytes here, so size - 4 cannot wrap. Once this test has passed, each
    // unit read below lies inside the blob.
    if (trie_bytes % 4 != 0 || trie_bytes > blob.size() - 4 || trie_bytes / 4 > kMaxDarts) {
      return Fail("precompiled_charsmap 的字典树长度无效");
    }
    Precompiled p;
    p.units.resize(trie_bytes / 4);
    for (std::size_t i = 0; i < p.units.size(); ++i) {
      const std::uint8_t* b = blob.data() + 4 + i * 4;
      p.units[i] = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    p.normalized.assign(reinterpret_cast<const char*>(blob.data()) + 4 + trie_bytes,
                        blob.size() - 4 - trie_bytes);
    return p;
  }

  // A unit packs its fields into 32 bits: the label in bits 0 to 7, the leaf flag in bit 8, the
  // offset from bit 10 up. label() keeps bit 31 as well, so a unit with that bit set never equals
  // an input byte.
  static bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1) != 0; }
  static std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
  static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xFF); }
  // Bit 9 widens the offset's reach: (u & 512) >> 6 is 8 when the bit is set, so the offset is
  // shifted left by 8, otherwise by 0.
  static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

  // The longest prefix of `s` with a replacement: (bytes matched, replacement).
  std::optional<std::pair<std::size_t, std::string_view>> longest(std::string_view s) const {
    if (units.empty()) return std::nullopt;
    std::optional<std::pair<std::size_t, std::string_view>> best;
    std::size_t pos = offset(units[0]);
    for (std::size_t i = 0; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      // The offset XOR the input byte gives the child's slot. Slots of different parents are
      // interleaved, so the label check below decides whether the slot really is this child.
      pos ^= c;
      if (pos >= units.size()) break;
      const std::uint32_t u = units[pos];
      if (label(u) != c) break;
      pos ^= offset(u);
      if (pos >= units.size()) break;
      // The value sits in the unit at the node's own offset, where `pos` now points. The walk goes
      // on after a hit and a later hit overwrites `best`, which leaves the longest match.
      if (has_leaf(u)) {
        const std::uint32_t v = value(units[pos]);
        if (v >= normalized.size()) break;
        // Without a closing NUL the replacement runs to the end of the blob.
        const std::size_t end = normalized.find('\0', v);
        best.emplace(i + 1,
                     std::string_view(normalized)
                         .substr(v, (end == std::string::npos ? normalized.size() : end) - v));
      }
    }
    return best;
  }

  // Replaces the longest mapped prefix at each position; where none matches, it copies one whole
  // character, so matching never starts in the middle of one. An invalid byte becomes U+FFFD.
  std::string apply(std::string_view s) const {
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
      if (auto hit = longest(s)) {
        out.append(hit->second);
        s.remove_prefix(hit->first);
        continue;
      }
      const std::size_t n = char_len(s);
      if (n == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
        out.append("\xEF\xBF\xBD");
      } else {
        out.append(s.substr(0, n));
      }
      s.remove_prefix(n);
    }
    return out;
  }
};

struct Replace {
  std::string literal;               // when the pattern is a string
  std::shared_ptr<const RE2> regex;  // when it is a regular expression
  std::string content;
  std::string rewrite;  // `content` with RE2's rewrite escapes doubled
};

struct Nfkc {};
struct Normalizer;
using NormalizerList = std::vector<Normalizer>;
struct Normalizer {
  std::variant<Precompiled, Replace, Nfkc> kind;
};

// Runs the normalizers in list order, each on the output of the one before.
std::string apply(const NormalizerList& list, std::string s) {
  for (const Normalizer& n : list) {
    if (const auto* p = std::get_if<Precompiled>(&n.kind)) {
      s = p->apply(s);
    } else if (const auto* r = std::get_if<Replace>(&n.kind)) {
      if (r->regex) {
        RE2::GlobalReplace(&s, *r->regex, r->rewrite);
      } else {
        replace_all(s, r->literal, r->content);
      }
    } else {
      UErrorCode status = U_ZERO_ERROR;
      const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
      if (U_SUCCESS(status)) {
        icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
        icu::UnicodeString out = nfkc->normalize(u, status);
        if (U_SUCCESS(status)) {
          // toUTF8String appends, so `s` is emptied first, but only after both ICU steps have
          // succeeded; on an ICU error the text goes on unchanged.
          s.clear();
          out.toUTF8String(s);
        }
      }
    }
  }
  return s;
}

// ---- pieces of the file -------------------------------------------------------------------

struct AddedToken {
  std::uint32_t id = 0;
  std::string content;
  // Whether a match also swallows the ASCII white space before it (lstrip) or after it (rstrip).
  bool lstrip = false;
  bool rstrip = false;
};

// When a section gets the replacement put in front. kFirst does so only while no added token has
// been met in the text.
enum class Prepend { kAlways, kFirst, kNever };

struct Metaspace {
  std::string replacement = "\xE2\x96\x81";  // ▁
  Prepend prepend = Prepend::kAlways;
  // When false, a section goes to the model as one word.
  bool split = true;
};

// A byte trie over the pieces, for the prefixes of a position.
struct PieceTrie {
  struct Node {
    std::unordered_map<unsigned char, std::uint32_t> next;
    // Index of the piece that ends at this node; -1 for a node that is only a step towards longer
    // pieces.
    std::int64_t id = -1;
  };
  // Node 0 is the root and exists from the start, so a walk over an empty trie needs no special
  // case.
  std::vector<Node> nodes{1};
  void insert(std::string_view s, std::uint32_t id) {
    std::uint32_t n = 0;
    for (unsigned char c : s) {
      auto it = nodes[n].next.find(c);
      if (it == nodes[n].next.end()) {
        // Growing the vector may move its nodes, so the parent is addressed again by index and no
        // reference to it is held.
        nodes.emplace_back();
        const auto fresh = static_cast<std::uint32_t>(nodes.size() - 1);
        nodes[n].next.emplace(c, fresh);
        n = fresh;
      } else {
        n = it->second;
      }
    }
    if (nodes[n].id < 0) nodes[n].id = id;  // the first piece of a text wins
  }
};

struct Unigram {
  // (text, score) pairs; a piece's position is its token id.
  std::vector<std::pair<std::string, double>> vocab;
  std::optional<std::uint32_t> unk_id;
  bool byte_fallback = false;
  // Lowest score in `vocab`; the score of an unknown character is derived from it.
  double min_score = 0.0;
  PieceTrie trie;
  // Text to id, used to find the byte pieces such as "<0x0A>".
  std::unordered_map<std::string, std::uint32_t> ids;
};

struct TemplateItem {
  bool sequence = false;  // the text's own ids; else the special token's ids
  std::vector<std::uint32_t> ids;
};

struct Truncation {
  // Counts the special tokens too, not just the ids of the text.
  std::size_t max_length = 0;
  bool left = false;
};

struct Padding {
  std::optional<std::size_t> fixed;  // none: the longest of the batch, i.e. the text itself
  // The target length is rounded up to a multiple of this; 0 turns rounding off.
  std::size_t multiple = 0;
  bool left = false;
  std::uint32_t pad_id = 0;
};

// ---- reading the JSON -------------------------------------------------------------------

std::string type_of(const Json& j) {
  // No supported type has this placeholder's text, so a part without a type ends in the callers'
  // errors for unsupported types.
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return "(无类型)";
  return j["type"].get<std::string>();
}

// Null stands for a missing key, a JSON null and a `j` that is not an object, so callers treat the
// three alike. The pointer leads into `j` and must not outlive it.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return nullptr;
  return &*it;
}

// Appends to `out` in the order of application; a Sequence recurses into the same list, so nested
// ones end up flat. After an error `out` may hold the entries read so far, and from_json then
// drops the whole Impl.
std::expected<void, std::string> read_normalizer(const Json& j, NormalizerList& out) {
  const std::string type = type_of(j);
  if (type == "Sequence") {
    const Json* list = member(j, "normalizers");
    if (list == nullptr || !list->is_array()) return Fail("Sequence 规范化器缺少 normalizers");
    for (const Json& n : *list) {
      if (auto r = read_normalizer(n, out); !r) return r;
    }
    return {};
  }
  if (type == "Precompiled") {
    const Json* map = member(j, "precompiled_charsmap");
    if (map == nullptr) return {};  // an empty map changes nothing
    if (!map->is_string()) return Fail("precompiled_charsmap 不是文本");
    auto blob = b64::decode(map->get<std::string>());
    if (!blob) return Fail("precompiled_charsmap 无法解码：" + blob.error());
    auto p = Precompiled::parse(*blob);
    if (!p) return Fail(p.error());
    out.push_back({std::move(*p)});
    return {};
  }
  if (type == "Replace") {
    const Json* pattern = member(j, "pattern");
    const Json* content = member(j, "content");
    if (pattern == nullptr || content == nullptr || !content->is_string()) {
      return Fail("Replace 规范化器缺少 pattern 或 content");
    }
    Replace r;
    r.content = content->get<std::string>();
    if (const Json* s = member(*pattern, "String"); s != nullptr && s->is_string()) {
      r.literal = s->get<std::string>();
    } else if (const Json* re = member(*pattern, "Regex"); re != nullptr && re->is_string()) {
      RE2::Options options;
      // A bad pattern is reported through the returned error, so RE2 need not log it as well.
      options.set_log_errors(false);
      auto compiled = std::make_shared<RE2>(re->get<std::string>(), options);
      if (!compiled->ok()) return Fail("Replace 的正则表达式无效：" + compiled->error());
      r.regex = std::move(compiled);
      for (char c : r.content) {
        // In an RE2 rewrite a backslash starts a group reference such as \1; doubled, it stands
        // for itself.
        if (c == '\\') r.rewrite.push_back('\\');
        r.rewrite.push_back(c);
      }
    } else {
      return Fail("Replace 规范化器的 pattern 无效");
    }
    out.push_back({std::move(r)});
    return {};
  }
  if (type == "NFKC") {
    out.push_back({Nfkc{}});
    return {};
  }
  return Fail("不支持的规范化器类型：" + type);
}

// prepend_scheme wins; add_prefix_space is looked at only when the scheme is absent, with true
// meaning always and false never. With neither, the default of always stays.
std::expected<Metaspace, std::string> read_metaspace(const Json& j) {
  Metaspace m;
  if (const Json* r = member(j, "replacement")) {
    // An empty replacement has to be refused: section would cut words of length 0 and never reach
    // the end.
    if (!r->is_string() || r->get<std::string>().empty())
      return Fail("Metaspace 的 replacement 无效");
    m.replacement = r->get<std::string>();
  }
  if (const Json* p = member(j, "prepend_scheme")) {
    const std::string s = p->is_string() ? p->get<std::string>() : "";
    if (s == "always") {
      m.prepend = Prepend::kAlways;
    } else if (s == "first") {
      m.prepend = Prepend::kFirst;
    } else if (s == "never") {
      m.prepend = Prepend::kNever;
    } else {
      return Fail("不支持的 Metaspace prepend_scheme：" + s);
    }
  } else if (const Json* a = member(j, "add_prefix_space"); a != nullptr && a->is_boolean()) {
    m.prepend = a->get<bool>() ? Prepend::kAlways : Prepend::kNever;
  }
  if (const Json* s = member(j, "split"); s != nullptr && s->is_boolean()) m.split = s->get<bool>();
  return m;
}

std::expected<Unigram, std::string> read_unigram(const Json& j) {
  Unigram u;
  const Json* vocab = member(j, "vocab");
  if (vocab == nullptr || !vocab->is_array()) return Fail("Unigram 模型缺少 vocab");
  u.vocab.reserve(vocab->size());
  // Infinity lets the first score replace it; an empty vocabulary sets it to 0 after the loop.
  u.min_score = std::numeric_limits<double>::infinity();
  for (const Json& e : *vocab) {
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number()) {
      return Fail("Unigram 词表项无效");
    }
    const double score = e[1].get<double>();
    // Scores are summed and compared in the path search, which needs finite numbers to order the
    // paths.
    if (!std::isfinite(score)) return Fail("Unigram 词表分数无效");
    const auto id = static_cast<std::uint32_t>(u.vocab.size());
    u.vocab.emplace_back(e[0].get<std::string>(), score);
    u.min_score = std::min(u.min_score, score);
    // An empty piece keeps its place in `vocab`, so later ids do not shift, but in the trie it
    // would put an id on the root.
    if (!u.vocab.back().first.empty()) u.trie.insert(u.vocab.back().first, id);
    // emplace keeps the first id when a text occurs twice, the same choice the trie makes.
    u.ids.emplace(u.vocab.back().first, id);
  }
  if (u.vocab.empty()) u.min_score = 0.0;
  if (const Json* unk = member(j, "unk_id")) {
    // The id must index `vocab`: with 10 pieces, 9 passes and 10 is refused.
    if (!unk->is_number_unsigned() || unk->get<std::uint64_t>() >= u.vocab.size()) {
      return Fail("Unigram 的 unk_id 无效");
    }
    u.unk_id = static_cast<std::uint32_t>(unk->get<std::uint64_t>());
  }
  if (const Json* b = member(j, "byte_fallback"); b != nullptr && b->is_boolean()) {
    u.byte_fallback = b->get<bool>();
  }
  return u;
}

// The range is tested in 64 bits before narrowing, so 4294967296 is refused instead of turning
// into 0.
std::expected<std::uint32_t, std::string> read_id(const Json& j) {
  if (!j.is_number_unsigned() ||
      j.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail("词元编号无效");
  }
  return static_cast<std::uint32_t>(j.get<std::uint64_t>());
}

// Reads the template for a single text. Each item becomes either a slot for the text's ids or a
// fixed list of ids, looked up by name in special_tokens.
std::expected<std::vector<TemplateItem>, std::string> read_post(const Json& j) {
  const std::string type = type_of(j);
  std::vector<TemplateItem> items;
  if (type == "TemplateProcessing") {
    const Json* single = member(j, "single");
    const Json* specials = member(j, "special_tokens");
    if (single == nullptr || !single->is_array()) return Fail("TemplateProcessing 缺少 single");
    for (const Json& piece : *single) {
      // The member's presence is enough to mark the slot; its content is not read.
      if (const Json* seq = member(piece, "Sequence")) {
        (void)seq;
        items.push_back({.sequence = true, .ids = {}});
        continue;
      }
      const Json* special = member(piece, "SpecialToken");
      const Json* name = special != nullptr ? member(*special, "id") : nullptr;
      if (name == nullptr || !name->is_string()) return Fail("TemplateProcessing 的模板项无效");
      const Json* entry =
          specials != nullptr ? member(*specials, name->get<std::string>().c_str()) : nullptr;
      const Json* ids = entry != nullptr ? member(*entry, "ids") : nullptr;
      if (ids == nullptr || !ids->is_array()) {
        return Fail("TemplateProcessing 缺少特殊词元 " + name->get<std::string>());
      }
      TemplateItem item;
      for (const Json& id : *ids) {
        auto v = read_id(id);
        if (!v) return Fail(v.error());
        item.ids.push_back(*v);
      }
      items.push_back(std::move(item));
    }
    return items;
  }
  if (type == "RobertaProcessing") {
    const Json* cls = member(j, "cls");
    const Json* sep = member(j, "sep");
    if (cls == nullptr || sep == nullptr || !cls->is_array() || cls->size() != 2 ||
        !sep->is_array() || sep->size() != 2) {
      return Fail("RobertaProcessing 缺少 cls 或 sep");
    }
    // cls and sep are pairs whose second element is the id. With cls 0 and sep 2, the text ids 5 6
    // become 0 5 6 2.
    auto c = read_id((*cls)[1]);
    auto s = read_id((*sep)[1]);
    if (!c || !s) return Fail("RobertaProcessing 的词元编号无效");
    return std::vector<TemplateItem>{{false, {*c}}, {true, {}}, {false, {*s}}};
  }
  return Fail("不支持的后处理器类型：" + type);
}

}  // namespace

// Filled once by from_json and only read afterwards. An empty optional turns its step off.
struct Tokenizer::Impl {
  std::vector<AddedToken> added;
  NormalizerList normalizers;
  std::optional<Metaspace> metaspace;
  Unigram model;
  std::optional<std::vector<TemplateItem>> post;
  std::optional<Truncation> truncation;
  std::optional<Padding> padding;

  // Sequence items carry no ids and add 0, so this is the number of tokens the template puts
  // around a text that it holds once.
  std::size_t added_by_post() const {
    std::size_t n = 0;
    if (post) {
      for (const auto& item : *post) n += item.ids.size();
    }
    return n;
  }

  void unigram(std::string_view word, std::vector<std::uint32_t>& out) const;
  void section(std::string_view raw, bool first, std::vector<std::uint32_t>& out) const;
};

void Tokenizer::Impl::unigram(std::string_view s, std::vector<std::uint32_t>& out) const {
  const Unigram& u = model;
  struct Best {
    double score = 0.0;
    std::int64_t start = -1;  // -1: not reached
    std::int64_t id = -1;     // -1: unknown piece
  };
  std::vector<Best> best(s.size() + 1);
  best[0].start = 0;
  // With a lowest score of -12 an unknown character scores -22, below each known piece.
  const double unk_score = u.min_score - kUnkPenalty;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const double here = best[pos].score;
    const std::size_t mblen = char_len(s.substr(pos));
    bool single = false;
    std::uint32_t node = 0;
    for (std::size_t i = pos; i < s.size(); ++i) {
      const auto& next = u.trie.nodes[node].next;
      auto it = next.find(static_cast<unsigned char>(s[i]));
      if (it == next.end()) break;
      node = it->second;
      const std::int64_t id = u.trie.nodes[node].id;
      // No piece ends here, but a longer one still may.
      if (id < 0) continue;
      const std::size_t end = i + 1;
      const double cand = here + u.vocab[static_cast<std::size_t>(id)].second;
      // A tie keeps the entry found first, which starts earlier and so has the longer last piece.
      if (best[end].start < 0 || cand > best[end].score) {
        best[end] = {cand, static_cast<std::int64_t>(pos), id};
      }
      if (end - pos == mblen) single = true;
    }
    // When no piece covers exactly this character, an unknown step over it is offered. That keeps
    // the next character start reachable, so the walk back from the end always finds a path.
    if (!single) {
      const std::size_t end = pos + mblen;
      const double cand = here + unk_score;
      if (best[end].start < 0 || cand > best[end].score) {
        best[end] = {cand, static_cast<std::int64_t>(pos), -1};
      }
    }
    // Moves by a whole character, so paths are extended only from character starts.
    pos += mblen;
  }
  // Back from the end; runs of unknown characters become one unknown token.
  std::vector<std::pair<std::size_t, std::int64_t>> path;  // (start, id)
  std::size_t end = s.size();
  while (end > 0) {
    const Best& b = best[end];
    const auto start = static_cast<std::size_t>(b.start);
    if (b.id < 0 && !path.empty() && path.back().second < 0) {
      // The walk runs backwards, so the last entry is the neighbour on the right; moving its start
      // left joins the two. Three unknown characters in a row leave one entry that starts at the
      // first.
      path.back().first = start;
    } else {
      path.emplace_back(start, b.id);
    }
    end = start;
  }
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (it->second >= 0) {
      out.push_back(static_cast<std::uint32_t>(it->second));
      continue;
    }
    // Only starts are stored; a piece ends where the next one in the text begins, or at the end of
    // `s`.
    const std::size_t piece_end = it + 1 == path.rend() ? s.size() : (it + 1)->first;
    const std::string_view piece = s.substr(it->first, piece_end - it->first);
    // The fallback is all or nothing: a run with the bytes C3 A9 needs both "<0xC3>" and "<0xA9>"
    // in the vocabulary. If one is missing, the whole run is treated as a single unknown token.
    if (u.byte_fallback) {
      std::vector<std::uint32_t> bytes;
      for (unsigned char c : piece) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", c);
        auto f = u.ids.find(name);
        if (f == u.ids.end()) break;
        bytes.push_back(f->second);
      }
      if (bytes.size() == piece.size()) {
        out.insert(out.end(), bytes.begin(), bytes.end());
        continue;
      }
    }
    // Without an unk_id the run yields no id.
    if (u.unk_id) out.push_back(*u.unk_id);
  }
}

// Appends the ids of one stretch between added tokens. Invalid UTF-8 is replaced before the
// normalizers run, and spaces are turned into the replacement only after them.
void Tokenizer::Impl::section(std::string_view raw, bool first,
                              std::vector<std::uint32_t>& out) const {
  std::string s = apply(normalizers, text::to_valid_utf8_lossy(raw));
  // Leaving here also keeps the prepend step from making a token out of nothing.
  if (s.empty()) return;
  if (!metaspace) {
    unigram(s, out);
    return;
  }
  const std::string& rep = metaspace->replacement;
  replace_all(s, " ", rep);
  const bool prepend =
      metaspace->prepend == Prepend::kAlways || (metaspace->prepend == Prepend::kFirst && first);
  // Spaces are already replaced, so a section that began with a space has the replacement in front
  // and does not get a second one.
  if (prepend && s.compare(0, rep.size(), rep) != 0) s.insert(0, rep);
  if (!metaspace->split) {
    unigram(s, out);
    return;
  }
  // Each word begins at a replacement character and runs to the next one.
  std::string_view rest = s;
  while (!rest.empty()) {
    // A replacement at the start belongs to the current word, so the search begins behind it;
    // `next` is therefore above 0 and the loop advances. "▁ab▁c" gives "▁ab" and "▁c"; "▁▁a" gives
    // "▁" and "▁a".
    std::size_t next = rest.find(rep, rest.compare(0, rep.size(), rep) == 0 ? rep.size() : 0);
    if (next == std::string_view::npos) next = rest.size();
    unigram(rest.substr(0, next), out);
    rest.remove_prefix(next);
  }
}

// Reads the parts one after another and returns the text of the first problem. A Tokenizer exists
// only once all of them have been accepted.
std::expected<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text) {
  Json j;
  try {
    j = Json::parse(json_text);
  } catch (const Json::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object()) return Fail("tokenizer.json 不是对象");
  auto impl = std::make_shared<Impl>();

  const Json* model = member(j, "model");
  if (model == nullptr) return Fail("tokenizer.json 缺少 model");
  if (type_of(*model) != "Unigram") return Fail("不支持的分词模型类型：" + type_of(*model));
  auto unigram = read_unigram(*model);
  if (!unigram) return Fail(unigram.error());
  impl->model = std::move(*unigram);

  if (const Json* n = member(j, "normalizer")) {
    if (auto r = read_normalizer(*n, impl->normalizers); !r) return Fail(r.error());
  }
  if (const Json* p = member(j, "pre_tokenizer")) {
    if (type_of(*p) != "Metaspace") return Fail("不支持的预分词器类型：" + type_of(*p));
    auto m = read_metaspace(*p);
    if (!m) return Fail(m.error());
    impl->metaspace = std::move(*m);
  }
  if (const Json* p = member(j, "post_processor")) {
    auto post = read_post(*p);
    if (!post) return Fail(post.error());
    impl->post = std::move(*post);
  }
  if (const Json* added = member(j, "added_tokens")) {
    if (!added->is_array()) return Fail("added_tokens 不是数组");
    for (const Json& a : *added) {
      const Json* id = member(a, "id");
      const Json* content = member(a, "content");
      if (id == nullptr || content == nullptr || !content->is_string()) {
        return Fail("added_tokens 项无效");
      }
      auto v = read_id(*id);
      if (!v) return Fail(v.error());
      AddedToken t{.id = *v, .content = content->get<std::string>()};
      // An empty content would match at every position without moving `pos`, and the loop in
      // encode would not end.
      if (t.content.empty()) continue;
      if (const Json* l = member(a, "lstrip"); l != nullptr && l->is_boolean())
        t.lstrip = l->get<bool>();
      if (const Json* r = member(a, "rstrip"); r != nullptr && r->is_boolean())
        t.rstrip = r->get<bool>();
      impl->added.push_back(std::move(t));
    }
  }
  if (const Json* t = member(j, "truncation")) {
    const Json* max = member(*t, "max_length");
    if (max == nullptr || !max->is_number_unsigned()) return Fail("truncation 缺少 max_length");
    Truncation tr{.max_length = max->get<std::size_t>()};
    if (const Json* d = member(*t, "direction"); d != nullptr && d->is_string()) {
      // Any other text leaves the default, which cuts on the right.
      tr.left = d->get<std::string>() == "Left";
    }
    impl->truncation = tr;
  }
  if (const Json* p = member(j, "padding")) {
    Padding pad;
    // A missing strategy counts as "BatchLongest": `fixed` stays empty.
    if (const Json* s = member(*p, "strategy")) {
      if (const Json* fixed = member(*s, "Fixed")) {
        if (!fixed->is_number_unsigned()) return Fail("padding 的 Fixed 长度无效");
        pad.fixed = fixed->get<std::size_t>();
      } else if (!(s->is_string() && s->get<std::string>() == "BatchLongest")) {
        return Fail("不支持的填充策略");
      }
    }
    if (const Json* d = member(*p, "direction"); d != nullptr && d->is_string()) {
      pad.left = d->get<std::string>() == "Left";
    }
    if (const Json* m = member(*p, "pad_to_multiple_of"); m != nullptr && m->is_number_unsigned()) {
      pad.multiple = m->get<std::size_t>();
    }
    if (const Json* id = member(*p, "pad_id")) {
      auto v = read_id(*id);
      if (!v) return Fail(v.error());
      pad.pad_id = *v;
    }
    impl->padding = pad;
  }
  return Tokenizer(std::move(impl));
}

// Counts the pieces of the model; the added tokens are not included.
std::size_t Tokenizer::vocab_size() const { return impl_->model.vocab.size(); }

// The only error is a truncation length too small for the special tokens. Empty text still gets
// its special tokens and padding.
std::expected<std::vector<std::uint32_t>, std::string> Tokenizer::encode(
    std::string_view text, bool add_special_tokens) const {
  const Impl& t = *impl_;
  std::vector<std::uint32_t> ids;
  // Added tokens first: the leftmost match, the longest at that place; the text between them
  // goes through the normalizers, the pre-tokenizer and the model.
  std::size_t pos = 0;
  std::size_t section_start = 0;
  bool first = true;
  while (pos <= text.size()) {
    const AddedToken* hit = nullptr;
    std::size_t at = text.size();
    for (const AddedToken& a : t.added) {
      const std::size_t f = text.find(a.content, pos);
      if (f == std::string_view::npos) continue;
      // Contents are never empty, so a match starts before text.size() and the first one found
      // passes f < at. With "<a>" and "<a>b" matching at the same place, the longer one wins.
      if (f < at || (f == at && hit != nullptr && a.content.size() > hit->content.size())) {
        at = f;
        hit = &a;
      }
    }
    if (hit == nullptr) break;
    std::size_t before_end = at;
    // Swallowed spaces yield no ids. The walk stops at section_start so that it does not run back
    // into the token before.
    if (hit->lstrip) {
      while (before_end > section_start && ascii_space(text[before_end - 1])) {
        --before_end;
      }
    }
    if (before_end > section_start) {
      t.section(text.substr(section_start, before_end - section_start), first, ids);
    }
    // Later sections are no longer first, even when this token stood at the very start of the
    // text.
    first = false;
    ids.push_back(hit->id);
    pos = at + hit->content.size();
    if (hit->rstrip) {
      while (pos < text.size() && ascii_space(text[pos])) ++pos;
    }
    section_start = pos;
  }
  if (section_start < text.size()) t.section(text.substr(section_start), first, ids);

  if (t.truncation) {
    const std::size_t specials = add_special_tokens ? t.added_by_post() : 0;
    // Tested before the subtraction, because the lengths are unsigned and would wrap. With
    // max_length 3 and two special tokens, one id of the text is kept.
    if (t.truncation->max_length < specials) {
      return Fail("截断长度小于特殊词元数");
    }
    const std::size_t room = t.truncation->max_length - specials;
    if (ids.size() > room) {
      // Cutting on the left keeps the last `room` ids, cutting on the right the first.
      if (t.truncation->left) {
        ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(room));
      } else {
        ids.resize(room);
      }
    }
  }
  if (add_special_tokens && t.post) {
    std::vector<std::uint32_t> with;
    with.reserve(ids.size() + t.added_by_post());
    for (const auto& item : *t.post) {
      if (item.sequence) {
        with.insert(with.end(), ids.begin(), ids.end());
      } else {
        with.insert(with.end(), item.ids.begin(), item.ids.end());
      }
    }
    ids = std::move(with);
  }
  if (t.padding) {
    // Without a fixed length the target is the current length, so padding comes only from the
    // rounding: 10 ids and a multiple of 8 give 10 + 8 - 2 = 16.
    std::size_t target = t.padding->fixed.value_or(ids.size());
    if (t.padding->multiple > 0 && target % t.padding->multiple != 0) {
      target += t.padding->multiple - target % t.padding->multiple;
    }
    // A text longer than the target stays as it is; padding never shortens.
    if (ids.size() < target) {
      const std::size_t n = target - ids.size();
      ids.insert(t.padding->left ? ids.begin() : ids.end(), n, t.padding->pad_id);
    }
  }
  return ids;
}

}  // namespace qv::tokenizer
