// The pure rules of the local pipeline: the CUDA device listing, the label naming key (against
// Python 3.11's own SipHash-1-3, which hashes bytes with a zero key under PYTHONHASHSEED=0) and
// name matching.
#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "common/python_oracle.h"
#include "core/local_classification/local_pipeline.h"
#include "core/local_classification/local_preparation.h"

namespace qv::core::local_classification {
namespace {

TEST(LocalNamingTest, DeviceListingTakesTheFirstCudaLine) {
  struct Case {
    std::string listing;
    std::optional<CudaDevice> want;
  };
  const Case cases[] = {
      {"CUDA0: NVIDIA RTX 3060 (12288 MiB, 11000 MiB free)\n",
       CudaDevice{"CUDA0", "NVIDIA RTX 3060"}},
      {"x\n  CUDA12: A (B) (C)\r\nCUDA0: Second (1)\n", CudaDevice{"CUDA12", "A"}},
      {"\tCUDA3: No details  \r\n", CudaDevice{"CUDA3", "No details"}},
      {"CUDA: x (1)\nCUDAx1: y (1)\nCUDA1a: z (1)\nVulkan0: w (1)\nCUDA1:v\ncuda0: u\n",
       std::nullopt},
      {"", std::nullopt},
      {"Available devices:\nCUDA0: GPU (bad \xff utf8)\n", CudaDevice{"CUDA0", "GPU"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_cuda_device_list(c.listing), c.want) << c.listing;
  }
}

TEST(LocalNamingTest, NamingKeyIsPythonsBytesHash) {
  if (!test::have_python3()) GTEST_SKIP() << "no python3";
  // Known vectors of SipHash-1-3 with the reference key 00..0f would need another key; the
  // oracle covers the zero key over 1,000 random pairs, every tail length included.
  std::mt19937 random(46);
  const std::string alphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZabc-_中文";
  std::vector<std::pair<std::string, std::string>> pairs;
  std::ostringstream input;
  for (int i = 0; i < 1000; ++i) {
    std::string a, b;
    const int la = static_cast<int>(random() % 40), lb = static_cast<int>(random() % 40);
    for (int k = 0; k < la; ++k) a += alphabet[random() % 35];
    for (int k = 0; k < lb; ++k) b += alphabet[random() % 35];
    if (i % 10 == 0) a = "标签" + a;  // multi-byte text
    pairs.emplace_back(a, b);
    input << a << '\t' << b << '\n';
  }
  const std::string script =
      "import os, sys, subprocess\n"
      "data = sys.stdin.buffer.read()\n"
      "code = ('import sys\\n'\n"
      "        'for line in sys.stdin.buffer.read().split(b\"\\\\n\"):\\n'\n"
      "        '    if not line: continue\\n'\n"
      "        '    a, b = line.split(b\"\\\\t\")\\n'\n"
      "        '    print(hash(a + b\"\\\\xff\" + b + b\"\\\\xff\") % 2**64)\\n')\n"
      "env = dict(os.environ, PYTHONHASHSEED='0')\n"
      "out = subprocess.run(['/usr/bin/python3', '-c', code], input=data, env=env,\n"
      "                     capture_output=True, check=True).stdout\n"
      "sys.stdout.buffer.write(out)\n";
  std::istringstream out(test::run_python3(script, input.str()));
  std::size_t i = 0;
  for (std::string line; std::getline(out, line); ++i) {
    ASSERT_LT(i, pairs.size());
    std::uint64_t want = std::stoull(line);
    std::uint64_t got = label_naming_key(pairs[i].first, pairs[i].second);
    // Python keeps -1 for errors: a hash of -1 reads as -2.
    if (got == UINT64_MAX) got = UINT64_MAX - 1;
    ASSERT_EQ(got, want) << pairs[i].first << " / " << pairs[i].second;
  }
  EXPECT_EQ(i, pairs.size());
}

TEST(LocalNamingTest, EightLabelsByKeyStableForAnAssetAndNamesFoldOnlyAscii) {
  std::vector<labels::Label> twelve;
  for (int i = 0; i < 12; ++i) {
    labels::Label l;
    l.id = "label-" + std::to_string(i);
    l.name = "n" + std::to_string(i);
    twelve.push_back(l);
  }
  const auto shown = labels_for_naming(twelve, "asset-1");
  ASSERT_EQ(shown.size(), 8u);
  for (std::size_t i = 1; i < shown.size(); ++i) {
    EXPECT_LE(label_naming_key(shown[i - 1].id, "asset-1"),
              label_naming_key(shown[i].id, "asset-1"));
  }
  // The four left out all have larger keys than every one shown.
  for (const auto& l : twelve) {
    if (std::none_of(shown.begin(), shown.end(), [&](const auto& s) { return s.id == l.id; })) {
      EXPECT_GT(label_naming_key(l.id, "asset-1"), label_naming_key(shown.back().id, "asset-1"));
    }
  }
  EXPECT_EQ(labels_for_naming(twelve, "asset-1"), shown);
  EXPECT_NE(labels_for_naming(twelve, "asset-2"), shown);
  // Ties keep list order: the same id twice.
  std::vector<labels::Label> ties(9, twelve[0]);
  for (std::size_t i = 0; i < ties.size(); ++i) ties[i].name = std::to_string(i);
  const auto kept = labels_for_naming(ties, "a");
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].name, std::to_string(i));

  EXPECT_TRUE(label_names_match("Logo Design", "lOGO dESIGN"));
  EXPECT_TRUE(label_names_match("海报", "海报"));
  EXPECT_FALSE(label_names_match("Éclair", "éclair"));
  EXPECT_FALSE(label_names_match("ＡＢ", "ａｂ"));
  EXPECT_FALSE(label_names_match("logo", "logos"));
}

}  // namespace
}  // namespace qv::core::local_classification
