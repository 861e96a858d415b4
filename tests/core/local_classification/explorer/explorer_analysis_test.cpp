// The explorer analysis through its entry points with a real library, the real runtime and
// hand-driven timers: start refusals, the record's lifetime, how each task ends, the permit's
// hand-over and the return of every analysis's share of `explorer_analyses`.
#include "core/local_classification/explorer/explorer_analysis.h"

#include <gtest/gtest.h>

#include "core/labels/cloud/qiv_proxy.h"
#include "explorer_fixture.h"
#include "media/image.h"
#include "media/picture_ops.h"
#include "support/base64.h"

namespace qv::core::local_classification::explorer::testing {
namespace {

using namespace std::chrono_literals;

const std::string kImage = "https://example.com/a.jpg";
const std::string kPage = "https://example.com/gallery";

// Waits for the record's outcome and returns it.
AnalysisOutcome outcome_of(CurrentExplorerAnalysis& record) {
  // Peeking leaves the outcome in the record, so it can be read again. A timeout fails the test
  // but still returns an error text, so callers have something to inspect.
  EXPECT_TRUE(eventually([&] { return record.result.ready(); }));
  auto out = record.result.peek();
  if (!out) return std::unexpected(std::string("no outcome"));
  return *out;
}

// Waits for what the one-shot channel carries: the guard, or the text.
GuardHandOver guard_of(CurrentExplorerAnalysis& record) {
  // Taking empties the channel, and the guard moves to the caller. The permit then lives as long
  // as the returned value, so a caller that ignores it gives the permit back at once.
  EXPECT_TRUE(eventually([&] { return record.guard.ready(); }));
  auto got = record.guard.try_take();
  if (!got) return std::string("nothing handed over");
  return std::move(*got);
}

TEST(ExplorerOrigins, SameOriginIsSchemeHostAndPort) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"https://example.com/a", "https://example.com/b?x#y", true},
      {"https://EXAMPLE.com:443/a", "https://example.com/", true},
      {"https://example.com/", "http://example.com/", false},
      {"https://example.com/", "https://www.example.com/", false},
      {"https://example.com/", "https://example.com:8443/", false},
      {"http://127.0.0.1:8080/x", "http://127.1:8080/y", true},
      {"blob:https://example.com/0d1e", "https://example.com/page", true},
      {"data:text/html,hi", "data:text/html,hi", false},  // opaque never matches
      {"file:///tmp/a.html", "file:///tmp/a.html", false},
      {"about:blank", "about:blank", false},
      {"not a url", "https://example.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(ExplorerPrepare, FitsOnWhiteWithinTheDecodeLimits) {
  auto encode = [](std::uint32_t w, std::uint32_t h, int bands, bool png) {
    // Zeroes mean black with three bands but fully transparent with four, so a white corner on the
    // clear PNG proves it was laid on white.
    std::vector<std::uint8_t> px(std::size_t{w} * h * static_cast<std::size_t>(bands), 0);
    auto pic = media::Picture::from_pixels(w, h, bands, 8, px);  // black, and clear with alpha
    EXPECT_TRUE(pic.has_value());
    auto bytes = png ? media::encode_png(*pic) : media::encode_jpeg(*pic, 90);
    EXPECT_TRUE(bytes.has_value());
    return *bytes;
  };
  // A 4000x1000 picture scaled to a 512 frame is 512x128, which leaves white above it, so the
  // corner reads 255. The 1024 square becomes 512x512 with no margin, so its black corner stays 0.
  // The 8193 cases are only 8 pixels on the other side, which shows that the side length is
  // limited and not just the area.
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
    std::uint8_t corner;  // the top-left pixel: the white margin, or the picture itself
  } cases[] = {
      {"wide JPEG, shrunk while decoding", encode(4000, 1000, 3, false), true, 255},
      {"clear PNG on white", encode(300, 300, 4, true), true, 255},
      {"square JPEG fills the frame", encode(1024, 1024, 3, false), true, 0},
      {"JPEG beyond 8192", encode(8193, 8, 3, false), false, 0},
      {"PNG beyond 8192", encode(8, 8193, 3, true), false, 0},
      {"not a picture", "<html></html>", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto jpeg = prepare_dragged_image(c.bytes);
    ASSERT_EQ(jpeg.has_value(), c.ok) << (jpeg ? "" : jpeg.error());
    if (!c.ok) {
      EXPECT_FALSE(jpeg.error().empty());
      // A refused picture has no JPEG to decode, so the size and corner checks are left out.
      continue;
    }
    auto picture = media::decode_image_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(jpeg->data()), jpeg->size()));
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->width(), 512u);
    EXPECT_EQ(picture->height(), 512u);
    // JPEG is lossy, so the corner may be off by a few levels.
    EXPECT_NEAR(picture->rgb8(0, 0).r, c.corner, 8);
  }
}

TEST_F(ExplorerTest, StartRefusalsChangeNothing) {
  // Each case breaks one condition of an otherwise working start, and the loop mends them all
  // afterwards, so that a refusal can come only from its own case. A new case that changes
  // something else must also restore it there.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string page;
    std::string refusal;
  } cases[] = {
      {"auto off", [&] { set_auto(false); }, kPage, "自动处理新素材已关闭"},
      {"qiv off", [&] { qiv_on->store(false); }, kPage, "请先在自动分类中应用 Qiv 云端分类"},
      {"signed out", [&] { door->signed_in = false; }, kPage,
       std::string(labels::cloud::kNotSignedIn)},
      {"no view", [&] { views->open = false; }, kPage, "探索浏览器尚未打开"},
      {"bad page url", [] {}, "http://exa mple.com/", "来源页面地址无效"},
      {"other host", [] {}, "https://other.com/gallery", "来源页面已切换，请重新拖入图片"},
      {"other port", [] {}, "https://example.com:444/gallery", "来源页面已切换，请重新拖入图片"},
      {"view url unreadable", [&] { views->view->url = std::unexpected(std::string("view gone")); },
       kPage, "来源页面已切换，请重新拖入图片"},
      {"opaque view url", [&] { views->view->url = std::string("about:blank"); }, kPage,
       "来源页面已切换，请重新拖入图片"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    auto started = start("d1", kImage, c.page);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), c.refusal);
    EXPECT_FALSE(has_current());
    EXPECT_EQ(classifier->explorer_analyses.load(), 0);
    // No task may have been spawned: the refusal has to come before any work begins, not be
    // cleaned up later.
    EXPECT_EQ(state->running_tasks(), 0);
    // Back to a start that works.
    set_auto(true);
    qiv_on->store(true);
    door->signed_in = true;
    views->open = true;
    // This path and query differ from those of `kPage`, which the successful start after the loop
    // relies on.
    views->view->url = std::string("https://example.com/other/path?q=1");
  }
  // Another path on the page's origin is the same page.
  EXPECT_TRUE(start("d1", kImage, kPage).has_value());
  EXPECT_TRUE(has_current());
}

TEST_F(ExplorerTest, ARefusalAfterTheOldAnalysisWasTakenOutLeavesNone) {
  // The gate keeps d1 in its fetch, so it is still running and unclaimed when d2 arrives.
  views->view->hold = std::make_shared<Gate>();
  ASSERT_TRUE(start("d1").has_value());
  ASSERT_TRUE(views->view->hold->wait_arrived());
  views->open = false;
  // The old record is taken out before the view is checked. The refused d2 therefore does not
  // bring d1 back, and d1's task has to give its count back although nothing took its place.
  EXPECT_EQ(start("d2").error(), "探索浏览器尚未打开");
  EXPECT_FALSE(has_current());
  ASSERT_TRUE(settle());
  EXPECT_EQ(classifier->explorer_analyses.load(), 0);
}

TEST_F(ExplorerTest, SameDragSucceedsAndChangesNothing) {
  views->view->hold = std::make_shared<Gate>();
  ASSERT_TRUE(start("d1").has_value());
  ASSERT_TRUE(views->view->hold->wait_arrived());
  // The second start names another image and a page on a foreign origin. It succeeds because the
  // drag id is compared first; the origin check would have refused it.
  EXPECT_TRUE(start("d1", "https://example.com/b.jpg", "https://elsewhere.org/").has_value());
  EXPECT_EQ(classifier->explorer_analyses.load(), 1);
  EXPECT_EQ(views->view->fetched.size(), 1u);
  // The claim matches the addresses of the first start, so the repeated one did not overwrite
  // them.
  EXPECT_TRUE(claim_explorer_analysis(*state, "d1", kImage, kPage));
}

TEST_F(ExplorerTest, AClaimedAnalysisRefusesAnotherDrag) {
  ASSERT_TRUE(start("d1").has_value());
  ASSERT_TRUE(claim_explorer_analysis(*state, "d1", kImage, kPage));
  // Only the claim makes the difference here: without it, d2 would take d1's place.
  EXPECT_EQ(start("d2").error(), "分类任务忙，请稍后重试");
  EXPECT_EQ(current_drag(), "d1");
}

TEST_F(ExplorerTest, AnUnclaimedAnalysisIsReplacedAndGivesItsCountBack) {
  // The test holds the permit, so the new analysis keeps waiting for it.
  auto held = classifier->run_permit().try_acquire();
  // d1 waits at this gate in its fetch. The gate is removed from the view before d2 starts, so
  // that d2 can run on to the permit.
  views->view->hold = std::make_shared<Gate>();
  ASSERT_TRUE(start("d1").has_value());
  ASSERT_TRUE(views->view->hold->wait_arrived());
  views->view->hold.reset();
  ASSERT_TRUE(start("d2").has_value());
  EXPECT_EQ(current_drag(), "d2");
  ASSERT_TRUE(clock->wait_parked(kPermitWait));
  // d1's task was aborted in its fetch; only d2 still counts. Its lifetime timer went with it,
  // so it can never discard a later analysis of the same drag id.
  ASSERT_TRUE(eventually([&] { return classifier->explorer_analyses.load() == 1; }));
  // One lifetime timer is left, and it belongs to d2.
  EXPECT_TRUE(eventually([&] { return clock->parked(kAnalysisLifetime) == 1; }));
}

TEST_F(ExplorerTest, ClaimStoreAndReleaseMatchExactly) {
  ASSERT_TRUE(start("d1").has_value());
  // The three refused claims differ from the start only in letter case or a trailing slash: the
  // strings are compared as they are, with no URL parsing as for origins. They also leave the
  // record unclaimed, since the exact claim below still works.
  EXPECT_FALSE(claim_explorer_analysis(*state, "d1", "https://example.com/A.jpg", kPage));
  EXPECT_FALSE(claim_explorer_analysis(*state, "d1", kImage, kPage + "/"));
  EXPECT_FALSE(claim_explorer_analysis(*state, "D1", kImage, kPage));
  store_explorer_analysis_result(*state, "d1", "asset-1");  // not claimed: nothing stored
  EXPECT_TRUE(claim_explorer_analysis(*state, "d1", kImage, kPage));
  store_explorer_analysis_result(*state, "d2", "asset-2");  // another drag: nothing
  store_explorer_analysis_result(*state, "d1", "asset-3");
  store_explorer_analysis_result(*state, "d1", "asset-4");  // replaces
  auto asset = state->with([](std::optional<CurrentExplorerAnalysis>& c) { return c->asset_id; });
  EXPECT_EQ(asset, "asset-4");
  release_explorer_analysis(*state, "d2");
  EXPECT_TRUE(has_current());
  release_explorer_analysis(*state, "d1");  // claimed or not
  EXPECT_FALSE(has_current());
  ASSERT_TRUE(settle());
  EXPECT_EQ(classifier->explorer_analyses.load(), 0);
}

TEST_F(ExplorerTest, AnEndedDragIsDroppedAfterTwoSecondsUnlessClaimed) {
  // With the permit held here, the task stays in its permit wait and cannot finish, so only the
  // timers decide when the record goes.
  auto held = classifier->run_permit().try_acquire();
  ASSERT_TRUE(start("d1").has_value());
  drop_unclaimed_explorer_analysis(state, "d1");
  ASSERT_TRUE(clock->wait_parked(kUnclaimedGrace));
  // Checks both sides of the limit: after 1999 ms the record is still there, and one more
  // millisecond completes the two seconds.
  clock->advance(1999ms);
  EXPECT_TRUE(has_current());
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return !has_current(); }));

  // d1's lifetime timer went with it.
  ASSERT_TRUE(eventually([&] { return clock->parked(kAnalysisLifetime) == 0; }));
  ASSERT_TRUE(start("d2").has_value());
  // A timer must be parked before the clock moves. Advancing earlier would start d2's lifetime
  // from a later time, and the sums below would no longer hold.
  ASSERT_TRUE(clock->wait_parked(kAnalysisLifetime));
  drop_unclaimed_explorer_analysis(state, "d2");
  ASSERT_TRUE(clock->wait_parked(kUnclaimedGrace));
  ASSERT_TRUE(claim_explorer_analysis(*state, "d2", kImage, kPage));
  clock->advance(kUnclaimedGrace);
  // Once no grace timer is parked, it has fired and found the record claimed. Without this wait,
  // the next check could pass merely because the timer had not run yet.
  ASSERT_TRUE(eventually([&] { return clock->parked(kUnclaimedGrace) == 0; }));
  EXPECT_EQ(current_drag(), "d2");

  // The lifetime ends a claimed analysis too (the 180 s since d2 started).
  clock->advance(kAnalysisLifetime - kUnclaimedGrace);
  ASSERT_TRUE(eventually([&] { return !has_current(); }));
  held.release();
  ASSERT_TRUE(settle());
  EXPECT_EQ(classifier->explorer_analyses.load(), 0);
}

TEST_F(ExplorerTest, TheFinishCommandGetsThePermitAndTheJudgement) {
  ASSERT_TRUE(start("d1").has_value());
  ASSERT_TRUE(claim_explorer_analysis(*state, "d1", kImage, kPage));
  store_explorer_analysis_result(*state, "d1", "asset-9");
  // Takes the record out of the state, as the finish command does. The task goes on and delivers
  // through the channels the record carries.
  auto record = take();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->asset_id, "asset-9");

  auto handed = guard_of(*record);
  ASSERT_EQ(handed.index(), 0u) << std::get<1>(handed);
  auto s = classifier->status().copy();
  EXPECT_TRUE(s.busy);
  EXPECT_EQ(s.phase, "classifying");
  EXPECT_EQ(s.model, "qiv-choice-flat-top3-42/cloud-discovery-v8");
  EXPECT_EQ(s.message, "正在预分析探索图片…");
  EXPECT_EQ(classifier->run_permit().available(), 0u);
  // The flag is down while the guard lives and goes up when it is dropped, which is how a judge
  // still at work learns to stop.
  EXPECT_FALSE(classifier->stop_requested.load());

  auto outcome = outcome_of(*record);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->asset_id, "");
  EXPECT_EQ(outcome->label_ids, std::vector<std::string>{"L1"});
  EXPECT_TRUE(outcome->record_observation);
  // The count comes back when the judgement is done, although the guard is still held and the
  // classifier still busy.
  EXPECT_EQ(classifier->explorer_analyses.load(), 0);

  auto fetched = record->image.peek();
  ASSERT_TRUE(fetched && *fetched);
  // The record keeps the bytes as fetched. The 512x512 JPEG is sent as the thumbnail and does not
  // replace them.
  EXPECT_EQ(*fetched->value(), views->view->bytes.value());

  // Thumbnail, then the labels, to the main window only.
  ASSERT_TRUE(recorder->wait_previews(2));
  auto previews = recorder->previews();
  ASSERT_EQ(previews.size(), 2u);
  EXPECT_EQ(previews[0].name, "source-browser://drag-preview");
  EXPECT_EQ(previews[0].payload["id"], "d1");
  const std::string thumb = previews[0].payload["thumbnail"];
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(thumb.substr(0, prefix.size()), prefix);
  auto jpeg = b64::decode(thumb.substr(prefix.size()));
  ASSERT_TRUE(jpeg);
  auto picture = media::decode_image_bytes(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width(), 512u);
  EXPECT_EQ(picture->height(), 512u);
  // Compared as text, so the order of the keys and the entries counts too.
  EXPECT_EQ(
      previews[1].payload.dump(),
      R"({"id":"d1","labels":[{"key":"label_0","name":"猫","probability":0.9,"selected":true},)"
      R"({"key":"no_match","name":"无明显匹配项","probability":0.1,"selected":false}]})");

  // Dropping the guard makes the classifier idle.
  std::get<0>(handed) = ExplorerClassifierGuard(nullptr, {});
  s = classifier->status().copy();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.phase, "idle");
  EXPECT_EQ(s.message, "");
  EXPECT_TRUE(classifier->stop_requested.load());
  EXPECT_EQ(classifier->run_permit().available(), 1u);
  ASSERT_TRUE(settle());
}

// However the permit an analysis holds goes back, the idle status is announced, so that a page
// listening for progress does not keep showing the analysis as running.
TEST_F(ExplorerTest, GoingIdleIsAnnounced) {
  struct Case {
    std::string name;
    std::function<void()> let_go;
  } cases[] = {
      {"drag ended unclaimed",
       [&] {
         drop_unclaimed_explorer_analysis(state, "d1");
         // The grace timer is set by a task, so wait until it is parked; otherwise the clock could
         // move before the timer exists and it would not fire.
         ASSERT_TRUE(clock->wait_parked(kUnclaimedGrace));
         clock->advance(kUnclaimedGrace);
       }},
      {"released", [&] { release_explorer_analysis(*state, "d1"); }},
      {"finish done with the guard",
       [&] {
         // Record and guard are locals, so both go at the end of this lambda, and the guard's end
         // is what announces idle.
         auto record = take();
         ASSERT_TRUE(record);
         auto handed = guard_of(*record);
         ASSERT_EQ(handed.index(), 0u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start("d1").has_value());
    // The analysis holds the permit and has judged: nothing else of it is still to come.
    ASSERT_TRUE(eventually([&] {
      // Looks at both channels without taking anything, so the guard stays in the record and the
      // permit stays held.
      return state->with([](std::optional<CurrentExplorerAnalysis>& cur) {
        return cur && cur->guard.ready() && cur->result.ready();
      });
    }));
    // Taken only after guard and result are both ready, so that one further progress event can
    // only be the idle one.
    const std::size_t before = recorder->progress_count();
    ASSERT_GT(before, 0u);
    EXPECT_EQ(recorder->progress().back()["busy"], true);
    EXPECT_EQ(recorder->progress().back()["message"], "正在预分析探索图片…");

    c.let_go();
    ASSERT_TRUE(recorder->wait_progress(before + 1));
    const auto idle = recorder->progress().back();
    EXPECT_EQ(idle["busy"], false);
    EXPECT_EQ(idle["phase"], "idle");
    EXPECT_EQ(idle["message"], "");
    // Announced exactly once: a second idle event would make this count too high.
    EXPECT_EQ(recorder->progress_count(), before + 1);
    ASSERT_TRUE(settle());
  }
}

TEST_F(ExplorerTest, HowTheTaskEnds) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    // Run once the analysis waits for the permit (only when `to_permit_wait`).
    std::function<void()> while_waiting;
    // Tells the loop to hold the permit itself, so that the task reaches the wait and
    // `while_waiting` can act there.
    bool to_permit_wait;
    // When empty, only a non-empty error is required and its wording is left open.
    std::string text;  // in both the one-shot channel and the result
  } cases[] = {
      {"fetch fails",
       [&] { views->view->bytes = std::unexpected(std::string("net::ERR_FAILED")); },
       {},
       false,
       "net::ERR_FAILED"},
      {"not a picture", [&] { views->view->bytes = std::string("<html>"); }, {}, false, ""},
      {"auto classification switched off", [] {},
       [&] {
         set_auto(false);
         // A switched-off setting does not wake the waiting task. It is noticed at the next tick,
         // so the clock has to move by one.
         clock->advance(kPermitTick);
       },
       true, "自动处理已关闭或分类配置已更改"},
      {"Qiv switch off", [] {},
       [&] {
         qiv_on->store(false);
         clock->advance(kPermitTick);
       },
       true, "自动处理已关闭或分类配置已更改"},
      {"no permit in 180 s", [] {}, [&] { clock->advance(kPermitWait); }, true,
       "等待分类任务超时，图片已保留，请稍后重试"},
      {"preview send fails", [&] { recorder->fail = true; }, [] {}, false, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    views->view->bytes = jpeg_bytes();
    recorder->fail = false;
    c.arrange();
    AsyncSemaphore::Permit held;
    // Taken before the start, or the task could get the permit first and never reach the wait this
    // case is about.
    if (c.to_permit_wait) held = classifier->run_permit().try_acquire();
    // Tick timers of earlier cases may still be parked. If one is, waiting for `ticks + 1` waits
    // for the second, which is this task's own.
    const auto ticks = clock->parked(kPermitTick);
    ASSERT_TRUE(start("d1").has_value());
    // The finish command has the record: only the task's own limits end it.
    auto record = take();
    ASSERT_TRUE(record);
    if (c.to_permit_wait) {
      ASSERT_TRUE(clock->wait_parked(kPermitWait));
      ASSERT_TRUE(clock->wait_parked(kPermitTick, ticks + 1));
      c.while_waiting();
    }
    auto outcome = outcome_of(*record);
    auto handed = guard_of(*record);
    if (c.name == "preview send fails") {
      // A failing preview send is ignored: the analysis still judges.
      EXPECT_TRUE(outcome) << outcome.error();
      ASSERT_EQ(handed.index(), 0u);
    } else {
      ASSERT_FALSE(outcome);
      ASSERT_EQ(handed.index(), 1u);
      // The same reason goes into both channels, so a finish command learns it whether it is
      // waiting for the guard or for the result.
      EXPECT_EQ(std::get<1>(handed), outcome.error());
      if (!c.text.empty()) {
        EXPECT_EQ(outcome.error(), c.text);
      }
      EXPECT_FALSE(outcome.error().empty());
    }
    // Replacing the variant's content destroys the guard, if there was one. The idle check at the
    // end of the loop needs that.
    handed = std::string("done");  // the finish command is done with the guard
    record.reset();
    held.release();
    set_auto(true);
    qiv_on->store(true);
    ASSERT_TRUE(settle());
    EXPECT_EQ(classifier->explorer_analyses.load(), 0);
    EXPECT_FALSE(classifier->status().copy().busy);
  }
}

TEST_F(ExplorerTest, AGoneReceiverCancelsTheCaptureAndGivesThePermitBack) {
  auto held = classifier->run_permit().try_acquire();
  ASSERT_TRUE(start("d1").has_value());
  auto record = take();
  ASSERT_TRUE(clock->wait_parked(kPermitWait));
  // The order matters: the task is parked at the permit, then its receiver goes, then the permit
  // becomes free. The task thus gets a permit it can no longer hand to anyone, and has to return
  // it and end with the cancelled text.
  record->guard = OnceChannel<GuardHandOver>::Receiver();
  held.release();
  auto outcome = outcome_of(*record);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "采集已取消");
  EXPECT_EQ(classifier->run_permit().available(), 1u);
  EXPECT_EQ(classifier->status().copy().phase, "idle");
  EXPECT_EQ(classifier->explorer_analyses.load(), 0);
}

TEST_F(ExplorerTest, DroppingTheGuardStopsAJudgeInFlightAndKeepsAnError) {
  // Keeps the judge from answering, so the guard is dropped while a judgement is really under way.
  door->hold = std::make_shared<Gate>();
  ASSERT_TRUE(start("d1").has_value());
  auto record = take();
  auto handed = guard_of(*record);
  ASSERT_EQ(handed.index(), 0u);
  ASSERT_TRUE(door->hold->wait_arrived());
  // Stands for a failure reported during the judgement. Dropping the guard must clear `busy` but
  // leave this phase and message, where it would otherwise write idle.
  classifier->status().with([](ClassifierStatus& s) {
    s.phase = "error";
    s.message = "云端分类请求失败";
  });
  handed = std::string("dropped");  // the guard goes
  // The outcome arrives with the gate still closed, so it comes from the stop and not from an
  // answer of the judge.
  auto outcome = outcome_of(*record);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "已停止分类");
  auto s = classifier->status().copy();
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.message, "云端分类请求失败");
  // No labels preview after a stop.
  EXPECT_EQ(recorder->previews().size(), 1u);
  // Opened only after the checks, so that nothing is left waiting at the gate when the tasks are
  // to settle.
  door->hold->open();
  ASSERT_TRUE(settle());
}

// Every way a record goes (replaced, released, expired, dropped unclaimed) at every wait of its
// task: the task stops, its share of the count comes back, the permit is free.
TEST_F(ExplorerTest, AbortAtEveryWaitReturnsTheCountAndThePermit) {
  // Four waits times four ways give sixteen rounds on one fixture, so each round has to leave the
  // permit free and the count at zero for the next. `kGuardUnread` is the point where the task has
  // finished but its guard still lies in the channel.
  enum class Point { kFetch, kPermit, kJudge, kGuardUnread };
  enum class Way { kReplaced, kReleased, kExpired, kUnclaimed };
  for (Point point : {Point::kFetch, Point::kPermit, Point::kJudge, Point::kGuardUnread}) {
    for (Way way : {Way::kReplaced, Way::kReleased, Way::kExpired, Way::kUnclaimed}) {
      SCOPED_TRACE(::testing::Message() << "point " << int(point) << " way " << int(way));
      AsyncSemaphore::Permit held;
      // Gates of the previous round are removed first; a leftover one would stop d1 earlier than
      // the point under test.
      views->view->hold.reset();
      door->hold.reset();
      if (point == Point::kFetch) views->view->hold = std::make_shared<Gate>();
      if (point == Point::kPermit) held = classifier->run_permit().try_acquire();
      if (point == Point::kJudge) door->hold = std::make_shared<Gate>();
      ASSERT_TRUE(start("d1").has_value());
      switch (point) {
        case Point::kFetch:
          ASSERT_TRUE(views->view->hold->wait_arrived());
          break;
        case Point::kPermit:
          ASSERT_TRUE(clock->wait_parked(kPermitWait));
          break;
        case Point::kJudge:
          ASSERT_TRUE(door->hold->wait_arrived());
          break;
        case Point::kGuardUnread:
          // A count of zero shows the task is through, and a busy status shows that the unread
          // guard still holds the permit. Only the end of the record can then free it.
          ASSERT_TRUE(eventually([&] { return classifier->explorer_analyses.load() == 0; }));
          ASSERT_TRUE(eventually([&] { return classifier->status().copy().busy; }));
          break;
      }
      views->view->hold.reset();
      switch (way) {
        case Way::kReplaced:
          views->open = false;  // the replacement itself is refused after the old one went
          EXPECT_FALSE(start("d2").has_value());
          views->open = true;
          break;
        case Way::kReleased:
          release_explorer_analysis(*state, "d1");
          break;
        case Way::kExpired:
          // The lifetime timer must be parked before the clock jumps, or it would be set after the
          // jump and not expire.
          ASSERT_TRUE(clock->wait_parked(kAnalysisLifetime));
          clock->advance(kAnalysisLifetime);
          break;
        case Way::kUnclaimed:
          drop_unclaimed_explorer_analysis(state, "d1");
          ASSERT_TRUE(clock->wait_parked(kUnclaimedGrace));
          clock->advance(kUnclaimedGrace);
          break;
      }
      ASSERT_TRUE(eventually([&] { return !has_current(); }));
      // Released after the record is gone, so an aborted task has the chance to take the freed
      // permit if it is still waiting. The permit check below would then fail.
      held.release();
      // Frees whatever is still waiting at the judge's gate, so that the tasks can settle.
      if (door->hold) door->hold->open();
      ASSERT_TRUE(settle());
      EXPECT_EQ(classifier->explorer_analyses.load(), 0);
      EXPECT_EQ(classifier->run_permit().available(), 1u);
      EXPECT_FALSE(classifier->status().copy().busy);
    }
  }
}

// The fixture on its own, so that what it leaves behind can be looked at once it is gone.
struct StandaloneExplorer : ExplorerTest {
  void TestBody() override {}
  using ExplorerTest::classifier;
  using ExplorerTest::clock;
  using ExplorerTest::door;
  using ExplorerTest::lib;
  using ExplorerTest::start;
  using ExplorerTest::views;
};

// Torn down with its task parked anywhere, an analysis lets go of everything it used: a frame
// left waiting at a gate of a fake it holds would keep the library's database (and its open
// file) alive for the rest of the process.
TEST(ExplorerTeardown, ATaskParkedAnywhereLetsGoOfTheLibrary) {
  enum class Point { kFetch, kPermit, kJudge, kGuardUnread };
  for (Point point : {Point::kFetch, Point::kPermit, Point::kJudge, Point::kGuardUnread}) {
    SCOPED_TRACE(::testing::Message() << "point " << int(point));
    // Weak pointers declared outside the block outlive the fixture without keeping anything alive
    // themselves.
    std::weak_ptr<db::Database> db;
    std::weak_ptr<SourceView> view;
    {
      StandaloneExplorer t;
      db = t.lib.shared();
      view = t.views->view;
      // Declared after the fixture and therefore destroyed before it: the permit is back before
      // the teardown begins, while the task may still be waiting for it.
      AsyncSemaphore::Permit held;
      // The gates are never opened here. The teardown alone has to get rid of the waiting frame,
      // unlike in the test above, which opens the judge's gate itself.
      if (point == Point::kFetch) t.views->view->hold = std::make_shared<Gate>();
      if (point == Point::kPermit) held = t.classifier->run_permit().try_acquire();
      if (point == Point::kJudge) t.door->hold = std::make_shared<Gate>();
      ASSERT_TRUE(t.start("d1").has_value());
      switch (point) {
        case Point::kFetch:
          ASSERT_TRUE(t.views->view->hold->wait_arrived());
          break;
        case Point::kPermit:
          ASSERT_TRUE(t.clock->wait_parked(kPermitWait));
          break;
        case Point::kJudge:
          ASSERT_TRUE(t.door->hold->wait_arrived());
          break;
        case Point::kGuardUnread:
          ASSERT_TRUE(eventually([&] { return t.classifier->status().copy().busy; }));
          break;
      }
    }
    // Expired means the last owner is gone, including copies held in a suspended coroutine frame.
    // One forgotten frame is enough to fail this.
    EXPECT_TRUE(db.expired());
    EXPECT_TRUE(view.expired());
  }
}

}  // namespace
}  // namespace qv::core::local_classification::explorer::testing
