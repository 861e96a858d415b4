// ComfyUI installations on disk whose Python is the fake ComfyUI program
// (tests/fakes/comfy_server/fake_comfyui.cpp), and the end of one that a test started.
#pragma once

#include <filesystem>
#include <string>

#include "core/comfy/pinned_package.h"

namespace qv::test {

// A plain checkout in `dir`: main.py beside folder_paths.py, .venv/bin/python linked to
// `program`, and the fake's scenario line. Returns the Python's path.
std::filesystem::path make_comfy_checkout(const std::filesystem::path& dir,
                                          const std::filesystem::path& program,
                                          const std::string& scenario = "ready");

// A portable-package tree under `root` (ComfyUI_windows_portable with ComfyUI/main.py and a
// python_embeded/python.exe script that runs `program`), for packing into a test archive.
void make_portable_tree(const std::filesystem::path& root, const std::filesystem::path& program);

// A package that runs here, made in `work`: a 7z (made by bsdtar) of the portable tree whose
// Python runs `program`, and five small model files, at the built-in package's relative paths
// under `files` and pinned by their real sizes and digests (sha256sum).
core::comfy::PinnedPackage make_test_package(const std::filesystem::path& work,
                                             const std::filesystem::path& files,
                                             const std::filesystem::path& program);

// A loopback port nothing listens on (taken from the system, then closed).
unsigned short closed_port();

// Ends a serving fake ComfyUI at `endpoint` (its "POST /__exit"); true when one answered or the
// connection was cut by its exit.
bool stop_fake_comfy(const std::string& endpoint);

}  // namespace qv::test
