// The updater plug-in's back end: it asks the release feed whether a newer version exists,
// downloads that release's package, verifies its minisign signature and installs it over the
// running program. The page drives it step by step (check, download, install); the program
// never checks on its own.
//
// Thread safety: every member may be called from any thread. A download or install holds the
// updater for its whole duration; a second one meanwhile is refused rather than queued.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_config.h"
#include "support/app_error.h"

namespace qv::shell {

inline constexpr char kUpdaterTarget[] = "linux";
inline constexpr char kUpdaterArch[] = "x86_64";
// This program carries no mark of the installer it came from.
inline constexpr char kUpdaterBundleType[] = "unknown";

inline constexpr char kInsecureEndpointText[] =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr char kNoEndpointsText[] = "Updater does not have any endpoints set.";
inline constexpr char kInvalidReleaseText[] =
    "Could not fetch a valid release JSON from the remote";
inline constexpr char kNothingToDownloadText[] = "没有可下载的更新";
inline constexpr char kNothingToInstallText[] = "没有已下载的更新";

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  std::string current_version;
  // PEM certificates trusted besides the system store (tests); none when empty.
  std::filesystem::path extra_ca_file;
  // Where the program's files are replaced; the running program's folder when empty.
  std::filesystem::path install_dir;
};

// The updater's settings from the configuration's "updater" plug-in entry, with these
// environment variables taking precedence when set and not empty: QUORVELLE_UPDATER_ENDPOINT
// (the one endpoint), QUORVELLE_UPDATER_PUBKEY, QUORVELLE_UPDATER_CA_FILE and
// QUORVELLE_UPDATER_INSTALL_DIR.
UpdaterSettings updater_settings_from(const AppConfig& config);

// `endpoint` with "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}"
// replaced, also where they appear percent-encoded ("%7B%7Btarget%7D%7D").
std::string fill_endpoint(std::string_view endpoint, std::string_view current_version);

// A release newer than the running program, as the feed describes it.
struct UpdateInfo {
  std::string current_version;
  std::string version;
  std::optional<std::string> date;  // the feed's "pub_date"
  std::optional<std::string> body;  // the feed's "notes"
  std::string url;
  std::string signature;  // Base64 of a minisign signature file
};

struct DownloadProgress {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> chunk;
  std::function<void()> finished;
};

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);
  ~Updater();  // removes a downloaded package that was never installed
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Asks the endpoints in order until one answers with a release record; the release is
  // remembered (or forgotten when it is not newer) for `download`. Every endpoint is checked to
  // be https before any request. A zero timeout means none.
  Result<std::optional<UpdateInfo>> check(std::chrono::milliseconds timeout);

  // Downloads the package of the release the last check found and verifies its signature; only
  // a verified package is kept for `install`. Fails with kNothingToDownloadText without such a
  // release. `progress` is called on this thread.
  Result<void> download(std::chrono::milliseconds timeout, const DownloadProgress& progress);

  // Installs the downloaded, verified package (see install_package) and forgets it. Fails with
  // kNothingToInstallText without one.
  Result<void> install();

  const UpdaterSettings& settings() const { return settings_; }

 private:
  struct Downloaded {
    std::filesystem::path dir;  // private folder holding the package
    std::filesystem::path file;
    std::string version;
  };
  void discard_download();

  const UpdaterSettings settings_;
  std::mutex state_mu_;  // guards found_ and downloaded_
  std::optional<UpdateInfo> found_;
  std::optional<Downloaded> downloaded_;
  std::atomic<bool> feed_failure_logged_{false};
  std::mutex work_mu_;  // held by a running download or install
};

}  // namespace qv::shell
