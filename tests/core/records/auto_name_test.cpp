// Automatic naming over a real library, with a scripted model in place of the understanding
// providers.
#include "core/records/auto_name.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <sstream>
#include <thread>

#include "common/naming_host.h"
#include "common/providers.h"
#include "common/test_library.h"
#include "core/records/auto_name_reply.h"
#include "support/runtime.h"

namespace qv::core::records {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Pace = test::NamingHost::Pace;

// Warning lines of one namer, as "warning <text>".
struct CapturedLog {
  // Declared before the logger because its sink keeps a reference to this stream. Members are
  // built in declaration order and destroyed in reverse, so the stream is there for as long as
  // this struct's logger is.
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  CapturedLog()
      : logger(std::make_shared<spdlog::logger>(
            "auto_name_test", std::make_shared<spdlog::sinks::ostream_sink_mt>(out))) {
    // Level and message only, with no time or logger name, so tests can compare whole lines
    // exactly.
    logger->set_pattern("%l %v");
  }
  // Splits everything logged so far, not just what is new. Tests that run several cases compare
  // against an earlier count or look at the last line.
  std::vector<std::string> lines() const {
    std::vector<std::string> v;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
};

// Waits, with a generous bound, for a state that the runs reach without an event of their own.
template <class F>
bool eventually(F done) {
  // The condition is checked before the deadline, so a state already reached returns at once. The
  // steady clock keeps the bound unaffected by changes to the system time.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Each test gets its own library, scripted host, captured log, runtime and namer. Members are
// destroyed bottom to top: the namer handle goes first, then the runtime, and only then the log,
// host and library that runs work with.
class AutoNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Naming is switched on here, so a test that expects a run to stop for this reason has to
    // replace the settings itself.
    host->set_settings(
        {.auto_analyze_on_ingest = true, .auto_analyze_prompt = std::string(kDefaultNamingPrompt)});
    make_namer({});
  }

  // Replaces the fixture's namer. Log and providers are overwritten whatever the caller passes, so
  // a test sets only the limits it cares about.
  void make_namer(AutoNamer::Options options) {
    options.log = log.logger;
    options.providers = test::shared_providers();
    namer = AutoNamer::create(rt, host, std::move(options));
  }

  // An asset row named "原名" whose stored file is under images/.
  assets::Asset add(const std::string& id, bool manual = false) {
    // The row and the returned struct are filled separately and must agree on id and name. No file
    // is written at the store path; tests only compare it with the path sent to the model.
    lib.add_asset_row({.id = id, .name = "原名"});
    if (manual) lib.exec("UPDATE assets SET name_manual = 1 WHERE id = '" + id + "'");
    assets::Asset a;
    a.id = id;
    a.name = "原名";
    a.store_path = "/lib/images/" + id + ".png";
    return a;
  }

  void add_analysis(const std::string& asset_id, const std::string& kind,
                    const std::string& payload, int created_at = 100) {
    // The counter is shared by all tests in the process, so row ids do not repeat within a
    // library. The payload is pasted into the SQL text, so it must not contain a single quote.
    static int n = 0;
    lib.exec("INSERT INTO analyses (id, asset_id, kind, payload, created_at) VALUES ('X" +
             std::to_string(++n) + "', '" + asset_id + "', '" + kind + "', '" + payload + "', " +
             std::to_string(created_at) + ")");
  }

  template <class T>
  std::future<T> start(asio::awaitable<T> run) {
    // The run starts on the runtime's threads while the test thread goes on. The future becomes
    // ready when the coroutine ends and carries its result or its exception.
    return asio::co_spawn(rt.executor(), std::move(run), asio::use_future);
  }
  template <class T>
  T finish(std::future<T> f) {
    // The bound turns a stuck run into a reported failure. The get() that follows rethrows an
    // exception that escaped the run, so it fails the calling test.
    EXPECT_EQ(f.wait_for(60s), std::future_status::ready) << "the run never ended";
    return f.get();
  }
  void name_image(const assets::Asset& a) {
    // Waits for the run to end, so database rows, events and log lines can be checked straight
    // afterwards.
    finish(start(namer->auto_name_worker(lib.shared(), a)));
  }

  std::string name_of(const std::string& id) {
    return lib.text("SELECT name FROM assets WHERE id = '" + id + "'");
  }
  std::int64_t captions(const std::string& id) {
    return lib.count("SELECT COUNT(*) FROM analyses WHERE kind = 'caption' AND asset_id = '" + id +
                     "'");
  }

  test::TestLibrary lib;
  std::shared_ptr<test::NamingHost> host = std::make_shared<test::NamingHost>();
  CapturedLog log;
  Runtime rt{2, 2};
  std::shared_ptr<AutoNamer> namer;
};

TEST_F(AutoNameTest, ImageNamingOutcomes) {
  // A caption of nullopt means that no caption row may be stored, and a name of "原名" means that
  // the row keeps the name it was added with.
  struct Case {
    std::string label;
    bool manual;
    std::string answer;
    std::string name;
    std::optional<std::string> caption;
  };
  // Name and caption are decided separately. A label with nothing after it keeps the old name but
  // still stores the description, and so does a name set by hand. In the unclosed block the
  // bracket text is ordinary text: its first line "[[CAT: 风景" is cut to eight characters, the
  // space counted, which gives "[[CAT: 风".
  const std::vector<Case> cases = {
      {"labelled name", false, "命名：海边日落\n金色的阳光洒在海面上。", "海边日落",
       "金色的阳光洒在海面上。"},
      {"category block", false, "[[CAT: 风景, 人像]]\n海边日落\n金色的海面", "海边日落",
       "金色的海面"},
      {"block at the end", false, "海边日落\n金色的海面\n[[CAT: 风景]]", "海边日落", "金色的海面"},
      {"unclosed block", false, "[[CAT: 风景\n海边", "[[CAT: 风", "海边"},
      {"one line", false, "  海边日落。 ", "海边日落", std::nullopt},
      {"label only", false, "名称：\n一只小猫。", "原名", "一只小猫。"},
      {"name set by hand", true, "海边日落\n金色的海面", "原名", "金色的海面"},
      {"nothing usable", false, "。", "原名", std::nullopt},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const assets::Asset a = add("A" + std::to_string(++i), c.manual);
    host->answer_text(c.answer);
    // The host keeps its events across cases, so only those from this index on belong to the
    // current run.
    const auto before = host->events().size();
    name_image(a);

    EXPECT_EQ(name_of(a.id), c.name);
    EXPECT_EQ(captions(a.id), c.caption ? 1 : 0);
    if (c.caption) {
      EXPECT_EQ(lib.text("SELECT json_extract(payload, '$.text') FROM analyses WHERE asset_id = '" +
                         a.id + "'"),
                *c.caption);
    }
    const auto events = host->events();
    std::vector<std::string> names;
    for (auto k = before; k < events.size(); ++k) names.push_back(events[k].name);
    std::vector<std::string> expected = {"codex://auto-active"};
    // The change event is expected once even when both name and caption were written, and not at
    // all when neither was. It falls between the two events for the active count going up and
    // coming down.
    if (c.name != "原名" || c.caption) expected.push_back("library://assets-changed");
    expected.push_back("codex://auto-active");
    EXPECT_EQ(names, expected);
  }
  // An answer without a usable name is a normal outcome, not a warning, and every run has returned
  // its permit.
  EXPECT_TRUE(log.lines().empty()) << log.out.str();
  EXPECT_EQ(namer->free_permits(), 3u);
}

TEST_F(AutoNameTest, TheCaptionRecordsInstructionSessionAndProvider) {
  const assets::Asset a = add("A1");
  // The first line becomes the name and the rest is the caption text, heading included. That
  // heading is also parsed: "构图" with the body "居中" becomes the composition dimension checked
  // below.
  host->answer_text("海边日落\n## 构图\n居中");
  name_image(a);
  const auto payload = nlohmann::json::parse(
      lib.text("SELECT payload FROM analyses WHERE asset_id = 'A1' AND kind = 'caption'"));
  EXPECT_EQ(payload["text"], "## 构图\n居中");
  EXPECT_EQ(payload["instruction"], kDefaultNamingPrompt);
  EXPECT_EQ(payload["session_id"], "thread-1");
  EXPECT_EQ(payload["provider"], "codex");
  EXPECT_EQ(payload["dimensions"], (nlohmann::json{{"composition", "居中"}}));
  EXPECT_EQ(lib.text("SELECT provider FROM analyses WHERE asset_id = 'A1'"), "codex");
}

TEST_F(AutoNameTest, ProviderAndInstructionFollowTheSettings) {
  // The provider reports its own name; the caption records it.
  host->set_answer([](const NamingRequest& r) -> Result<NamingAnswer> {
    return NamingAnswer{.text = "名字\n描述", .provider_name = r.provider_id};
  });
  struct Case {
    bool cloud;
    std::string prompt;
    std::string provider;
    std::string instruction;
  };
  // A blank prompt falls back to the default one, and the cloud switch alone changes the provider.
  // The last prompt is trimmed and loses its "{vocab}" placeholder, while the punctuation around
  // it stays.
  const std::vector<Case> cases = {
      {false, "", "codex", std::string(kDefaultNamingPrompt)},
      {true, std::string(kDefaultNamingPrompt), "quorvelle-cloud",
       std::string(kDefaultNamingPrompt)},
      {false, " 取个名字，词表：{vocab}。\n", "codex", "取个名字，词表：。"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const assets::Asset a = add("A" + std::to_string(++i));
    host->set_settings({.auto_analyze_on_ingest = true,
                        .auto_analyze_prompt = c.prompt,
                        .cloud_auto_understand = c.cloud});
    name_image(a);
    // Runs are finished one at a time, so the newest request is the one from this case.
    const auto sent = host->requests().back();
    EXPECT_EQ(sent.provider_id, c.provider);
    EXPECT_EQ(sent.task, NamingTask::kClassify);
    EXPECT_EQ(sent.instruction, c.instruction);
    EXPECT_EQ(sent.images, std::vector<std::filesystem::path>{*a.store_path});
    EXPECT_EQ(lib.text("SELECT provider FROM analyses WHERE asset_id = '" + a.id + "'"),
              c.provider);
  }
}

TEST_F(AutoNameTest, RunsThatStopBeforeAskingTouchNothing) {
  const assets::Asset off = add("OFF");
  const assets::Asset captioned = add("CAP");
  add_analysis("CAP", "caption", R"({"text":"旧的描述"})");
  assets::Asset no_file = add("NOFILE");
  // Without a stored file there is no image to send, so the run ends before it asks the model.
  no_file.store_path.reset();

  name_image(no_file);
  name_image(captioned);
  // Switched off only after the other two runs. Done earlier, it could stop them as well, and
  // their own reasons for stopping would go untested.
  host->set_settings({.auto_analyze_on_ingest = false});
  name_image(off);

  EXPECT_TRUE(host->requests().empty());
  // No events at all means that the active count was never raised, not that it was raised and
  // lowered again.
  EXPECT_TRUE(host->events().empty());
  for (const auto* id : {"OFF", "CAP", "NOFILE"}) EXPECT_EQ(name_of(id), "原名");
  EXPECT_EQ(captions("CAP"), 1);
}

TEST_F(AutoNameTest, AFailedModelCallIsOneWarningAndTheCountGoesBackDown) {
  const assets::Asset a = add("A1");
  const auto error = AppError::codex("Codex CLI 未安装");
  host->set_answer([&](const NamingRequest&) -> Result<NamingAnswer> { return fail(error); });
  name_image(a);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"warning auto-name: " + format_app_error(error)});
  // The count goes up before the call and must come down on the failure path too. These are the
  // only two events, so a failed call announces no asset change.
  EXPECT_EQ(host->active_counts(), (std::vector<unsigned>{1, 0}));
  EXPECT_EQ(host->events().size(), 2u);
  EXPECT_EQ(name_of("A1"), "原名");
  EXPECT_EQ(captions("A1"), 0);
  EXPECT_EQ(namer->free_permits(), 3u);
}

TEST_F(AutoNameTest, AFailedWriteDoesNotStopTheOther) {
  // Names frozen: the caption is still stored.
  const assets::Asset frozen = add("FROZEN");
  // The trigger aborts name updates for this one row only. The caption goes into another table, so
  // its insert can still succeed.
  lib.exec(
      "CREATE TRIGGER frozen BEFORE UPDATE OF name ON assets WHEN OLD.id = 'FROZEN' "
      "BEGIN SELECT RAISE(ABORT, 'names are frozen'); END");
  host->answer_text("新名字\n描述");
  name_image(frozen);
  EXPECT_EQ(name_of("FROZEN"), "原名");
  EXPECT_EQ(captions("FROZEN"), 1);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with("warning auto-name update_asset_name FROZEN: db: "))
      << log.lines()[0];
  EXPECT_NE(log.lines()[0].find("names are frozen"), std::string::npos);

  // No analyses table: the caption check and the insert fail, the name is still written.
  const assets::Asset a = add("A1");
  // With the table renamed, the check for an existing caption fails first. That failure is logged
  // and treated as "no caption", so the run goes on to ask the model and write the name.
  lib.exec("ALTER TABLE analyses RENAME TO analyses_gone");
  name_image(a);
  EXPECT_EQ(name_of("A1"), "新名字");
  const auto lines = log.lines();
  // One line is left from the frozen run above, so this run's two warnings are at indexes 1 and 2.
  ASSERT_EQ(lines.size(), 3u) << log.out.str();
  EXPECT_TRUE(lines[1].starts_with("warning auto-name has_analysis A1: db: ")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with("warning auto-name insert_analysis A1: db: ")) << lines[2];
  // One change event for each run, although only one of the two writes succeeded in each.
  EXPECT_EQ(host->count("library://assets-changed"), 2u);
}

TEST_F(AutoNameTest, AtMostThreeCallsAndTheCountNeverAboveThree) {
  host->set_pace(Pace::kWhenReleased);
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 4; ++i) {
    // Four runs are started for three permits, and the held answers keep the first three calls
    // open.
    runs.push_back(start(namer->auto_name_worker(lib.shared(), add("A" + std::to_string(i)))));
  }
  ASSERT_TRUE(host->wait_for_calls(3));
  // Waiting for a permit emits no event, so it has to be polled for. Without this step the request
  // count below could be read before the fourth run had got that far.
  ASSERT_TRUE(eventually([&] { return namer->waiting_runs() == 1; }));
  EXPECT_EQ(host->requests().size(), 3u) << "the fourth waits for a permit";
  EXPECT_EQ(namer->active_count(), 3u);

  // Ending one call frees one permit, which lets the fourth run make its call. The remaining three
  // are then released together.
  host->release(1);
  ASSERT_TRUE(host->wait_for_calls(4));
  host->release(3);
  for (auto& r : runs) finish(std::move(r));

  const auto counts = host->active_counts();
  // Four runs, each raising and lowering the count once, give eight values.
  ASSERT_EQ(counts.size(), 8u);
  EXPECT_EQ(counts.front(), 1u);
  EXPECT_EQ(counts.back(), 0u);
  // The count has to drop before the permit is passed on. In the other order the waiting run could
  // raise it to 4 while the finished one was still included.
  EXPECT_EQ(*std::ranges::max_element(counts), 3u);
  EXPECT_EQ(namer->free_permits(), 3u);
  EXPECT_EQ(namer->active_count(), 0u);
}

TEST_F(AutoNameTest, TextNamingWaitsForTheSamePermitsAndIsNotCounted) {
  host->set_pace(Pace::kWhenReleased);
  std::vector<std::future<void>> runs;
  for (int i = 0; i < 3; ++i) {
    runs.push_back(start(namer->auto_name_worker(lib.shared(), add("A" + std::to_string(i)))));
  }
  // All three permits must be taken by image runs before the text run starts, otherwise it would
  // not have to wait.
  ASSERT_TRUE(host->wait_for_calls(3));
  add("GEN");
  add_analysis("GEN", "generation_meta", R"({"prompt":"一只橘猫"})");
  auto text_run = start(namer->auto_name_only_task(lib.shared(), "GEN"));
  ASSERT_TRUE(eventually([&] { return namer->waiting_runs() == 1; }));
  EXPECT_EQ(host->requests().size(), 3u);

  host->release(1);
  ASSERT_TRUE(host->wait_for_calls(4));
  // Index 3 is the fourth request, made only after the release, so it must be the text run.
  EXPECT_EQ(host->requests()[3].task, NamingTask::kAutoname);
  host->release(3);
  finish(std::move(text_run));
  for (auto& r : runs) finish(std::move(r));
  EXPECT_EQ(host->active_counts().size(), 6u) << "three image runs, two events each";
  EXPECT_EQ(name_of("GEN"), "默认名字");
}

TEST_F(AutoNameTest, TextNamingOutcomes) {
  const std::string failure = format_app_error(AppError::codex("exit 1"));
  // Fields left out of a case default to the quiet outcome: no model call, the old name kept and
  // nothing logged.
  struct Case {
    std::string label;
    std::string kind;     // the analysis seeded for the asset, "" for none
    std::string payload;  // its payload
    bool manual = false;
    bool model_fails = false;
    bool from_caption = false;
    std::optional<std::string> sent_text;  // the source text after the prompt; none: no call
    std::string name = "原名";
    std::string warning;
  };
  // Each source is read only by its own task: a caption does not help the generation-prompt task,
  // nor a prompt the caption task. Blank text ends the run silently, while a JSON number where
  // text is expected is logged as a database error. "{}" in a warning stands for the case number,
  // so the ninth case expects "T9".
  const std::vector<Case> cases = {
      {"from the prompt", "generation_meta", R"({"prompt":"  一只橘猫 "})", false, false, false,
       "一只橘猫", "默认名字"},
      {"from the caption", "caption", R"({"text":"窗台上的猫"})", false, false, true, "窗台上的猫",
       "默认名字"},
      {"name set by hand", "generation_meta", R"({"prompt":"一只橘猫"})", true},
      {"no generation record", "caption", R"({"text":"窗台上的猫"})"},
      {"blank prompt", "generation_meta", R"({"prompt":" \n"})"},
      {"no caption", "generation_meta", R"({"prompt":"一只橘猫"})", false, false, true},
      {"model fails", "generation_meta", R"({"prompt":"猫"})", false, true, false, "猫", "原名",
       "warning auto-name-only: " + failure},
      {"model fails, caption", "caption", R"({"text":"猫"})", false, true, true, "猫", "原名",
       "warning rename-from-caption: " + failure},
      {"prompt not text", "generation_meta", R"({"prompt":5})", false, false, false, std::nullopt,
       "原名", "warning auto-name-only generation prompt T{}: db: "},
      {"caption not text", "caption", R"({"text":5})", false, false, true, std::nullopt, "原名",
       "warning rename-from-caption T{}: db: "},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = "T" + std::to_string(++i);
    add(id, c.manual);
    if (!c.kind.empty()) add_analysis(id, c.kind, c.payload);
    host->set_answer([&](const NamingRequest&) -> Result<NamingAnswer> {
      if (c.model_fails) return fail(AppError::codex("exit 1"));
      // The second line would be a description in image naming. Here it must be dropped, which the
      // final row count confirms.
      return NamingAnswer{.text = "默认名字\n描述不用", .provider_name = "codex"};
    });
    // Requests and log lines pile up over the cases, so both are counted beforehand and compared
    // as differences.
    const auto calls = host->requests().size();
    const auto lines = log.lines().size();
    finish(start(c.from_caption ? namer->rename_from_caption_task(lib.shared(), id)
                                : namer->auto_name_only_task(lib.shared(), id)));

    const auto requests = host->requests();
    ASSERT_EQ(requests.size(), calls + (c.sent_text ? 1 : 0));
    if (c.sent_text) {
      const auto& r = requests.back();
      EXPECT_EQ(r.provider_id, "codex");
      EXPECT_EQ(r.task, NamingTask::kAutoname);
      EXPECT_TRUE(r.images.empty());
      EXPECT_EQ(r.instruction, std::string(kTextNamingPrompt) + "\n\n" + *c.sent_text);
    }
    EXPECT_EQ(name_of(id), c.name);
    const auto logged = log.lines();
    if (c.warning.empty()) {
      EXPECT_EQ(logged.size(), lines);
    } else {
      ASSERT_EQ(logged.size(), lines + 1);
      std::string expected = c.warning;
      if (auto at = expected.find("{}"); at != std::string::npos) {
        expected.replace(at, 2, std::to_string(i));
      }
      EXPECT_TRUE(logged.back().starts_with(expected)) << logged.back();
    }
  }
  // No text run raised the active count, not even the ones that called the model.
  EXPECT_TRUE(host->active_counts().empty());
  // Only the first two cases change a name, so there are two change events.
  EXPECT_EQ(host->count("library://assets-changed"), 2u);
  // Ten cases seed one row each, so a total of ten shows that nothing was added.
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM analyses"), 10) << "text naming stores no caption";
}

TEST_F(AutoNameTest, AnUnansweredCallIsAbandonedAtTheLimit) {
  // The default limit is checked on its own, because the runs below use 100 ms to keep the test
  // short.
  EXPECT_EQ(AutoNamer::Options{}.answer_limit, std::chrono::minutes(10));
  // One permit, so a call that never ends would stop all naming.
  make_namer({.permits = 1, .answer_limit = 100ms});
  struct Case {
    Pace pace;
    bool sees_cancellation;
  };
  int i = 0;
  // The first call notices that it is cancelled and the second does not. The run must end at the
  // limit in both cases, without depending on the provider to cooperate.
  for (const Case c : {Case{Pace::kWhenReleased, true}, Case{Pace::kWhenReleasedDeaf, false}}) {
    SCOPED_TRACE(i);
    const assets::Asset a = add("A" + std::to_string(++i));
    host->set_pace(c.pace);
    name_image(a);
    if (c.sees_cancellation) {
      EXPECT_TRUE(host->wait_for_cancelled(1));
    }
    EXPECT_EQ(log.lines().back(), "warning auto-name: no answer within 0.1 s");
    EXPECT_EQ(name_of(a.id), "原名");
    EXPECT_EQ(host->active_counts().back(), 0u);
    EXPECT_EQ(namer->free_permits(), 1u);
  }
  // Each abandoned run lowers the count exactly once, even if its call is still pending.
  EXPECT_EQ(host->active_counts(), (std::vector<unsigned>{1, 0, 1, 0}));

  // The permit is free again: the next run is named.
  host->set_pace(Pace::kAtOnce);
  const assets::Asset next = add("NEXT");
  name_image(next);
  EXPECT_EQ(name_of("NEXT"), "默认名字");
  host->release(1);  // lets the abandoned call end
}

// Written without the fixture because the runtime has to be destroyed in the middle of the test,
// while the host and namer live on to be checked.
TEST(AutoNameDropped, ACountedRunDroppedWithTheRuntimeGivesItsCountAndPermitBack) {
  test::TestLibrary lib;
  lib.add_asset_row({.id = "A1"});
  auto host = std::make_shared<test::NamingHost>();
  host->set_settings({.auto_analyze_on_ingest = true});
  host->set_pace(Pace::kWhenReleased);
  auto rt = std::make_unique<Runtime>(1, 1);
  auto namer = AutoNamer::create(*rt, host, {.providers = test::shared_providers()});
  assets::Asset a;
  a.id = "A1";
  a.store_path = "/lib/images/A1.png";
  // Scheduling hands back no future, so the test follows the run through the host alone.
  namer->schedule_auto_name(lib.shared(), a);
  // The run must be inside its model call, holding a permit and counted, before the runtime goes
  // away. Dropped earlier, it would have nothing to give back.
  ASSERT_TRUE(host->wait_for_calls(1));
  EXPECT_EQ(host->active_counts(), std::vector<unsigned>{1});

  // The run never resumes to finish normally. Its count and permit must therefore be returned
  // while its suspended state is being destroyed.
  rt.reset();
  EXPECT_EQ(host->active_counts(), (std::vector<unsigned>{1, 0}));
  EXPECT_EQ(namer->free_permits(), 3u);
  EXPECT_EQ(namer->active_count(), 0u);
}

}  // namespace
}  // namespace qv::core::records
