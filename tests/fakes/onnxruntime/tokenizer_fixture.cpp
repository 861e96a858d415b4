/*
 * Drives the SentencePiece tools through the shell, for tests that compare token ids with a
 * reference. make_spm_tokenizer has to run first, as spm_encode_ids reads the spm.model it leaves
 * in the same directory. Texts and ids both come back as lines of captured output.
 */
#include "fakes/onnxruntime/tokenizer_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/build_paths.h"

namespace qv::test {

namespace {

std::string script() { return std::string(QV_SOURCE_DIR) + "/tests/ort/make_tokenizer.py"; }

// Collects standard output only. The exit status is dropped, so a failed command shows just as
// empty or short output.
std::string run_capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace

bool have_sentencepiece() {
  return std::filesystem::exists("/usr/bin/spm_train") &&
         std::filesystem::exists("/usr/bin/spm_encode") &&
         std::system("/usr/bin/python3 -c 'import sentencepiece' 2>/dev/null") == 0;
}

bool make_spm_tokenizer(const std::filesystem::path& dir) {
  const std::string cmd = "/usr/bin/python3 '" + script() + "' '" + dir.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

std::vector<std::string> mixed_texts(const std::filesystem::path& dir, int count, int seed) {
  const std::string out =
      run_capture("/usr/bin/python3 '" + script() + "' '" + dir.string() + "' --texts " +
                  std::to_string(count) + " " + std::to_string(seed));
  std::vector<std::string> texts;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) texts.push_back(line);
  return texts;
}

std::vector<std::vector<std::uint32_t>> spm_encode_ids(const std::filesystem::path& dir,
                                                       const std::vector<std::string>& texts) {
  // The inner block closes the file, and so flushes it, before spm_encode reads it.
  const auto input = dir / "oracle-input.txt";
  {
    std::ofstream f(input, std::ios::binary);
    // One text per line: a text with a newline inside would count as two and shift the results
    // after it.
    for (const auto& t : texts) f << t << '\n';
  }
  const std::string out =
      run_capture("/usr/bin/spm_encode --model='" + (dir / "spm.model").string() +
                  "' --output_format=id < '" + input.string() + "'");
  std::vector<std::vector<std::uint32_t>> all;
  std::istringstream in(out);
  // An empty line still adds an empty list, which keeps results at the index of their text.
  for (std::string line; std::getline(in, line);) {
    std::vector<std::uint32_t> ids;
    std::istringstream words(line);
    for (std::uint32_t id; words >> id;) ids.push_back(id);
    all.push_back(std::move(ids));
  }
  return all;
}

}  // namespace qv::test
