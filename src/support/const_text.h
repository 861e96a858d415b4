// Text joined at compile time, so that statements built from a shared column list stay constants
// (usable with prepared-statement caches keyed by their text) and the list is written once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace qv::text {

// A NUL-terminated character array of fixed length; `N` counts the terminator.
template <std::size_t N>
struct ConstText {
  std::array<char, N> chars{};

  constexpr ConstText() = default;
  constexpr ConstText(const char (&s)[N]) { std::copy_n(s, N, chars.begin()); }

  constexpr std::size_t size() const { return N - 1; }
  constexpr const char* c_str() const { return chars.data(); }
  constexpr std::string_view view() const { return {chars.data(), N - 1}; }
  constexpr operator std::string_view() const { return view(); }
};

template <std::size_t A, std::size_t B>
constexpr ConstText<A + B - 1> operator+(const ConstText<A>& a, const ConstText<B>& b) {
  ConstText<A + B - 1> out;
  std::copy_n(a.chars.begin(), A - 1, out.chars.begin());
  std::copy_n(b.chars.begin(), B, out.chars.begin() + (A - 1));
  return out;
}
template <std::size_t A, std::size_t B>
constexpr ConstText<A + B - 1> operator+(const ConstText<A>& a, const char (&b)[B]) {
  return a + ConstText<B>(b);
}
template <std::size_t A, std::size_t B>
constexpr ConstText<A + B - 1> operator+(const char (&a)[A], const ConstText<B>& b) {
  return ConstText<A>(a) + b;
}

// Each item of the ", "-separated `List` with `Prefix` before it: <"a.", "x, y"> is "a.x, a.y".
template <ConstText Prefix, ConstText List>
constexpr auto prefix_each() {
  constexpr std::size_t items = std::ranges::count(List.view(), ',') + 1;
  ConstText<List.size() + items * Prefix.size() + 1> out;
  auto at = out.chars.begin();
  bool item_start = true;
  for (char c : List.view()) {
    if (item_start && c != ' ') {
      at = std::copy_n(Prefix.chars.begin(), Prefix.size(), at);
      item_start = false;
    }
    *at++ = c;
    if (c == ',') item_start = true;
  }
  return out;
}

}  // namespace qv::text
