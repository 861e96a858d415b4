/*
 * Drives a progress registry against an in-process fake ComfyUI and checks which stage text a
 * reader gets. The tests build the registry with make, start or refresh the watcher of one client
 * id through ensure, push websocket messages from the fake and compare label with the expected
 * stage. The watcher works on the runtime's threads, so its effects are polled for with eventually
 * instead of being read straight after a send. make has to run before ensure and label, because
 * the registry pointer is null until then.
 */
#include "comfy/comfy_progress.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <thread>

#include "fakes/comfy_server/comfy_server.h"
#include "support/runtime.h"

namespace qv::comfy {
namespace {

using namespace std::chrono_literals;

const std::string kId = "0f8f1a2e-0000-4000-8000-00000000abcd";

// Waits for a state the watcher reaches on its own thread, within a generous bound.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    // The condition is tried before the clock, so even a zero bound gives it one chance.
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The node and prompt go in unescaped, so they must need no JSON escaping. executing("27") gives a
// message with node "27" and prompt_id "p1".
std::string executing(const char* node, const char* prompt = "p1") {
  return std::string(R"({"type":"executing","data":{"node":")") + node + R"(","prompt_id":")" +
         prompt + R"("}})";
}

class ComfyProgressTest : public ::testing::Test {
 protected:
  // The registry goes before the shutdown, while the executor its watchers run on still works.
  ~ComfyProgressTest() override {
    registry_.reset();
    runtime_.shutdown();
  }
  void make(ProgressLimits limits) {
    registry_ = std::make_unique<ComfyProgressRegistry>(runtime_.executor(), limits);
  }
  // Blocks the test thread until the coroutine has finished; get also rethrows an exception that
  // left it.
  void ensure(const std::string& endpoint) {
    boost::asio::co_spawn(runtime_.executor(), registry_->ensure_progress_watcher(kId, endpoint),
                          boost::asio::use_future)
        .get();
  }
  // Gives "-" without a reading, the bare stage name without a value, and otherwise text such as
  // "name 3/8". It relies on max being set whenever value is.
  std::string label(const char* prompt = "p1") {
    auto r = registry_->read_comfy_progress(kId, std::string(prompt));
    if (!r) return "-";
    return r->label + (r->value ? " " + std::to_string(static_cast<int>(*r->value)) + "/" +
                                      std::to_string(static_cast<int>(*r->max))
                                : "");
  }

  Runtime runtime_{2, 1};
  test::FakeComfyServer comfy_;
  std::unique_ptr<ComfyProgressRegistry> registry_;
};

TEST_F(ComfyProgressTest, OneWatcherPerJobFollowsTheLatestStage) {
  make({.retry = 20ms, .tick = 50ms});
  ensure(comfy_.endpoint());
  ASSERT_TRUE(comfy_.wait_open_sockets(1));
  EXPECT_EQ(comfy_.open_socket_clients(), std::vector<std::string>{kId});
  ensure(comfy_.endpoint());  // refreshes, no second connection
  EXPECT_EQ(comfy_.socket_upgrades(), 1);

  EXPECT_EQ(label(), "-");
  comfy_.socket_send_text(executing("27"));
  ASSERT_TRUE(eventually([&] { return label() == "保存视频"; })) << label();
  comfy_.socket_send_binary(std::string(4096, '\xff'));  // a preview frame
  // A value above its max, followed by a plausible one. Waiting for 3/8 shows that neither the
  // binary frame nor the 9/8 message keeps later messages from being read.
  comfy_.socket_send_text(
      R"({"type":"progress","data":{"node":"14","prompt_id":"p1","value":9,"max":8}})");
  comfy_.socket_send_text(
      R"({"type":"progress","data":{"node":"14","prompt_id":"p1","value":3,"max":8}})");
  ASSERT_TRUE(eventually([&] { return label() == "生成视频 3/8"; })) << label();
  // The reading belongs to prompt p1, so another prompt or no prompt finds nothing under the same
  // client id.
  EXPECT_FALSE(registry_->read_comfy_progress(kId, std::string("p2")));
  EXPECT_FALSE(registry_->read_comfy_progress(kId, std::nullopt));

  // ComfyUI restarts: the reading empties, the watcher reconnects and fills it again.
  comfy_.socket_close_all();
  ASSERT_TRUE(eventually([&] { return label() == "-"; }));
  // Both conditions matter before the next send: a second upgrade has happened and its socket is
  // open. The zero wait leaves the polling to eventually.
  ASSERT_TRUE(eventually(
      [&] { return comfy_.socket_upgrades() == 2 && comfy_.wait_open_sockets(1, 0ms); }));
  comfy_.socket_send_text(executing("15"));
  ASSERT_TRUE(eventually([&] { return label() == "解码画面"; })) << label();

  registry_->remove_comfy_progress(kId);
  EXPECT_FALSE(registry_->watching(kId));
  EXPECT_EQ(label(), "-");
}

TEST_F(ComfyProgressTest, AnIdleWatcherEndsAndTheNextCallStartsAFreshOne) {
  // Long enough that a loaded machine still reads the stage before the watcher goes idle.
  make({.retry = 20ms, .tick = 20ms, .idle = 3s});
  ensure(comfy_.endpoint());
  ASSERT_TRUE(comfy_.wait_open_sockets(1));
  comfy_.socket_send_text(executing("1"));
  ASSERT_TRUE(eventually([&] { return label() == "加载模型"; }));
  ASSERT_TRUE(eventually([&] { return !registry_->watching(kId); }));
  ensure(comfy_.endpoint());
  EXPECT_TRUE(registry_->watching(kId));
  // The fresh watcher connects on its own task.
  EXPECT_TRUE(eventually([&] { return comfy_.socket_upgrades() == 2; }));
  // The stage read by the ended watcher does not carry over to the new one.
  EXPECT_EQ(label(), "-");
}

TEST_F(ComfyProgressTest, AnOversizedMessageDropsTheConnection) {
  make({.retry = 20ms, .tick = 50ms, .max_message = 1024});
  ensure(comfy_.endpoint());
  ASSERT_TRUE(comfy_.wait_open_sockets(1));
  comfy_.socket_send_text(executing("26"));
  ASSERT_TRUE(eventually([&] { return label() == "合成视频"; }));
  // Leading blanks are valid JSON, so only the size, over 2048 bytes against a limit of 1024, can
  // get this message refused.
  comfy_.socket_send_text(std::string(2048, ' ') + executing("27"));
  ASSERT_TRUE(eventually([&] { return comfy_.socket_upgrades() == 2; }));
  EXPECT_EQ(label(), "-");
}

TEST_F(ComfyProgressTest, AnUnreachableComfyUiNeitherFailsNorHoldsTheCall) {
  make({.connect = 300ms, .retry = 20ms, .tick = 20ms});
  // The temporary server is destroyed within the braces, which leaves a port number where nothing
  // should be listening any more.
  unsigned short port = 0;
  { port = test::FakeComfyServer().port(); }
  const auto started = std::chrono::steady_clock::now();
  ensure("http://127.0.0.1:" + std::to_string(port));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_TRUE(registry_->watching(kId));
  EXPECT_EQ(label(), "-");
  // The brackets of an IPv6 host must survive the change from http to ws.
  EXPECT_EQ(comfy_socket_url("http://[::1]:8188", kId), "ws://[::1]:8188/ws?clientId=" + kId);
}

}  // namespace
}  // namespace qv::comfy
