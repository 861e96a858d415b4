// One running instance per user: the first launch listens on a Unix socket in an owner-only
// folder under $XDG_RUNTIME_DIR; a later launch hands its arguments and working folder to it
// and ends. The first instance holds an advisory lock for as long as it runs, so two launches
// at once cannot both become the first.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/app_error.h"

namespace qv::shell {

// $XDG_RUNTIME_DIR/quorvelle, else a folder of the user's own in the temporary folder.
std::filesystem::path single_instance_dir();

class SingleInstance {
 public:
  // Called on the listener's thread with a later launch's arguments (argument 0 included) and
  // working folder.
  using Handler = std::function<void(std::vector<std::string> args, std::string cwd)>;

  struct Outcome {
    // Set when this process is the first instance; empty when the arguments were handed over.
    std::unique_ptr<SingleInstance> primary;
  };

  // Becomes the first instance (listening, `handler` gets later launches), or hands `args` and
  // `cwd` to the running one. Fails when the folder is not the user's own or the socket cannot
  // be used.
  static Result<Outcome> acquire(const std::filesystem::path& dir, std::string_view name,
                                 std::vector<std::string> args, std::string cwd, Handler handler);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Stops listening and gives up the lock (before a restart starts the new process).
  void release();

 private:
  SingleInstance() = default;
  void listen_loop();

  std::filesystem::path socket_path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
};

}  // namespace qv::shell
