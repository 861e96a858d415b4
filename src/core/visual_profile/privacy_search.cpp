/*
 * Finds which of many byte strings occur in a text by running one automaton over it. The
 * constructor merges the patterns into a trie and then links it, which must happen before any
 * search, because found relies on the fail and output links. first_pattern_found builds an
 * automaton for each call and reduces its hits to the lowest pattern index. The plain variant
 * searches for one pattern at a time.
 */
#include "core/visual_profile/privacy_search.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <unordered_map>

namespace qv::core::visual_profile {

namespace {

// Zero is the root's index, so absence needs a value of its own.
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

class Automaton {
 public:
  explicit Automaton(const std::vector<std::string_view>& patterns) {
    nodes_.emplace_back();
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (patterns[i].empty()) continue;
      std::uint32_t at = 0;
      for (unsigned char c : patterns[i]) {
        // The size read here is the index the new node gets on the next line, so edge and node
        // must be added together. Shared prefixes reuse the existing edge.
        auto [it, added] =
            edges_.try_emplace(key(at, c), static_cast<std::uint32_t>(nodes_.size()));
        if (added) nodes_.emplace_back();
        at = it->second;
      }
      // Equal patterns end at the same node, which keeps all their indexes.
      nodes_[at].patterns.push_back(i);
    }
    link();
  }

  // Marks every pattern that ends somewhere in the haystack.
  std::vector<bool> found(std::string_view haystack, std::size_t count) {
    std::vector<bool> hit(count, false);
    std::vector<bool> reported(nodes_.size(), false);
    std::uint32_t at = 0;
    for (unsigned char c : haystack) {
      at = step(at, c);
      // Each pattern-ending node is reported once, and so is the rest of its chain.
      for (std::uint32_t n = nodes_[at].output; n != kNone && !reported[n];
           n = nodes_[nodes_[n].fail].output) {
        reported[n] = true;
        for (std::size_t p : nodes_[n].patterns) hit[p] = true;
      }
    }
    return hit;
  }

 private:
  struct Node {
    std::uint32_t fail = 0;
    // The nearest node on the fail chain that ends a pattern (itself included), or kNone.
    std::uint32_t output = kNone;
    std::vector<std::size_t> patterns;
  };

  // The low 8 bits hold the byte and the rest the parent: node 1 with 'a' (97) gives 353. link()
  // unpacks the same layout.
  static std::uint64_t key(std::uint32_t node, unsigned char c) {
    return (static_cast<std::uint64_t>(node) << 8) | c;
  }

  std::uint32_t child(std::uint32_t node, unsigned char c) const {
    auto it = edges_.find(key(node, c));
    return it == edges_.end() ? kNone : it->second;
  }

  // Falls back to ever shorter suffixes until one continues with c. Fail links lead to shallower
  // nodes, so the loop ends at the root at the latest.
  std::uint32_t step(std::uint32_t at, unsigned char c) const {
    for (;;) {
      if (auto next = child(at, c); next != kNone) return next;
      if (at == 0) return 0;
      at = nodes_[at].fail;
    }
  }

  void link() {
    // Children by parent, to walk the trie breadth first.
    std::vector<std::vector<std::pair<unsigned char, std::uint32_t>>> children(nodes_.size());
    for (const auto& [k, to] : edges_) {
      children[static_cast<std::uint32_t>(k >> 8)].emplace_back(static_cast<unsigned char>(k), to);
    }
    std::deque<std::uint32_t> queue;
    for (const auto& [c, to] : children[0]) {
      nodes_[to].fail = 0;
      queue.push_back(to);
    }
    // Breadth-first order matters: a node's fail target is shallower, so its own links are already
    // set when they are read here.
    while (!queue.empty()) {
      const std::uint32_t n = queue.front();
      queue.pop_front();
      const std::uint32_t f = nodes_[n].fail;
      // With "she" and "he", the node for "she" is its own output, and its fail link leads on to
      // "he", so both are reported.
      nodes_[n].output = !nodes_[n].patterns.empty() ? n : nodes_[f].output;
      for (const auto& [c, to] : children[n]) {
        nodes_[to].fail = step(f, c);
        queue.push_back(to);
      }
    }
  }

  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::uint32_t> edges_;
};

}  // namespace

std::optional<std::size_t> first_pattern_found(std::string_view haystack,
                                               const std::vector<std::string_view>& patterns) {
  if (patterns.empty()) return std::nullopt;
  Automaton automaton(patterns);
  const auto hit = automaton.found(haystack, patterns.size());
  // List order decides, not position in the text: for "b a" and the patterns a, b the answer is 0.
  for (std::size_t i = 0; i < hit.size(); ++i) {
    if (hit[i]) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> first_pattern_found_plain(
    std::string_view haystack, const std::vector<std::string_view>& patterns) {
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // Searching for an empty string succeeds at position 0, so without this test an empty pattern
    // would match any text.
    if (!patterns[i].empty() && haystack.find(patterns[i]) != std::string_view::npos) return i;
  }
  return std::nullopt;
}

}  // namespace qv::core::visual_profile
