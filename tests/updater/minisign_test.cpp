/*
 * Checks the minisign reader and verifier against keys and signatures made by the real minisign
 * tool. Each test starts from valid output, takes it apart into lines or bytes, changes one thing
 * and puts it back together. Malformed text must already fail in parsing, while a well-formed but
 * wrong signature must parse and then fail in verification. Results are compared as text through
 * error_of.
 */
#include "shell/minisign.h"

#include <gtest/gtest.h>

#include "common/scratch_dir.h"
#include "updater/release_kit.h"

namespace qv::shell::minisign {
namespace {

namespace fs = std::filesystem;
using test::base64;
using test::read_file;
using test::ScratchDir;
using test::unbase64;
using test::write_file;

// Turns success and failure into one string, so a single EXPECT_EQ covers both and shows the error
// when it differs.
std::string error_of(const auto& result) {
  return result ? std::string("<ok>") : format_app_error(result.error());
}

// Lines of a file's text, without their endings.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Keeps a last line that has no ending; "a\n" still gives one line, not two.
  if (!line.empty()) out.push_back(line);
  return out;
}

// Ends each line, the last one included, with a newline.
std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class MinisignTest : public ::testing::Test {
 protected:
  // The key is made inside `dir_`, which is therefore declared first.
  MinisignTest() : key_(test::make_minisign_key(dir_ / "a")) {
    write_file(dir_ / "pkg", "the package bytes");
  }

  ScratchDir dir_;
  test::MinisignKey key_;
};

TEST_F(MinisignTest, VerifiesWhatMinisignSigned) {
  for (bool legacy : {false, true}) {
    // The decode functions take base64 of the whole file's text; the parse functions take that
    // text itself.
    auto key = decode_public_key(key_.public_base64);
    ASSERT_TRUE(key.has_value()) << error_of(key);
    auto sig = decode_signature(test::minisign_sign(key_, dir_ / "pkg", legacy, "v2 · 发布"));
    ASSERT_TRUE(sig.has_value()) << error_of(sig);
    EXPECT_EQ(sig->algorithm, legacy ? Algorithm::kLegacy : Algorithm::kPrehashed);
    EXPECT_EQ(sig->trusted_comment, "v2 · 发布");
    EXPECT_EQ(error_of(verify_file(*key, *sig, dir_ / "pkg")), "<ok>") << legacy;
    EXPECT_EQ(error_of(verify(*key, *sig, "the package bytes")), "<ok>") << legacy;
    // One byte differs and the length is the same, so only the content can give it away.
    EXPECT_EQ(error_of(verify(*key, *sig, "the package bytez")), "签名校验失败") << legacy;
    EXPECT_EQ(error_of(verify(*key, *sig, "")), "签名校验失败") << legacy;
  }
}

TEST_F(MinisignTest, RefusesAnotherKeyAndEditedComments) {
  const auto other = test::make_minisign_key(dir_ / "b");
  // Unwrapped to plain text so that single lines can be edited below.
  const std::string sig_text = unbase64(test::minisign_sign(key_, dir_ / "pkg"));
  auto key = decode_public_key(key_.public_base64);
  auto other_key = decode_public_key(other.public_base64);
  ASSERT_TRUE(key && other_key);

  // The other key, and the other key's value under this key's id.
  auto sig = parse_signature(sig_text);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(error_of(verify(*other_key, *sig, "the package bytes")), "签名密钥与公钥不符");
  // The key id is compared before the signature. Copying this key's id gets past that comparison,
  // so the failure comes from the signature check itself.
  PublicKey forged = *other_key;
  forged.key_id = key->key_id;
  EXPECT_EQ(error_of(verify(forged, *sig, "the package bytes")), "签名校验失败");

  // The trusted comment is covered by the global signature; the untrusted one is not.
  auto lines = lines_of(sig_text);
  // In order: untrusted comment, signature, trusted comment, global signature.
  ASSERT_EQ(lines.size(), 4u);
  auto edited = lines;
  edited[2] = "trusted comment: something else";
  auto tampered = parse_signature(join(edited));
  ASSERT_TRUE(tampered.has_value());
  EXPECT_EQ(error_of(verify(*key, *tampered, "the package bytes")), "签名校验失败");
  edited = lines;
  edited[0] = "untrusted comment: anything";
  auto relabelled = parse_signature(join(edited));
  ASSERT_TRUE(relabelled.has_value());
  EXPECT_EQ(error_of(verify(*key, *relabelled, "the package bytes")), "<ok>");
}

TEST_F(MinisignTest, MalformedTextsAreRefused) {
  const std::string pub = read_file(key_.public_file);
  const auto pub_lines = lines_of(pub);
  const std::string sig = unbase64(test::minisign_sign(key_, dir_ / "pkg"));
  const auto sig_lines = lines_of(sig);
  // The key line with its algorithm marker changed, and cut short by one byte.
  std::string key_bytes = unbase64(pub_lines[1]);
  std::string wrong_alg = key_bytes;
  // The marker becomes "ED", which minisign uses for prehashed signatures and not for keys.
  wrong_alg[1] = 'D';
  std::string sig_bytes = unbase64(sig_lines[1]);
  std::string unknown_alg = sig_bytes;
  unknown_alg[1] = 'x';

  struct Case {
    std::string what;
    std::string text;
  };
  // A key is 42 bytes: 2 for the marker, 8 for the id and 32 for the key, so 41 is one short.
  const Case keys[] = {
      {"empty", ""},
      {"key line only", pub_lines[1] + "\n"},
      {"no comment marker", "comment\n" + pub_lines[1] + "\n"},
      {"extra line", pub + "more\n"},
      {"not base64", pub_lines[0] + "\n!!!!\n"},
      {"wrong algorithm", pub_lines[0] + "\n" + base64(wrong_alg) + "\n"},
      {"short key", pub_lines[0] + "\n" + base64(key_bytes.substr(0, 41)) + "\n"},
  };
  for (const auto& c : keys) {
    EXPECT_EQ(error_of(parse_public_key(c.text)), "公钥格式无效") << c.what;
  }
  EXPECT_EQ(error_of(decode_public_key("not base64 at all")), "公钥格式无效");
  // The unedited text parses, so the refusals above come from the edits.
  EXPECT_EQ(error_of(parse_public_key(pub)), "<ok>");

  // A signature line holds 2 + 8 + 64 = 74 bytes and the global signature 64; the short cases
  // leave 73 and 63.
  const Case sigs[] = {
      {"empty", ""},
      {"three lines", join({sig_lines[0], sig_lines[1], sig_lines[2]})},
      {"no trusted marker", join({sig_lines[0], sig_lines[1], "comment: x", sig_lines[3]})},
      {"unknown algorithm", join({sig_lines[0], base64(unknown_alg), sig_lines[2], sig_lines[3]})},
      {"short signature",
       join({sig_lines[0], base64(sig_bytes.substr(0, 73)), sig_lines[2], sig_lines[3]})},
      {"short global signature",
       join({sig_lines[0], sig_lines[1], sig_lines[2], base64(unbase64(sig_lines[3]).substr(1))})},
      {"a public key instead", pub},
  };
  for (const auto& c : sigs) {
    EXPECT_EQ(error_of(parse_signature(c.text)), "签名格式无效") << c.what;
  }
  EXPECT_EQ(error_of(decode_signature("%%%")), "签名格式无效");
  // Line endings of either kind are fine.
  std::string crlf;
  for (const auto& l : sig_lines) crlf += l + "\r\n";
  EXPECT_EQ(error_of(parse_signature(crlf)), "<ok>");
}

}  // namespace
}  // namespace qv::shell::minisign
