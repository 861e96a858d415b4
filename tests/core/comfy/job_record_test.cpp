/*
 * Checks the saved record of a video job: its exact JSON text, how strictly it is read back, and
 * that a failed write keeps the earlier record. Writes go through a file environment, which lets
 * one test swap in injected faults while the others use the real one. Changes follow a read,
 * modify, write cycle on the whole record, so a field lost in reading would also be lost on the
 * next write. The last tests tie a record to its queue entry and file name through the request id.
 */
#include "core/comfy/job_record.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/faulty_file_env.h"
#include "common/scratch_dir.h"

namespace qv::core::comfy {
namespace {

using test::ScratchDir;

// Leaves the optional fields unset, so the written text must show them as null, and holds quotes
// and non-ASCII text in the prompt to exercise escaping.
Record sample() {
  return Record{.account = "user-1",
                .project = "proj-1",
                .input = {.endpoint = "http://127.0.0.1:8188",
                          .seconds = 8,
                          .ratio = "9:16",
                          .resolution = 1.0,
                          .first_frame = "asset-a",
                          .prompt = "海边 \"wave\""}};
}

TEST(ComfyJobRecordTest, NewRecordTextIsPrettyOrderedWithNullsAndFloats) {
  ScratchDir dir;
  const auto path = dir / "r.json";
  ASSERT_TRUE(write_comfy_job_record(files::real_file_env(), path, sample()));
  // The text is compared byte for byte: two-space indent, fixed key order and no newline at the
  // end. Whole numbers in floating-point fields keep a decimal, so 8 is written as 8.0. Input keys
  // use camel case (firstFrame) while the outer keys use underscores (prompt_id).
  EXPECT_EQ(test::read_file(path),
            "{\n"
            "  \"account\": \"user-1\",\n"
            "  \"project\": \"proj-1\",\n"
            "  \"input\": {\n"
            "    \"endpoint\": \"http://127.0.0.1:8188\",\n"
            "    \"seconds\": 8.0,\n"
            "    \"ratio\": \"9:16\",\n"
            "    \"resolution\": 1.0,\n"
            "    \"firstFrame\": \"asset-a\",\n"
            "    \"lastFrame\": null,\n"
            "    \"prompt\": \"海边 \\\"wave\\\"\"\n"
            "  },\n"
            "  \"prompt_id\": null,\n"
            "  \"submitted\": false,\n"
            "  \"asset_id\": null,\n"
            "  \"failure\": null,\n"
            "  \"cancelled\": false,\n"
            "  \"elapsed_ms\": null\n"
            "}");
}

TEST(ComfyJobRecordTest, RoundTripsEveryField) {
  ScratchDir dir;
  const auto path = dir / "r.json";
  Record done = sample();
  done.input.last_frame = "asset-b";
  done.input.seconds = 7.3;
  done.prompt_id = "p-1";
  done.submitted = true;
  done.asset_id = "01HX";
  done.elapsed_ms = 1234;
  // Both records go to the same path, so the second write also proves that an existing file is
  // replaced. The file holds the finished record after the loop, which the next step relies on.
  for (const Record& r : {sample(), done}) {
    ASSERT_TRUE(write_comfy_job_record(files::real_file_env(), path, r));
    auto back = read_comfy_job_record(test::read_file(path));
    ASSERT_TRUE(back) << format_app_error(back.error());
    EXPECT_EQ(*back, r);
  }
  // Another change keeps what was stored before.
  auto again = *read_comfy_job_record(test::read_file(path));
  again.cancelled = true;
  ASSERT_TRUE(write_comfy_job_record(files::real_file_env(), path, again));
  // Setting one flag on the record that was read must not drop the elapsed time of 1234 stored by
  // the earlier write.
  EXPECT_EQ(read_comfy_job_record(test::read_file(path))->elapsed_ms, 1234u);
}

TEST(ComfyJobRecordTest, ReaderIsStrictAboutRequiredAndRepeatedKeys) {
  // The smallest accepted input: lastFrame is left out and seconds is an integer, both of which
  // must read.
  const std::string input =
      R"({"endpoint":"e","seconds":8,"ratio":"1:1","resolution":1,"firstFrame":"a","prompt":"p"})";
  // Required keys include submitted, and a missing one is named in the error, also inside input.
  // An unknown key is ignored, but a repeated one is an error, where many JSON parsers would
  // silently keep the last value.
  const struct {
    std::string text;
    const char* error;  // nullptr: reads
  } cases[] = {
      {R"({"account":"a","project":"p","input":)" + input + R"(,"submitted":true})", nullptr},
      {R"({"account":"a","project":"p","input":)" + input + R"(,"submitted":true,"extra":[1]})",
       nullptr},
      {R"({"account":"a","project":"p","input":)" + input + "}", "json: missing field `submitted`"},
      {R"({"account":"a","input":)" + input + R"(,"submitted":true})",
       "json: missing field `project`"},
      {R"({"account":"a","project":"p","input":{"endpoint":"e"},"submitted":true})",
       "json: missing field `seconds`"},
      {R"({"account":"a","account":"b","project":"p","input":)" + input + R"(,"submitted":true})",
       "json: duplicate field `account`"},
      {"", "json: EOF while parsing a value"},
      {"[]", "json: "},
  };
  for (const auto& c : cases) {
    auto got = read_comfy_job_record(c.text);
    if (!c.error) {
      ASSERT_TRUE(got) << c.text << " " << format_app_error(got.error());
      // A record without the cancelled key reads as not cancelled, and one without lastFrame as
      // having none.
      EXPECT_FALSE(got->cancelled);
      EXPECT_FALSE(got->input.last_frame);
      continue;
    }
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(format_app_error(got.error()).starts_with(c.error))
        << format_app_error(got.error());
  }
}

TEST(ComfyJobRecordTest, AFailedReplaceLeavesTheOldRecord) {
  ScratchDir dir;
  const auto path = dir / "11111111-2222-3333-4444-555555555555.json";
  ASSERT_TRUE(write_comfy_job_record(files::real_file_env(), path, sample()));
  Record submitted = sample();
  submitted.submitted = true;
  // Each fault hits a different stage of replacing the file: the rename, the flush to disk and the
  // writing of the content, which runs out of space part way.
  const std::function<void(test::FaultyFileEnv&)> faults[] = {
      [](auto& f) { f.fail_renames(EIO); },
      [](auto& f) { f.fail_fsync(EIO); },
      [](auto& f) { f.fail_writes_after(40, ENOSPC); },
  };
  for (const auto& fault : faults) {
    {
      // The faulty environment lives in its own scope, so it is gone before the file is read
      // again.
      test::FaultyFileEnv env;
      fault(env);
      auto got = write_comfy_job_record(env, path, submitted);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), AppError::Kind::Io);
    }
    // The old record is still whole and says not submitted. A half-written or emptied file would
    // fail to parse here.
    EXPECT_FALSE(read_comfy_job_record(test::read_file(path))->submitted);
  }
  ASSERT_TRUE(write_comfy_job_record(files::real_file_env(), path, submitted));
  EXPECT_TRUE(read_comfy_job_record(test::read_file(path))->submitted);
  // After three failures and one success only the record remains, so failed writes must clean up
  // their temporary files too.
  EXPECT_EQ(test::names_in(dir.path()),
            std::vector<std::string>{"11111111-2222-3333-4444-555555555555.json"});
}

TEST(ComfyJobRecordTest, RecognisesOnlyItsOwnQueueEntries) {
  const std::string id = "0f8f1a2e-0000-4000-8000-00000000abcd";
  // The id is looked up in the object at index 3 of the entry, after the number, the prompt id and
  // the object at index 2. The same key at index 2 does not count, a fifth element does no harm,
  // and the comparison is exact, so the upper-case form does not match.
  const struct {
    nlohmann::json entry;
    bool match;
  } cases[] = {
      {{1, "pid", {}, {{"quorvelle_request_id", id}}}, true},
      {{1, "pid", {}, {{"quorvelle_request_id", id}}, nlohmann::json::array()}, true},
      {{1, "pid", {}, {{"quorvelle_request_id", "0F8F1A2E-0000-4000-8000-00000000ABCD"}}}, false},
      {{1, "pid", {}, {{"quorvelle_request_id", 5}}}, false},
      {{1, "pid", {}, {{"other", id}}}, false},
      {{1, "pid", {{"quorvelle_request_id", id}}}, false},
      {{1, "pid", {}, "x"}, false},
      {{{"quorvelle_request_id", id}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_comfy_request_id(c.entry, id), c.match) << c.entry;
}

TEST(ComfyJobRecordTest, RequestIdsComeOutInCanonicalForm) {
  // Braces are stripped and letters lowered. Because queue entries are compared exactly and the id
  // names the record file, every accepted spelling has to end up as the same text.
  EXPECT_EQ(canonical_request_id("{0F8F1A2E-0000-4000-8000-00000000ABCD}"),
            "0f8f1a2e-0000-4000-8000-00000000abcd");
  EXPECT_EQ(canonical_request_id("0f8f1a2e000040008000000000000abcd"), std::nullopt);
  // The id becomes a file name below, so text with path parts has to be refused.
  EXPECT_EQ(canonical_request_id("../x"), std::nullopt);
  EXPECT_EQ(comfy_job_record_path("/lib", "0f8f1a2e-0000-4000-8000-00000000abcd"),
            "/lib/comfy-video/0f8f1a2e-0000-4000-8000-00000000abcd.json");
}

}  // namespace
}  // namespace qv::core::comfy
