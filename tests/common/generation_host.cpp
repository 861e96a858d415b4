#include "common/generation_host.h"

#include <vips/vips.h>

#include "media/image.h"

namespace qv::test {

void RecordingHost::emit_event(std::string_view name, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
  }
  cv_.notify_all();
}

void RecordingHost::name_generated_asset(const std::string& asset_id) {
  std::lock_guard lock(mu_);
  named_.push_back(asset_id);
}

boost::asio::awaitable<void> RecordingHost::acknowledge_cloud_artifact(std::string cloud_job_id) {
  std::lock_guard lock(mu_);
  acknowledged_.push_back(std::move(cloud_job_id));
  co_return;
}

std::vector<RecordingHost::Event> RecordingHost::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<nlohmann::json> RecordingHost::payloads(const std::string& name) const {
  std::vector<nlohmann::json> out;
  for (const auto& e : events()) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

std::vector<std::string> RecordingHost::named() const {
  std::lock_guard lock(mu_);
  return named_;
}

std::vector<std::string> RecordingHost::acknowledged() const {
  std::lock_guard lock(mu_);
  return acknowledged_;
}

bool RecordingHost::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                               std::chrono::seconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return done(events_); });
}

bool RecordingHost::wait_for_event(const std::string& name,
                                   const std::function<bool(const nlohmann::json&)>& match,
                                   std::chrono::seconds bound) const {
  return wait_until(
      [&](const std::vector<Event>& events) {
        for (const auto& e : events) {
          if (e.name == name && (!match || match(e.payload))) return true;
        }
        return false;
      },
      bound);
}

core::generation::GenerationContext test_generation_context(TestLibrary& lib, Runtime& rt,
                                                            std::shared_ptr<RecordingHost> host) {
  core::generation::GenerationContext ctx;
  ctx.db = lib.shared_db();
  ctx.paths = std::make_shared<core::library::LibraryPaths>(lib.paths());
  ctx.host = std::move(host);
  ctx.runtime = &rt;
  ctx.timings.orphan_scan_delay = std::chrono::milliseconds(1);
  ctx.timings.list_task_timeout = std::chrono::seconds(20);
  ctx.timings.image_query_interval = std::chrono::milliseconds(1);
  return ctx;
}

std::filesystem::path write_test_png(const std::filesystem::path& path, int seed,
                                     std::uint32_t side) {
  media::ensure_vips();
  std::filesystem::create_directories(path.parent_path());
  auto picture = media::Picture::build(side, side, 3, 8, [&](uint8_t* px, size_t row_bytes) {
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        uint8_t* p = px + y * row_bytes + 3 * x;
        p[0] = static_cast<uint8_t>(x * 5 + seed * 40);
        p[1] = static_cast<uint8_t>(y * 5 + seed * 17);
        p[2] = static_cast<uint8_t>((x + y) * 3);
      }
    }
  });
  EXPECT_TRUE(picture);
  if (picture) {
    EXPECT_EQ(vips_pngsave(picture->vips(), path.c_str(), nullptr), 0) << media::take_vips_error();
  }
  return path;
}

}  // namespace qv::test
