/*
 * Exercises picking a single Douyin link out of pasted text, the rules for media and IP addresses,
 * and the acquisition records behind the "douyin-" actions. The link and address tests are tables
 * over plain function calls. The record tests send actions through one dispatcher to a real store
 * in a scratch directory. The context has no launcher at first, so starts are refused; a test that
 * needs a running acquisition installs one that hands out FakeTask objects and ends them itself. A
 * record is stored before its start is tried, so refused starts still show up in the list.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/scratch_dir.h"
#include "core/replication/cases.h"
#include "core/replication/douyin_links.h"
#include "core/replication/douyin_records.h"
#include "support/clock.h"
#include "support/file_env.h"

namespace qv::core::replication {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const DouyinHosts& hosts() { return builtin_douyin_hosts(); }

// Folds both outcomes into one string; the "error: " prefix keeps a refusal from passing for a
// link.
std::string parsed(const std::string& text) {
  auto r = parse_douyin_share_text(text, hosts());
  return r ? r->href() : "error: " + r.error().text();
}

// One message covers no link, several different links and a link of an unaccepted form. It carries
// the prefix that parsed() adds.
constexpr char kOneLink[] = "error: 请提供一个抖音视频链接，支持完整分享文案、分享短链或作品链接";

TEST(DouyinLinks, ShareTextsGiveExactlyOneRebuiltLink) {
  const std::string id19 = "7345678901234567890";
  // Accepted links are rebuilt, not copied: query, fragment and the default port 443 go, and an
  // iesdouyin.com or modal_id address becomes the plain video page. Full-width punctuation and
  // quotes end a link. The same link twice counts as one, two different ones are refused. Codes
  // and ids have length limits: "abc" passes and "ab" does not, 19 digits pass, 11 and 25 do not.
  const std::pair<std::string, std::string> cases[] = {
      {"7.66 复制打开抖音，看看【作品】#美食 https://v.douyin.com/iRNBho5s/。 好看",
       "https://v.douyin.com/iRNBho5s/"},
      {"看看https://v.douyin.com/abc/ 吧", "https://v.douyin.com/abc/"},
      {"https://v.douyin.com/ab/", kOneLink},
      {"https://v.douyin.com/a%20c/", kOneLink},
      {"https://v.douyin.com/abc/def/", kOneLink},
      {"https://www.douyin.com/video/" + id19 + "?x=1#y", "https://www.douyin.com/video/" + id19},
      {"https://iesdouyin.com/share/video/" + id19 + "/", "https://www.douyin.com/video/" + id19},
      {"https://iesdouyin.com/share/video/12345678901/", kOneLink},
      {"https://iesdouyin.com/share/video/1234567890123456789012345/", kOneLink},
      {"https://www.douyin.com/?modal_id=" + id19, "https://www.douyin.com/video/" + id19},
      {"https://www.douyin.com/discover?modal_id=" + id19, kOneLink},
      {"https://www.douyin.com:8443/video/" + id19, kOneLink},
      {"https://user@www.douyin.com/video/" + id19, kOneLink},
      {"https://www.douyin.com:443/video/" + id19, "https://www.douyin.com/video/" + id19},
      {"http://v.douyin.com/abc/", kOneLink},
      {"https://evil.com/video/" + id19, kOneLink},
      {"（https://v.douyin.com/abc/）", "https://v.douyin.com/abc/"},
      {"“https://v.douyin.com/abc/”", "https://v.douyin.com/abc/"},
      {"https://v.douyin.com/abc/ https://v.douyin.com/abc/", "https://v.douyin.com/abc/"},
      {"https://v.douyin.com/abc/ https://www.douyin.com/video/" + id19, kOneLink},
      {" \n\t ", "error: 请粘贴抖音分享文案，最多 8000 字"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parsed(text), want) << text;

  std::string long_text;
  // 7974 characters + a blank + the 25 of the link make 8000.
  for (int i = 0; i < 7974; ++i) long_text += "字";
  // The limit counts characters: this text is 8000 of them but close to 24000 bytes. One more
  // character below makes 8001 and is refused, although the link itself is fine.
  EXPECT_EQ(parsed(long_text + " https://v.douyin.com/abc/"), "https://v.douyin.com/abc/");
  EXPECT_EQ(parsed(long_text + "字 https://v.douyin.com/abc/"),
            "error: 请粘贴抖音分享文案，最多 8000 字");
}

TEST(DouyinLinks, MediaAddressPolicy) {
  // The prefix is 25 characters long, so 8167 letters bring the address to exactly 8192, the
  // longest accepted; the last row adds one more.
  const std::string longest = "https://v3.douyinvod.com/" + std::string(8192 - 25, 'a');
  ASSERT_EQ(longest.size(), 8192u);
  // An empty second value means accepted. The host must be the domain itself or end in a dot and
  // the domain, which is why evildouyinvod.com fails. An address with no host gets its own
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {"//v3.douyinvod.com/x.mp4", ""},
      {"http://v3.douyinvod.com/x.mp4", "视频地址不在支持的抖音媒体域名中"},
      {"https://douyinvod.com/x", ""},
      {"https://v3.douyinvod.com:443/x", ""},
      {"https://v3.douyinvod.com:8443/x", "视频地址不在支持的抖音媒体域名中"},
      {"https://u@v3.douyinvod.com/x", "视频地址不在支持的抖音媒体域名中"},
      {"https://evildouyinvod.com/x", "视频地址不在支持的抖音媒体域名中"},
      {"https://", "视频地址无效"},
      {longest, ""},
      {longest + "a", "视频地址不在支持的抖音媒体域名中"}};
  for (const auto& [text, want] : cases) {
    auto r = validate_douyin_media_url(text, hosts());
    EXPECT_EQ(r ? "" : r.error().text(), want) << text.substr(0, 60);
  }
  // An address without a scheme is completed with https, so callers should go on with the returned
  // address and not with their input.
  EXPECT_EQ(validate_douyin_media_url("//v3.douyinvod.com/x.mp4", hosts())->href(),
            "https://v3.douyinvod.com/x.mp4");
}

TEST(DouyinLinks, PublicAddresses) {
  for (const char* refused :
       {"10.1.2.3",         "100.64.0.1",      "192.0.0.9",   "127.0.0.1",   "0.1.2.3",
        "169.254.1.1",      "172.31.0.1",      "192.168.1.1", "198.19.0.1",  "203.0.113.5",
        "224.0.0.1",        "255.255.255.255", "::1",         "::",          "::ffff:127.0.0.1",
        "fc00::1",          "fe80::1",         "2001:db8::1", "2001:1ff::1", "ff02::1",
        "64:ff9b::1.2.3.4", "not an ip"}) {
    EXPECT_FALSE(is_public_ip(refused)) << refused;
  }
  for (const char* allowed : {"8.8.8.8", "1.1.1.1", "172.32.0.1", "100.128.0.1", "223.255.255.255",
                              "2606:4700::1111", "2001:200::1", "::ffff:8.8.8.8"}) {
    EXPECT_TRUE(is_public_ip(allowed)) << allowed;
  }
}

// An acquisition that does no work and stays unfinished until the test sets done or someone aborts
// it, so the test decides how long the slot is taken.
class FakeTask : public AcquisitionTask {
 public:
  bool finished() const override { return done; }
  // Sets both flags: aborted proves that a cancel reached the task, and done lets the slot see
  // that it has ended.
  void abort() override {
    aborted = true;
    done = true;
  }
  bool done = false;
  bool aborted = false;
};

class DouyinRecordsTest : public ::testing::Test {
 protected:
  DouyinRecordsTest() { fs::create_directories(store_.root); }
  // Sends the action for project "p" and returns the outcome unchecked, since many calls here
  // expect a refusal.
  Result<json> act(const std::string& action, json data) {
    return dispatch_douyin_action(ctx_, action, "p", data);
  }
  static std::string error_of(const Result<json>& r) { return r ? "" : r.error().text(); }

  test::ScratchDir dir_;
  SettableClock clock_{1'700'000'000};
  RecordStore store_{dir_ / "video-replication", std::make_shared<ReplicationShared>(), &clock_,
                     &files::real_file_env()};
  // Comes after store_, which it is built from. The slot lives as long as the fixture, so one
  // action sees the task an earlier one started. The empty last member is the launcher.
  DouyinContext ctx_{store_, std::make_shared<AcquisitionSlot>(), {}};
};

// The create is refused, yet its record stays and is listed as interrupted, with a message
// offering another try. The retry finds that record and then meets the same refusal.
TEST_F(DouyinRecordsTest, WithoutAnAcquisitionWindowStartsAreRefusedPlainly) {
  auto made = act("douyin-create", json{{"text", "看 https://v.douyin.com/abc/"}});
  EXPECT_EQ(error_of(made), kNoAcquisitionWindow);
  auto listed = *act("douyin-list", json::object());
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["sourceUrl"], "https://v.douyin.com/abc/");
  EXPECT_EQ(listed[0]["state"], "interrupted");
  EXPECT_EQ(listed[0]["message"], "获取已中断，可重新获取");
  EXPECT_EQ(error_of(act("douyin-retry", json{{"id", listed[0]["id"]}})), kNoAcquisitionWindow);
}

TEST_F(DouyinRecordsTest, OneAcquisitionAtATimeAndCancel) {
  std::vector<std::shared_ptr<FakeTask>> tasks;
  // Holds tasks by reference while ctx_ outlives the test body, so no acquisition may be started
  // during teardown. Keeping the pointers lets the test look at a task and end it later.
  ctx_.launcher = [&](AcquisitionStart start) -> Result<std::shared_ptr<AcquisitionTask>> {
    // The record is already in its starting state when the launcher gets it.
    EXPECT_EQ(start.record["state"], "starting");
    tasks.push_back(std::make_shared<FakeTask>());
    return tasks.back();
  };
  const std::string case_id = new_replication_record_id();
  ASSERT_TRUE(save_replication_case(store_, "p", json{{"id", case_id}}));
  auto first =
      act("douyin-create", json{{"text", "https://v.douyin.com/abc/"}, {"caseId", case_id}});
  ASSERT_TRUE(first) << error_of(first);
  EXPECT_EQ((*first)["message"], "正在打开抖音页面");
  // The first task is unfinished, so the slot is taken. The launcher is not called for this one,
  // which the task count further down confirms.
  EXPECT_EQ(error_of(act("douyin-create", json{{"text", "https://v.douyin.com/xyz/"}})),
            "已有抖音获取任务，请先完成或取消");
  // The refused second create stays behind, shown as interrupted; the running one is not.
  const json listed = *act("douyin-list", json::object());
  for (const auto& r : listed) {
    EXPECT_EQ(r["state"], r["id"] == (*first)["id"] ? "starting" : "interrupted");
  }
  // The refused second create named no case, so filtering by case leaves one record of the two.
  EXPECT_EQ(act("douyin-list", json{{"caseId", case_id}})->size(), 1u);
  EXPECT_EQ(act("douyin-list", json{{"caseId", std::string(32, '9')}})->size(), 0u);

  auto cancelled = act("douyin-cancel", json{{"id", (*first)["id"]}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(tasks[0]->aborted);
  EXPECT_EQ((*cancelled)["state"], "cancelled");
  EXPECT_EQ((*cancelled)["message"], "已取消视频获取");
  // The slot is free again once its task ended.
  ASSERT_TRUE(act("douyin-create", json{{"text", "https://v.douyin.com/xyz/"}}));
  // Ends the second task, so a busy slot cannot be what keeps the retry below from starting
  // anything.
  tasks[1]->done = true;

  const std::string ready = (*first)["id"];
  // Puts the cancelled record into "ready" directly in the store. Retry and cancel must then both
  // return it unchanged.
  ASSERT_TRUE(update_replication_record(store_, ready, json{{"state", "ready"}}));
  const json before = *read_replication_record(store_.root, ready);
  EXPECT_EQ(*act("douyin-retry", json{{"id", ready}}), before);
  EXPECT_EQ(*act("douyin-cancel", json{{"id", ready}}), before);
  // Two launches in all, for the first create and the one after the cancel; the refused create and
  // the retry of a ready record added none.
  EXPECT_EQ(tasks.size(), 2u);

  ASSERT_TRUE(save_replication_case(store_, "p", json{{"id", case_id}}));
  const std::string ref = new_replication_record_id();
  ASSERT_TRUE(write_record_atomically(
      store_, json{{"id", ref}, {"projectId", "p"}, {"kind", "reference"}}));
  ASSERT_TRUE(save_replication_case(store_, "p", json{{"id", case_id}, {"referenceId", ref}}));
  // The text holds no link either, so this message shows that the case's reference is checked
  // before the text is parsed.
  EXPECT_EQ(error_of(act("douyin-create", json{{"text", "nothing"}, {"caseId", case_id}})),
            "此任务已有参考视频，请新建任务");
  EXPECT_EQ(error_of(act("douyin-retry", json{{"id", ref}})), "不是抖音获取记录");
  // With a valid id the unknown action is named as the fault; without an id, as in the next line,
  // the id is refused first.
  EXPECT_EQ(error_of(act("douyin-foo", json{{"id", ready}})), "未知抖音获取操作");
  EXPECT_EQ(error_of(act("douyin-foo", json::object())), "无效的复刻记录编号");
}

// Acquisition records of any version list alike: a member of another type counts as missing.
TEST_F(DouyinRecordsTest, ListAndCreateTakeMistypedMembersAsMissing) {
  const std::string case_id(32, 'c');
  // Unlike a create, this writes the record as given, overwriting just the id and the project, so
  // members can have types the actions would not store.
  auto put = [&](json r) {
    r["id"] = new_replication_record_id();
    r["projectId"] = "p";
    EXPECT_TRUE(write_record_atomically(store_, r));
    return r["id"].get<std::string>();
  };
  const std::string odd_state = put({{"kind", "douyin"},
                                     {"state", 5},
                                     {"caseId", case_id},
                                     {"createdAt", "2024-01-02T00:00:00+00:00"}});
  const std::string waiting = put({{"kind", "douyin"},
                                   {"state", "waiting"},
                                   {"caseId", 7},
                                   {"extra", {1}},
                                   {"createdAt", "2024-01-01T00:00:00+00:00"}});
  // Neither of these two is listed: the kind must be exactly the text "douyin", not a list holding
  // it and not another spelling.
  put({{"kind", json::array({"douyin"})}, {"state", "waiting"}});
  put({{"kind", "Douyin"}});
  // Newest first: 2 January, then 1 January.
  const std::vector<std::string> both{odd_state, waiting};
  // The case filter applies when caseId is a non-empty text; a number, an empty text, null or data
  // that is no object lists both records. The text "7" does not match the stored number 7.
  const std::pair<json, std::vector<std::string>> cases[] = {
      {json::object(), both},         {json{{"caseId", 5}}, both},
      {json{{"caseId", ""}}, both},   {json{{"caseId", nullptr}}, both},
      {json::array({case_id}), both}, {json{{"caseId", case_id}}, {odd_state}},
      {json{{"caseId", "7"}}, {}},
  };
  for (const auto& [data, ids] : cases) {
    const json listed = *act("douyin-list", data);
    std::vector<std::string> got;
    for (const auto& r : listed) got.push_back(r["id"]);
    EXPECT_EQ(got, ids) << data.dump();
    for (const auto& r : listed) {
      // "waiting" becomes "interrupted" as no acquisition is running, while a state that is no
      // text is passed through as it is.
      EXPECT_EQ(r["state"], r["id"] == odd_state ? json(5) : json("interrupted"));
      if (r["id"] == waiting) {
        EXPECT_EQ(r["extra"], json({1}));
      }
    }
  }

  // A create stores the case and share text as sent, before the refused start.
  const std::pair<json, json> creates[] = {
      {json{{"text", "https://v.douyin.com/abc/"}}, nullptr},
      {json{{"text", "https://v.douyin.com/abc/"}, {"caseId", 5}}, 5},
      {json{{"text", "https://v.douyin.com/abc/"}, {"caseId", nullptr}}, nullptr},
  };
  // Each round leaves one more refused record behind, so the one just made is marked "seen" at the
  // end of the round; the search in the next round then skips it.
  for (const auto& [data, stored_case] : creates) {
    EXPECT_EQ(error_of(act("douyin-create", data)), kNoAcquisitionWindow) << data.dump();
    const json listed = *act("douyin-list", json::object());
    const auto made = std::find_if(listed.begin(), listed.end(), [&](const json& r) {
      return r["id"] != odd_state && r["id"] != waiting && r["state"] == "interrupted" &&
             !r.contains("seen");
    });
    // Has to stop the test here, as the lines below dereference the iterator.
    ASSERT_NE(made, listed.end());
    // A create without a caseId stores null in its place, and a numeric one is stored as sent.
    EXPECT_EQ((*made)["caseId"], stored_case) << data.dump();
    EXPECT_EQ((*made)["shareText"], "https://v.douyin.com/abc/");
    EXPECT_EQ((*made)["kind"], "douyin");
    ASSERT_TRUE(
        update_replication_record(store_, (*made)["id"].get<std::string>(), json{{"seen", true}}));
  }
  // Text of the wrong type is refused before any start is tried, so the message about the missing
  // window must not appear.
  EXPECT_NE(error_of(act("douyin-create", json{{"text", 5}})), kNoAcquisitionWindow);
  EXPECT_EQ(error_of(act("douyin-retry", json{{"id", 5}})), kInvalidRecordId);
}

}  // namespace
}  // namespace qv::core::replication
