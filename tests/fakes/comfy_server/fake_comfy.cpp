/*
 * Sets up installations on disk whose Python is really a given program, packs one of them into an
 * archive, and asks a running fake to quit. make_test_package uses make_portable_tree for the
 * archive's content, then gives the other package files made-up content and pins each row by what
 * lies on disk.
 */
#include "fakes/comfy_server/fake_comfy.h"

#include <sys/stat.h>

#include "comfy/comfy_http.h"
#include "common/child_output.h"
#include "common/scratch_dir.h"
#include "fakes/comfy_server/comfy_server.h"

namespace qv::test {

namespace fs = std::filesystem;

fs::path make_comfy_checkout(const fs::path& dir, const fs::path& program,
                             const std::string& scenario) {
  write_file(dir / "main.py", "# fake\n");
  write_file(dir / "folder_paths.py", "# fake\n");
  write_file(dir / "fake-comfy-scenario", scenario + "\n");
  const auto python = dir / ".venv" / "bin" / "python";
  fs::create_directories(python.parent_path());
  // A retried launch makes its checkout again in the same folder.
  fs::remove(python);
  fs::create_symlink(program, python);
  return python;
}

void make_portable_tree(const fs::path& root, const fs::path& program) {
  const auto portable = root / "ComfyUI_windows_portable";
  write_file(portable / "ComfyUI" / "main.py", "# fake\n");
  write_file(portable / "ComfyUI" / "folder_paths.py", "# fake\n");
  const auto python = portable / "python_embeded" / "python.exe";
  // exec replaces the shell, so the program keeps the script's process id and gets its signals
  // directly; "$@" hands each argument on unsplit.
  write_file(python, "#!/bin/sh\nexec '" + program.string() + "' \"$@\"\n");
  ::chmod(python.c_str(), 0755);
}

core::comfy::PinnedPackage make_test_package(const fs::path& work, const fs::path& files,
                                             const fs::path& program) {
  make_portable_tree(work / "tree", program);
  fs::create_directories(files);
  // -C makes the archive's paths start at ComfyUI_windows_portable instead of the work folder.
  run_program("bsdtar", {"--format", "7zip", "-cf", (files / "portable.7z").string(), "-C",
                         (work / "tree").string(), "ComfyUI_windows_portable"});
  // A small headroom: the install checks keep their meaning on a nearly full test disk.
  core::comfy::PinnedPackage p{.id = "test-package-1",
                               .files = core::comfy::comfy_pinned_files(),
                               .install_headroom_bytes = 1 << 20};
  int n = 0;
  for (auto& row : p.files) {
    const auto path = files / row.relative_path;
    // The archive is already at this path, so it is only pinned below.
    if (row.relative_path != "portable.7z") {
      write_file(path, "model " + std::to_string(++n) + std::string(1000 * n, 'm'));
    }
    row.size = fs::file_size(path);
    // sha256sum prints the digest first, as 64 hex characters, and then the file name.
    row.sha256 = run_program("sha256sum", {path.string()}).substr(0, 64);
  }
  return p;
}

// The temporary server lives until the end of this expression, so port() is read while it exists.
unsigned short closed_port() { return FakeComfyServer().port(); }

bool stop_fake_comfy(const std::string& endpoint) {
  comfy::ComfyHttpClient client(
      {.connect = std::chrono::seconds(5), .request = std::chrono::seconds(10)});
  auto reply = client.send_if_reachable({.method = "POST", .url = endpoint + "/__exit"});
  // False only for a reply that is there but holds no value. A failed exchange counts as success,
  // since the fake may exit before its answer arrives.
  return !reply || reply->has_value();
}

}  // namespace qv::test
