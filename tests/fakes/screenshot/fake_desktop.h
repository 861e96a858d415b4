// Windows, events, dialogs, screens and a clipboard in memory, for the screenshot tool's tests
// and the test host: what the GTK and X11 layers do, recorded so a test can look.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/screenshot/screenshot_state.h"

namespace qv::test {

namespace shot = core::screenshot;

// One mutex guards the windows, events and messages. Callbacks supplied from outside (destroy
// hooks, forward, answer_save) run after it is released, because it is not recursive and they may
// call back into the desktop. The public settings are plain fields: set them before other threads
// use the object.
class FakeDesktop : public shot::ScreenshotDesktop {
 public:
  struct Window {
    std::string page, title;
    bool resizable = false;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
    bool visible = false, focused = false, keep_above = true;
    std::vector<std::function<void()>> on_destroyed;
  };
  struct Event {
    std::string label;
    std::optional<std::string> session;
  };

  // The main window is there from the start, visible but without focus, size or destroy hooks.
  FakeDesktop() { windows_["main"] = Window{.page = "index.html", .visible = true}; }

  // Failures a test asks for: "build", "move", "hide", "show", "focus" by label ("*": all).
  std::set<std::pair<std::string, std::string>> failing;
  std::size_t monitors = 1;
  // What `send_session` also does (the test host forwards to the pages).
  std::function<void(const std::string&, const std::optional<std::string>&)> forward;
  // Given the parent label and the proposed name. While it is unset, save_dialog fails with "no
  // dialog answer".
  std::function<shot::TextResult<std::optional<std::filesystem::path>>(const std::string&,
                                                                       const std::string&)>
      answer_save;

  std::vector<std::string> window_labels() override {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [label, w] : windows_) out.push_back(label);
    return out;
  }
  bool window_exists(const std::string& label) override {
    std::lock_guard lock(mu_);
    return windows_.contains(label);
  }
  shot::TextStatus build_window(const shot::WindowRequest& wanted,
                                std::function<void()> on_destroyed) override {
    std::lock_guard lock(mu_);
    // Counts attempts, so a build that is made to fail is counted too.
    ++builds;
    if (fails("build", wanted.label)) return std::unexpected("build failed: " + wanted.label);
    Window w{.page = wanted.page, .title = wanted.title, .resizable = wanted.resizable};
    // A size within 1920x1080 is centred on that screen: 800x600 lands at x 560, y 240. Without a
    // size, position and size stay zero until move_resize.
    if (wanted.logical_size) {
      w.width = static_cast<std::uint32_t>(wanted.logical_size->first);
      w.height = static_cast<std::uint32_t>(wanted.logical_size->second);
      w.x = static_cast<std::int32_t>((1920 - w.width) / 2);
      w.y = static_cast<std::int32_t>((1080 - w.height) / 2);
    }
    w.on_destroyed.push_back(std::move(on_destroyed));
    // Building under a label already in use replaces that window, and the old one's hooks are
    // discarded without being run.
    windows_[wanted.label] = std::move(w);
    return {};
  }
  // Adds to the hooks already there; destroy runs them in the order they were added. With no such
  // window the hook is not kept and the answer is false.
  bool watch_destroyed(const std::string& label, std::function<void()> hook) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return false;
    it->second.on_destroyed.push_back(std::move(hook));
    return true;
  }
  shot::TextStatus move_resize(const std::string& label, std::int32_t x, std::int32_t y,
                               std::uint32_t width, std::uint32_t height) override {
    return with(label, "move",
                [&](Window& w) { w.x = x, w.y = y, w.width = width, w.height = height; });
  }
  shot::TextStatus show(const std::string& label) override {
    return with(label, "show", [](Window& w) { w.visible = true; });
  }
  shot::TextStatus focus(const std::string& label) override {
    // Clears the focus everywhere first, this window included, so at most one window has it.
    // Walking windows_ here is covered by the lock that with() holds.
    return with(label, "focus", [&](Window& w) {
      for (auto& [l, other] : windows_) other.focused = false;
      w.focused = true;
    });
  }
  shot::TextStatus hide(const std::string& label) override {
    // Hiding also takes the focus away, and no other window receives it.
    return with(label, "hide", [](Window& w) { w.visible = false, w.focused = false; });
  }
  shot::TextStatus destroy(const std::string& label) override {
    std::vector<std::function<void()>> hooks;
    {
      std::lock_guard lock(mu_);
      auto it = windows_.find(label);
      if (it == windows_.end()) return std::unexpected(std::string("window not found"));
      // The hooks are moved out and the window erased under the lock, then the hooks run without
      // it. A hook that asks window_exists therefore gets false instead of a deadlock, and a
      // second destroy finds no window and cannot run them again.
      hooks = std::move(it->second.on_destroyed);
      windows_.erase(it);
    }
    for (auto& h : hooks) h();
    return {};
  }
  // nullopt means there is no such window, which callers can tell apart from a window without
  // focus.
  std::optional<bool> has_focus(const std::string& label) override {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    return it->second.focused;
  }
  std::size_t monitor_count() override { return monitors; }
  void send_session(const std::string& label, const std::optional<std::string>& session) override {
    {
      std::lock_guard lock(mu_);
      // Recorded whether or not a window has this label, and before forwarding, so the forward
      // callback already finds the event in events().
      events_.push_back({label, session});
      cv_.notify_all();
    }
    if (forward) forward(label, session);
  }
  shot::TextResult<std::optional<std::filesystem::path>> save_dialog(
      const std::string& parent, const std::string& filter, const std::string& extension,
      const std::string& proposed) override {
    {
      std::lock_guard lock(mu_);
      // Holds the latest request only, as parent, filter, extension and proposed name in that
      // order. It is noted even when the dialog then fails.
      last_save = {parent, filter, extension, proposed};
    }
    if (answer_save) return answer_save(parent, proposed);
    return std::unexpected(std::string("no dialog answer"));
  }
  void message_dialog(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mu_);
    messages_.push_back({title, message});
    cv_.notify_all();
  }

  std::optional<Window> window(const std::string& label) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::nullopt;
    // The snapshot leaves out the hooks, so a test neither runs them nor keeps alive what they
    // captured.
    Window copy = it->second;
    copy.on_destroyed.clear();
    return copy;
  }
  std::map<std::string, Window> windows() {
    std::lock_guard lock(mu_);
    auto copy = windows_;
    for (auto& [l, w] : copy) w.on_destroyed.clear();
    return copy;
  }
  std::vector<Event> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::pair<std::string, std::string>> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Waits until `n` messages were shown (at most 20 s).
  bool wait_messages(std::size_t n) {
    std::unique_lock lock(mu_);
    // The condition is checked under the lock, so messages shown before the call count as well.
    // Messages are not removed by clear_events, so `n` is a total since construction. On timeout
    // the result is false.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return messages_.size() >= n; });
  }
  void clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

  std::vector<std::string> last_save;
  int builds = 0;

 private:
  // Call with mu_ held. The pair {"show", "*"} makes show fail for each label, while {"show",
  // "main"} affects that window alone.
  bool fails(const std::string& what, const std::string& label) const {
    return failing.contains({what, label}) || failing.contains({what, "*"});
  }
  // Shared path of the window changes: a missing window is reported before an asked-for failure,
  // and in both cases nothing is changed. `f` runs with mu_ held, so it must not call a method
  // that locks.
  template <class F>
  shot::TextStatus with(const std::string& label, const std::string& what, F f) {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return std::unexpected(std::string("window not found"));
    if (fails(what, label)) return std::unexpected(what + " failed: " + label);
    f(it->second);
    return {};
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Window> windows_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, std::string>> messages_;
};

// Screens from pictures given in advance; a failure when asked.
class FakeScreens : public shot::ScreenGrabber {
 public:
  std::vector<shot::CapturedMonitor> monitors;
  // While set, each capture fails with this text; reset it to get the pictures again.
  std::optional<std::string> failure;
  int grabs = 0;
  shot::TextResult<std::vector<shot::CapturedMonitor>> capture_all_monitors() override {
    std::lock_guard lock(mu_);
    // Counted before the failure check, so failed captures are included.
    ++grabs;
    if (failure) return std::unexpected(*failure);
    return monitors;
  }

 private:
  std::mutex mu_;
};

// The clipboard as another program would see it: what the tool wrote, and what it offers.
class FakeClipboard : public shot::ImageClipboard {
 public:
  shot::TextStatus write_image(std::string png, std::string bmp) override {
    std::lock_guard lock(mu_);
    // A failed write leaves the previous offer in place, so a test can check that the clipboard
    // kept its content.
    if (write_failure) return std::unexpected(*write_failure);
    offer = {std::move(png), std::move(bmp)};
    return {};
  }
  shot::TextResult<shot::ClipboardOffer> read_image() override {
    std::lock_guard lock(mu_);
    return offer;
  }
  shot::ClipboardOffer contents() {
    std::lock_guard lock(mu_);
    return offer;
  }
  // Replaces the whole offer, as a copy made in another program would; write_failure has no effect
  // here.
  void set_offer(shot::ClipboardOffer o) {
    std::lock_guard lock(mu_);
    offer = std::move(o);
  }
  std::optional<std::string> write_failure;

 private:
  std::mutex mu_;
  shot::ClipboardOffer offer;
};

}  // namespace qv::test
