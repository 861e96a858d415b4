// Test seam for crash tests: a long write announces named points ("manifest-written",
// "committed", …) where a test may stop the process or act, to prove what survives there.
#pragma once

#include <atomic>
#include <string_view>

namespace qv::support {

class PausePoints {
 public:
  using Hook = void (*)(std::string_view point);

  constexpr PausePoints() = default;
  PausePoints(const PausePoints&) = delete;
  PausePoints& operator=(const PausePoints&) = delete;

  // nullptr takes the hook away.
  void set(Hook hook) { hook_.store(hook); }
  void at(std::string_view point) const {
    if (auto hook = hook_.load()) hook(point);
  }

 private:
  std::atomic<Hook> hook_{nullptr};
};

}  // namespace qv::support
