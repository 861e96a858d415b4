/*
 * Builds a list of ComfyUI installations by reading configuration files and probing the folders
 * they name. Each root contributes its entries through installs_of_root, and find_comfy_python
 * decides whether a folder really holds an installation. The collected list is then either
 * narrowed to the folder the user chose, which may be probed directly, or stripped of repeated
 * paths. File system calls use the error_code forms, so an unreadable place reads as absent
 * instead of throwing. No state is kept between calls.
 */
#include "core/comfy/discovery.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "core/comfy/history.h"
#include "support/files.h"
#include "support/json_parse.h"
#include "support/unicode.h"

namespace qv::core::comfy {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;

bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

// Returns a pointer to the string inside the JSON value, not a copy, so the value has to outlive
// it. Null for a missing member or another type.
const std::string* string_member(const json& object, const char* key) {
  const json* v = json_member(object, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// from_chars takes no leading plus, so one is removed first. The whole token has to be used up:
// "+0.5" passes, "2GB" does not. from_chars also reads "inf" and "nan", which the finite test
// turns away.
bool non_negative_number(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  return ec == std::errc() && end == token.data() + token.size() && std::isfinite(value) &&
         value >= 0;
}

// Checking the bound after each digit keeps the sum from overflowing however long the token is:
// "65536" stops at its last digit. 0 is returned as a number and left to the caller to judge.
std::optional<std::uint16_t> port_number(std::string_view token) {
  if (token.starts_with('+')) token.remove_prefix(1);
  if (token.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// canonical needs an existing path; on failure the path is compared as it was given.
stdfs::path resolved(const stdfs::path& p) {
  std::error_code ec;
  auto canonical = stdfs::canonical(p, ec);
  return ec ? p : canonical;
}

// `inner` is `outer` or lies inside it, compared by whole components.
bool within(const stdfs::path& inner, const stdfs::path& outer) {
  // Whole components keep "/a/bc" from counting as inside "/a/b", which a plain text prefix would
  // allow.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Compares the paths as written, so two routes to one folder through a link count as different.
bool same_path(const stdfs::path& a, const stdfs::path& b) { return within(a, b) && within(b, a); }

std::vector<stdfs::path> settings_model_folders(const stdfs::path& root) {
  std::vector<stdfs::path> folders;
  const json settings = read_json_config(root / "settings.json");
  if (const json* dirs = json_member(settings, "modelsDirs"); dirs && dirs->is_array()) {
    for (const auto& d : *dirs) {
      if (d.is_string()) folders.emplace_back(d.get<std::string>());
    }
  }
  return folders;
}

// The entry's own file wins over the shared one: for id "abc", instance-model-paths/abc.yaml is
// used if it exists, else shared_model_paths.yaml, else nothing. An id with a separator is not
// used as a file name, so the lookup stays in that folder.
std::optional<stdfs::path> entry_model_config(const stdfs::path& root, const json& entry) {
  std::optional<stdfs::path> candidate = root / "shared_model_paths.yaml";
  if (const auto* id = string_member(entry, "id");
      id && id->find_first_of("/\\") == std::string::npos && *id != "..") {
    auto own = root / "instance-model-paths" / (*id + ".yaml");
    if (path_exists(own)) candidate = own;
  }
  if (!path_exists(*candidate)) return std::nullopt;
  return candidate;
}

// Appends the listed entries first and the basePath of config.json last. The order matters:
// duplicates are later resolved in favour of the first, so an entry with its own name, flags and
// port beats the bare basePath for the same folder.
void installs_of_root(const stdfs::path& root, std::span<const std::string_view> names,
                      std::vector<ComfyInstallation>& out) {
  const auto models = settings_model_folders(root);
  const json entries = read_json_config(root / "installations.json");
  if (entries.is_array()) {
    auto sorted = sort_comfy_installations(entries);
    // Cut after sorting, so the entries dropped are those launched longest ago.
    if (sorted.size() > kMaxEntries) sorted.resize(kMaxEntries);
    for (const auto& entry : sorted) {
      const auto* source = string_member(entry, "sourceId");
      if (source && *source == "cloud") continue;
      const auto* install_path = string_member(entry, "installPath");
      if (!install_path) continue;
      auto found = find_comfy_python(*install_path, models, entry_model_config(root, entry), names);
      if (!found) continue;
      // Replaces the folder name that the probe filled in.
      if (const auto* name = string_member(entry, "name")) found->name = *name;
      if (const auto* args = string_member(entry, "launchArgs")) {
        found->launch_args = comfy_launch_flags(*args);
      }
      // Without a port in the entry, the probe's default endpoint on 8188 stays.
      if (auto port = comfy_entry_port(entry); port && *port != 0) {
        found->endpoint = "http://127.0.0.1:" + std::to_string(*port);
      }
      out.push_back(std::move(*found));
    }
  }
  const json config = read_json_config(root / "config.json");
  if (const auto* base = string_member(config, "basePath")) {
    if (auto found = find_comfy_python(*base, models, std::nullopt, names)) {
      out.push_back(std::move(*found));
    }
  }
}

// Tries three answers in turn: known installations inside the chosen folder, then one found by
// probing in and around it, then the whole known list if the folder holds the desktop program.
// Otherwise the result is empty.
std::vector<ComfyInstallation> in_chosen_folder(std::vector<ComfyInstallation> known,
                                                const stdfs::path& chosen,
                                                std::span<const std::string_view> names) {
  const auto f = resolved(chosen);
  std::vector<ComfyInstallation> kept;
  for (const auto& install : known) {
    // A main script inside F also covers the script's own folder being F.
    if (within(resolved(install.path), f) || within(resolved(install.main_script), f)) {
      kept.push_back(install);
    }
  }
  if (!kept.empty()) return kept;
  // The parent is probed for a user who picks the inner folder. For "/x/ComfyUI" with its
  // interpreter in "/x/python_embeded", probing the folder finds main.py but no interpreter, while
  // probing "/x" finds both.
  std::vector<stdfs::path> candidates = {f, f / "ComfyUI_windows_portable"};
  if (f.has_relative_path() && f.parent_path() != f) candidates.push_back(f.parent_path());
  for (auto& sub : list_subfolders(f / "ComfyUI-Installs")) candidates.push_back(sub);
  std::vector<ComfyInstallation> found;
  for (const auto& candidate : candidates) {
    if (auto install = find_comfy_python(candidate, {}, std::nullopt, names)) {
      found.push_back(std::move(*install));
    }
  }
  if (!found.empty()) {
    // Moves installations that can start to the front and otherwise keeps the probing order, so
    // one without an interpreter is returned only when no candidate has one.
    std::stable_partition(found.begin(), found.end(), [](const auto& i) { return i.can_start; });
    return {std::move(found.front())};
  }
  // The program's folder is not an installation itself, so choosing it stands for everything the
  // roots listed.
  if (path_exists(f / "Comfy Desktop.exe") || path_exists(f / "ComfyUI.exe")) return known;
  return {};
}

}  // namespace

// Null stands for each failure, so callers need only the type checks they make anyway.
json read_json_config(const stdfs::path& path) {
  auto bytes = files::read_file_bytes(path, kConfigFileMaxBytes);
  if (!bytes) return nullptr;
  auto value = qv::json::parse_json(*bytes);
  return value ? std::move(*value) : json(nullptr);
}

std::vector<json> sort_comfy_installations(const json& entries) {
  std::vector<json> out;
  if (!entries.is_array()) return out;
  out.assign(entries.begin(), entries.end());
  // A missing, negative or non-integer time counts as 0 and sorts last. Unsigned values are taken
  // first, as they may exceed the signed range.
  auto key = [](const json& e) -> std::uint64_t {
    const json* v = json_member(e, "lastLaunchedAt");
    if (!v) return 0;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    return 0;
  };
  // Descending by time: 5, none, 9 becomes 9, 5, none. Equal times keep the file's order.
  std::stable_sort(out.begin(), out.end(),
                   [&](const json& a, const json& b) { return key(a) > key(b); });
  return out;
}

// Only listed flags pass, and whole tokens are compared: "--lowvram --port 9000 --reserve-vram 2"
// gives "--lowvram", "--reserve-vram", "2". The form "--reserve-vram=2" is dropped.
std::vector<std::string> comfy_launch_flags(std::string_view launch_args) {
  static constexpr std::string_view kPlain[] = {"--use-sage-attention",   "--lowvram",
                                                "--normalvram",           "--highvram",
                                                "--disable-smart-memory", "--cache-none"};
  static constexpr std::string_view kValued[] = {"--reserve-vram", "--cache-ram"};
  const auto tokens = text::split_white_space(launch_args);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (std::ranges::find(kPlain, tokens[i]) != std::end(kPlain)) {
      out.emplace_back(tokens[i]);
    } else if (std::ranges::find(kValued, tokens[i]) != std::end(kValued) &&
               i + 1 < tokens.size() && non_negative_number(tokens[i + 1])) {
      out.emplace_back(tokens[i]);
      out.emplace_back(tokens[++i]);
    }
  }
  return out;
}

// An in-range "port" member is final, even 0, which gives none without a look at the arguments. A
// text or an out-of-range number such as 70000 falls through to "launchArgs".
std::optional<std::uint16_t> comfy_entry_port(const json& entry) {
  if (const json* port = json_member(entry, "port"); port && port->is_number_integer()) {
    // The two integer kinds are tested apart, since a large unsigned value read as signed could
    // turn negative.
    const bool in_range = port->is_number_unsigned() ? port->get<std::uint64_t>() <= 65535
                                                     : port->get<std::int64_t>() >= 0 &&
                                                           port->get<std::int64_t>() <= 65535;
    if (in_range) {
      const auto value = port->get<std::uint16_t>();
      return value == 0 ? std::nullopt : std::optional(value);
    }
  }
  const auto* args = string_member(entry, "launchArgs");
  if (!args) return std::nullopt;
  const auto tokens = text::split_white_space(*args);
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    // The first "--port" decides. If its value is not a port, the search moves on to the "--port="
    // form.
    if (tokens[i] != "--port") continue;
    if (auto port = port_number(tokens[i + 1])) return *port == 0 ? std::nullopt : port;
    break;
  }
  for (auto token : tokens) {
    if (token.starts_with("--port=") && token.size() > 7) {
      if (auto port = port_number(token.substr(7))) return *port == 0 ? std::nullopt : port;
    }
  }
  return std::nullopt;
}

// A failure to open gives an empty list, and one during the walk keeps what was collected. The
// limit counts folders kept, not files passed over.
std::vector<stdfs::path> list_subfolders(const stdfs::path& folder) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end && out.size() < kMaxSubfolders; it.increment(ec)) {
    std::error_code kind_ec;
    // symlink_status describes the link itself, so a link to a folder is not followed and cannot
    // lead the model search in circles.
    const auto status = it->symlink_status(kind_ec);
    if (!kind_ec && stdfs::is_directory(status)) out.push_back(it->path());
  }
  return out;
}

// Searches depth first. `budget` is shared by reference across the recursion, so it caps the
// folders visited in total: 64 subfolders on each of three levels would be far over 200,000
// folders, but a budget of 512 ends the search after 512.
bool find_model_file(const stdfs::path& folder, std::string_view name, std::uint32_t depth,
                     std::uint32_t& budget) {
  if (budget == 0) return false;
  --budget;
  std::error_code ec;
  const auto candidate = folder / name;
  // On failure file_size returns the largest value, which would pass as non-empty, so the error is
  // tested after it.
  if (stdfs::is_regular_file(candidate, ec) && stdfs::file_size(candidate, ec) > 0 && !ec) {
    return true;
  }
  if (depth == 0) return false;
  for (const auto& sub : list_subfolders(folder)) {
    if (find_model_file(sub, name, depth - 1, budget)) return true;
  }
  return false;
}

// Accepts main.py only beside folder_paths.py, so another Python project is not taken for an
// installation. The folder itself is tried before its ComfyUI subfolder, and the first match is
// used.
std::optional<ComfyInstallation> find_comfy_python(
    const stdfs::path& folder, std::span<const stdfs::path> model_folders,
    const std::optional<stdfs::path>& model_paths_config,
    std::span<const std::string_view> model_names) {
  std::optional<stdfs::path> main_script;
  for (const auto& candidate : {folder / "main.py", folder / "ComfyUI" / "main.py"}) {
    if (path_exists(candidate) && path_exists(candidate.parent_path() / "folder_paths.py")) {
      main_script = candidate;
      break;
    }
  }
  if (!main_script) return std::nullopt;
  const auto app = main_script->parent_path();
  auto name_part = folder.filename();
  if (name_part.empty()) name_part = folder.parent_path().filename();  // "x/" names x
  // A file system root has no name to show and is not accepted.
  if (name_part.empty() || !folder.has_relative_path()) return std::nullopt;
  ComfyInstallation out;
  out.path = folder;
  out.name = text::to_valid_utf8_lossy(name_part.string());
  out.endpoint = "http://127.0.0.1:8188";
  out.main_script = *main_script;
  out.model_paths_config = model_paths_config;
  // The first existing interpreter wins, so virtual environments come before the bundled ones, and
  // the one next to main.py before the folder's own.
  for (const auto& python :
       {app / ".venv/Scripts/python.exe", app / ".venv/bin/python",
        folder / ".venv/Scripts/python.exe", folder / ".venv/bin/python",
        folder / "standalone-env/python.exe", folder / "python_embeded/python.exe",
        folder / "standalone-env/bin/python"}) {
    if (path_exists(python)) {
      out.python = python;
      break;
    }
  }
  // An installation without an interpreter is still reported, only marked as unable to start.
  out.can_start = out.python.has_value();
  std::vector<stdfs::path> search(model_folders.begin(), model_folders.end());
  search.push_back(app / "models");
  for (auto name : model_names) {
    for (const auto& dir : search) {
      // Each pair of name and folder gets a fresh budget, so a large first folder cannot use up
      // the search of the next. The break counts a name once, however many folders hold it.
      std::uint32_t budget = kModelSearchBudget;
      if (find_model_file(dir, name, kModelSearchDepth, budget)) {
        ++out.models_found;
        break;
      }
    }
  }
  return out;
}

std::vector<ComfyInstallation> discover_comfy_installs(
    std::span<const stdfs::path> roots, const std::optional<stdfs::path>& chosen,
    std::span<const std::string_view> model_names) {
  std::vector<ComfyInstallation> known;
  for (const auto& root : roots) installs_of_root(root, model_names, known);
  // The known list is passed on with its repeats; they are removed only when no folder was chosen.
  if (chosen) return in_chosen_folder(std::move(known), *chosen, model_names);
  std::vector<ComfyInstallation> unique;
  for (auto& install : known) {
    // The first of equal paths is kept, so an earlier root wins over a later one.
    const bool seen = std::ranges::any_of(
        unique, [&](const ComfyInstallation& u) { return same_path(u.path, install.path); });
    if (!seen) unique.push_back(std::move(install));
  }
  return unique;
}

}  // namespace qv::core::comfy
