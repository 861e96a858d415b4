/*
 * Turns JSON text into a tree of values in one forward pass, or into an error text with line and
 * column. Each public parse call makes a Parser for a single text, which reads one value by
 * recursive descent and then accepts only white space up to the end. The parsing functions share
 * the byte index, the nesting depth left and the error text. A false return means the error is
 * already worded, so callers just pass it up. Values nobody asked for run through the same
 * functions with a dropping flag set, which keeps the checks and messages alike while no tree is
 * built.
 */
#include "support/json_parse.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>

#include "support/json_members.h"
#include "support/json_read.h"
#include "support/json_value.h"

namespace qv::json {
namespace {

// Texts of serde_json's error codes.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";
constexpr std::string_view kRecursionLimit = "recursion limit exceeded";

// The lead byte carries the top bits and each following byte six more: 0x20AC becomes E2 82 AC.
// Surrogates are not checked here; parse_unicode_escape refuses or combines them before it calls.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A recursive-descent parser that follows serde_json's grammar checks, in the same order, so
// that the first fault found and the position reported are the same.
class Parser {
 public:
  Parser(std::string_view text, const ParseOptions& options)
      : s_(text.data()),
        n_(text.size()),
        remaining_depth_(options.max_depth),
        max_depth_(options.max_depth),
        refuse_duplicates_(options.duplicate_keys == DuplicateKeys::kRefuse),
        refuse_nested_duplicates_(options.duplicate_keys == DuplicateKeys::kRefuseNested) {}
  // Builds only `members` of an outermost object (see parse_json_members).
  Parser(std::string_view text, std::span<const std::string_view> members)
      : Parser(text, ParseOptions{}) {
    // Even an empty list sets the optional, so parse then takes the chosen-members path instead of
    // building everything.
    only_members_ = members;
  }

  bool parse(nlohmann::json& out) {
    if (only_members_) {
      if (!parse_chosen_members(out)) return false;
    } else if (!parse_value(out)) {
      return false;
    }
    if (skip_whitespace()) return fail_peek(kTrailingCharacters);
    return true;
  }

  // Moves the text out, so it is meant to be called once, after parse has returned false.
  std::string take_error() { return std::move(error_); }

 private:
  // The position of byte index `at`: lines from 1, the column counts the bytes of that line
  // before `at`, as serde_json reports it.
  bool fail_at(std::string_view message, std::size_t at) {
    const std::string_view before(s_, at);
    const auto last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line =
        1 +
        std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(line_start), '\n');
    error_.assign(message);
    error_ += " at line ";
    error_ += std::to_string(line);
    error_ += " column ";
    error_ += std::to_string(at - line_start);
    return false;
  }
  // After consuming the offending byte.
  bool fail_here(std::string_view message) { return fail_at(message, i_); }
  // At the next byte, not yet consumed.
  bool fail_peek(std::string_view message) { return fail_at(message, std::min(i_ + 1, n_)); }

  // Skips white space; true when a byte follows.
  bool skip_whitespace() {
    while (i_ < n_) {
      const char c = s_[i_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
      ++i_;
    }
    return false;
  }

  bool parse_value(nlohmann::json& out) {
    if (!skip_whitespace()) return fail_peek(kEofValue);
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (!parse_ident("ull")) return false;
        out = nullptr;
        return true;
      case 't':
        ++i_;
        if (!parse_ident("rue")) return false;
        out = true;
        return true;
      case 'f':
        ++i_;
        if (!parse_ident("alse")) return false;
        out = false;
        return true;
      // The sign is consumed here, so parse_number steps back one byte to include it in the
      // number's text.
      case '-':
        ++i_;
        return parse_number(false, out);
      case '"': {
        ++i_;
        // The text is still decoded when dropping, because the UTF-8 check in parse_string runs
        // over the decoded bytes. The buffer must be emptied first, since parse_string appends.
        if (dropping_) {
          dropped_text_.clear();
          return parse_string(dropped_text_);
        }
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case '[':
      case '{': {
        // The limit itself is one more than the nesting allowed: with a maximum of 3, two nested
        // brackets pass and the third is refused. The test comes before the bracket is consumed,
        // so the error is reported through fail_peek.
        if (remaining_depth_ <= 1) return fail_peek(kRecursionLimit);
        --remaining_depth_;
        const bool array = s_[i_] == '[';
        ++i_;
        const bool ok = array ? parse_array(out) : parse_object(out);
        ++remaining_depth_;
        return ok;
      }
      default:
        if (is_digit(s_[i_])) return parse_number(true, out);
        return fail_peek(kExpectedValue);
    }
  }

  // The caller has consumed the first letter. A wrong byte is consumed before the failure, so
  // `nul1` is reported at column 4. What follows the word is not looked at here: in `nullx` the
  // `x` is caught by whoever reads next.
  bool parse_ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ == n_) return fail_here(kEofValue);
      if (s_[i_++] != expected) return fail_here(kExpectedIdent);
    }
    return true;
  }

  // Checks the grammar by hand while gathering the integer digits, then stores a signed integer,
  // an unsigned one or a double. On entry the index is at the first digit, or just past the `-`
  // when `positive` is false.
  bool parse_number(bool positive, nlohmann::json& out) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ == n_) return fail_here(kEofValue);
    const char first = s_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
      // A zero may not be followed by another digit, so `01` is refused, pointing at the `1`.
      if (i_ < n_ && is_digit(s_[i_])) return fail_peek(kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      significand = static_cast<std::uint64_t>(first - '0');
      while (i_ < n_ && is_digit(s_[i_])) {
        const auto digit = static_cast<std::uint64_t>(s_[i_] - '0');
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        // Tests before multiplying, so the sum cannot wrap: 18446744073709551615 still fits, while
        // a last digit of 6 sets `overflow`. After that the significand is meaningless, but it is
        // no longer read because the number is treated as a float.
        if (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10)) {
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
        ++i_;
      }
    } else {
      return fail_here(kInvalidNumber);
    }
    bool is_float = overflow;
    if (i_ < n_ && s_[i_] == '.') {
      is_float = true;
      ++i_;
      if (!parse_digits()) return false;
    }
    if (i_ < n_ && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_float = true;
      ++i_;
      if (i_ < n_ && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      // At least one digit must follow the `e` and its optional sign: `1e` ends too early and
      // `1ex` is an invalid number.
      if (i_ == n_) return fail_here(kEofValue);
      if (!is_digit(s_[i_++])) return fail_here(kInvalidNumber);
      while (i_ < n_ && is_digit(s_[i_])) ++i_;
    }
    if (!is_float) {
      constexpr auto kSignedMax =
          static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      if (positive) {
        // Values up to 9223372036854775807 are stored signed, and larger ones that fit 64 bits
        // stay unsigned, so no digit is lost to a double.
        if (significand <= kSignedMax) {
          out = static_cast<std::int64_t>(significand);
        } else {
          out = significand;
        }
        return true;
      }
      // serde_json reads "-0" as the float -0.0 and a negative beyond i64 as a float.
      if (significand != 0 && significand <= kSignedMax + 1) {
        // Unsigned subtraction wraps to the two's complement pattern, so the cast gives the
        // negative value, even for -9223372036854775808, whose positive form has no signed 64-bit
        // value.
        out = static_cast<std::int64_t>(0 - significand);
        return true;
      }
    }
    return parse_float(start, out);
  }

  // At least one digit, then as many as follow.
  bool parse_digits() {
    if (i_ == n_) return fail_peek(kEofValue);
    if (!is_digit(s_[i_])) return fail_peek(kInvalidNumber);
    while (i_ < n_ && is_digit(s_[i_])) ++i_;
    return true;
  }

  // Converts the original text from `start`, sign included, rather than the gathered significand,
  // which holds no fraction or exponent.
  bool parse_float(std::size_t start, nlohmann::json& out) {
    const char* begin = s_ + start;
    const char* end = s_ + i_;
    double value = 0;
    const auto res = std::from_chars(begin, end, value);
    // from_chars gives the same error for too large and too small and leaves `value` unset by it,
    // so the size is judged from the text: `1e400` fails, while `1e-400` becomes zero with its
    // sign kept.
    if (res.ec == std::errc::result_out_of_range) {
      if (magnitude_exponent(begin, end) >= 0) return fail_here(kNumberOutOfRange);
      value = *begin == '-' ? -0.0 : 0.0;  // too small: rounds to zero
    } else if (res.ec != std::errc() || res.ptr != end) {
      return fail_here(kInvalidNumber);
    }
    out = value;
    return true;
  }

  // The decimal exponent of the leading non-zero digit of a well-formed number text, used to
  // tell an overflow from an underflow.
  static long long magnitude_exponent(const char* p, const char* end) {
    if (*p == '-') ++p;
    long long position = 0;  // exponent of the next digit relative to the decimal point
    const char* q = p;
    while (q < end && is_digit(*q)) ++q;
    // The first integer digit of `123.4` stands at exponent 2. Each zero passed lowers the
    // position by one and the point is skipped, so `0.00123` ends with -3.
    position = q - p - 1;
    long long leading = std::numeric_limits<long long>::min();
    for (const char* r = p; r < end && *r != 'e' && *r != 'E'; ++r) {
      if (*r == '.') continue;
      if (*r != '0') {
        leading = position;
        break;
      }
      --position;
    }
    const char* e = std::find_if(p, end, [](char c) { return c == 'e' || c == 'E'; });
    long long exp = 0;
    if (e != end) {
      ++e;
      bool negative = false;
      if (*e == '+' || *e == '-') negative = *e++ == '-';
      // The cap keeps a very long exponent from overflowing the sum, and it is still far beyond
      // the range of a double.
      for (; e < end; ++e) exp = std::min(exp * 10 + (*e - '0'), 1'000'000'000LL);
      if (negative) exp = -exp;
    }
    return leading + exp;
  }

  // Starts just past the opening quote and appends the decoded text to `out`. Stretches without
  // escapes are copied in one piece; `run` marks where the current stretch began. Callers pass an
  // empty `out`, since the UTF-8 check covers all of it.
  bool parse_string(std::string& out) {
    bool high_bytes = false;
    std::size_t run = i_;
    while (true) {
      while (i_ < n_) {
        const auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high_bytes |= c >= 0x80;
        ++i_;
      }
      if (i_ == n_) return fail_here(kEofString);
      const char c = s_[i_];
      // The stretch is copied before the stopping byte is handled, so that an escape's result
      // lands after the text in front of it.
      out.append(s_ + run, i_ - run);
      if (c == '"') {
        ++i_;
        // Only raw bytes can bring in bad UTF-8, as escapes are encoded by append_utf8. The fault
        // is found after the closing quote was consumed, so the position is there and not at the
        // bad byte.
        if (high_bytes && first_invalid_utf8(out) != std::string_view::npos) {
          return fail_here(kInvalidCodePoint);
        }
        return true;
      }
      if (c != '\\') {
        // Consumed first, so that the reported column includes the control character.
        ++i_;
        return fail_here(kControlCharacter);
      }
      ++i_;
      if (!parse_escape(out)) return false;
      // The next stretch begins after the escape, whose source bytes must not be copied.
      run = i_;
    }
  }

  bool parse_escape(std::string& out) {
    if (i_ == n_) return fail_here(kEofString);
    switch (s_[i_++]) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        return fail_here(kInvalidEscape);
    }
  }

  bool decode_hex(std::uint32_t& value) {
    // With fewer than four bytes left the text counts as ended, whatever those bytes are, and the
    // index moves to the end for the position.
    if (n_ - i_ < 4) {
      i_ = n_;
      return fail_here(kEofString);
    }
    value = 0;
    bool ok = true;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(s_[i_ + static_cast<std::size_t>(k)]);
      ok = ok && h >= 0;
      // The mask turns the -1 of a bad digit into harmless bits; `ok` is what decides. All four
      // bytes are consumed before a failure, so the column is that of the fourth digit.
      value = (value << 4) | static_cast<std::uint32_t>(h & 0xF);
    }
    i_ += 4;
    if (!ok) return fail_here(kInvalidEscape);
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    std::uint32_t first = 0;
    if (!decode_hex(first)) return false;
    if (first >= 0xDC00 && first <= 0xDFFF) return fail_here(kLoneSurrogate);
    if (first < 0xD800 || first > 0xDBFF) {
      append_utf8(out, first);
      return true;
    }
    for (char expected : {'\\', 'u'}) {
      if (i_ == n_) return fail_here(kEofString);
      if (s_[i_++] != expected) return fail_here(kEndOfHexEscape);
    }
    std::uint32_t second = 0;
    if (!decode_hex(second)) return false;
    if (second < 0xDC00 || second > 0xDFFF) return fail_here(kLoneSurrogate);
    append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
    return true;
  }

  // The outermost value, built only as far as `only_members_` asks. A member's value is dropped
  // only after its key and colon were read, exactly where the full parse would read it.
  bool parse_chosen_members(nlohmann::json& out) {
    // Empty text, a value other than an object and an exhausted depth all go to parse_value by way
    // of parse_dropped, so the usual checks word the error.
    if (!skip_whitespace() || s_[i_] != '{' || remaining_depth_ <= 1) return parse_dropped(out);
    // Counts the outermost object as parse_value would, so that nested values meet the depth limit
    // at the same place.
    --remaining_depth_;
    ++i_;
    if (!parse_members(out, Keep::kChosen)) return false;
    ++remaining_depth_;
    return true;
  }

  // Checks a value without building it; `out` ends up null.
  bool parse_dropped(nlohmann::json& out) {
    // A plain flag is enough, because parse_dropped is entered only while nothing is being
    // dropped; nested values go through parse_value and never clear it early.
    dropping_ = true;
    const bool ok = parse_value(out);
    dropping_ = false;
    // Scalars may have been written to the scratch value, so it is cleared.
    out = nullptr;
    return ok;
  }

  // The items of an array, after its `[`; when dropping, each is checked into `out` as scratch.
  bool parse_array(nlohmann::json& out) {
    nlohmann::json::array_t* items = nullptr;
    if (!dropping_) {
      out = nlohmann::json::array();
      items = &out.get_ref<nlohmann::json::array_t&>();
    }
    bool first = true;
    while (true) {
      // The end of the text is worded by place: after `[` or an item the list is unfinished, while
      // after a comma a value is missing.
      if (!skip_whitespace()) return fail_peek(kEofList);
      if (s_[i_] == ']') {
        ++i_;
        return true;
      }
      if (!first) {
        if (s_[i_] != ',') return fail_peek(kExpectedListCommaOrEnd);
        ++i_;
        if (!skip_whitespace()) return fail_peek(kEofValue);
        if (s_[i_] == ']') return fail_peek(kTrailingComma);
      }
      first = false;
      nlohmann::json* item = &out;
      // The pointer is good only for this item, since the next emplace_back may move the whole
      // array.
      if (items) item = &items->emplace_back();
      if (!parse_value(*item)) return false;
    }
  }

  bool parse_object(nlohmann::json& out) {
    // Choosing among members happens only in the outermost object; an object inside a kept member
    // is built whole.
    return parse_members(out, dropping_ ? Keep::kNothing : Keep::kAll);
  }

  // Which members of an object parse_members builds; the others are checked and dropped.
  enum class Keep { kAll, kChosen, kNothing };

  // An object's members, after its `{`. kAll builds every member (refusing repeated keys as the
  // options say); kChosen builds those in only_members_ (a repeated key: the later value);
  // kNothing builds nothing, `out` being scratch, and lets repeated keys pass.
  bool parse_members(nlohmann::json& out, Keep keep) {
    nlohmann::json::object_t* members = nullptr;
    if (keep != Keep::kNothing) {
      out = nlohmann::json::object();
      members = &out.get_ref<nlohmann::json::object_t&>();
    }
    std::string own_key;
    // A dropped object's keys go where dropped strings go: nothing reads them after the colon.
    std::string& key = keep == Keep::kNothing ? dropped_text_ : own_key;
    bool first = true;
    while (true) {
      if (!skip_whitespace()) return fail_peek(kEofObject);
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (!first) {
        if (s_[i_] != ',') return fail_peek(kExpectedObjectCommaOrEnd);
        ++i_;
        if (!skip_whitespace()) return fail_peek(kEofValue);
      }
      first = false;
      // An empty object has already returned above, so a `}` at this point can only follow a
      // comma.
      if (s_[i_] == '}') return fail_peek(kTrailingComma);
      if (s_[i_] != '"') return fail_peek(kKeyMustBeString);
      ++i_;
      key.clear();
      if (!parse_string(key)) return false;
      nlohmann::json* slot = nullptr;
      // The slot is made as soon as the key is read, so a refused repeat is reported before its
      // colon or value is looked at. The slot pointer stays good while the value is parsed,
      // because nothing else is added to this object meanwhile.
      if (keep == Keep::kAll) {
        auto [it, inserted] = members->try_emplace(key);
        // The outermost object has taken one level, so there `remaining_depth_ + 1` equals
        // `max_depth_` and the nested rule lets a repeat pass. One level deeper the sum is smaller
        // and the repeat is refused.
        if (!inserted && (refuse_duplicates_ ||
                          (refuse_nested_duplicates_ && remaining_depth_ + 1 < max_depth_))) {
          return fail_here(duplicate_field(key));
        }
        slot = &it->second;
      }
      if (!skip_whitespace()) return fail_peek(kEofObject);
      if (s_[i_] != ':') return fail_peek(kExpectedColon);
      ++i_;
      if (keep == Keep::kNothing) {
        // Nested strings and keys may overwrite the shared key buffer here, which does no harm as
        // this key is finished with.
        if (!parse_value(out)) return false;
        continue;
      }
      nlohmann::json value;
      if (keep == Keep::kChosen && std::ranges::find(*only_members_, key) == only_members_->end()) {
        if (!parse_dropped(value)) return false;
        continue;
      }
      if (!parse_value(value)) return false;
      // Either way a later value replaces an earlier one: the slot is the existing entry when a
      // repeat is allowed, and the indexed assignment overwrites.
      if (slot) {
        *slot = std::move(value);
      } else {
        (*members)[key] = std::move(value);
      }
    }
  }

  // Points into the caller's text, which must outlive the parser.
  const char* s_;
  std::size_t n_;
  // Index of the next unread byte; `i_ == n_` means the text is used up.
  std::size_t i_ = 0;
  // Counts down as brackets open and up again as they close, while `max_depth_` stays fixed for
  // comparison.
  std::size_t remaining_depth_;
  std::size_t max_depth_;
  bool refuse_duplicates_;
  bool refuse_nested_duplicates_;
  // Set only by the constructor that takes a member list; the list is a view and must outlive the
  // parser as well.
  std::optional<std::span<const std::string_view>> only_members_;
  // Checking a value that is not kept.
  bool dropping_ = false;
  // Scratch shared by dropped strings and the keys of dropped objects, so that its memory is used
  // again.
  std::string dropped_text_;
  std::string error_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_json(std::string_view text,
                                                      const ParseOptions& options) {
  Parser parser(text, options);
  nlohmann::json out;
  // On failure the partly built value is discarded and only the error text is returned.
  if (!parser.parse(out)) return std::unexpected(parser.take_error());
  return out;
}

std::expected<nlohmann::json, std::string> parse_json_members(
    std::string_view text, std::span<const std::string_view> members) {
  Parser parser(text, members);
  nlohmann::json out;
  if (!parser.parse(out)) return std::unexpected(parser.take_error());
  return out;
}

Result<nlohmann::json> parse_json_result(std::string_view text, const ParseOptions& options) {
  auto value = parse_json(text, options);
  // Converts the plain error text into the application's error type; parsing itself is the same as
  // in parse_json.
  if (!value) return fail(app_error_from_json(value.error()));
  return std::move(*value);
}

}  // namespace qv::json
