// The local pipeline's runtime against the stand-in llama-server: the chat exchange (headers,
// body, statuses, stops, broken answers, the per-label fallback) and the preparation that picks
// the GPU or falls back to the CPU.
#include "providers/llama/local_runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "common/build_paths.h"
#include "common/digest.h"
#include "common/scoped_env.h"
#include "common/scratch_dir.h"
#include "core/local_classification/local_model_chat.h"
#include "core/local_classification/local_preparation.h"
#include "support/json_write.h"
#include "support/runtime.h"

namespace qv::providers::llama {
namespace {

namespace fs = std::filesystem;
namespace lc = core::local_classification;
using namespace std::chrono_literals;
using nlohmann::json;

// Keeps the message of every event in order, repeats included. The lock covers emit only; tests
// read or clear the list directly, so they must do that after the run has ended.
class SeenMessages final : public lc::ClassifierEvents {
 public:
  void emit(std::string_view, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu_);
    // A binary payload holds JSON already written as text, so it is parsed back before its fields
    // can be read.
    const auto values = payload.is_binary()
                            ? nlohmann::ordered_json::parse(qv::json::raw_json_text(payload))
                            : payload;
    // An event without a message is kept as an empty string, so the list has one element per
    // event.
    messages.push_back(values.value("message", ""));
  }
  std::vector<std::string> messages;

 private:
  std::mutex mu_;
};

core::labels::Label chat_label(std::string id, std::string name) {
  core::labels::Label l;
  l.id = std::move(id);
  l.name = std::move(name);
  return l;
}

// The server's answer carries the model's output as a string in "content". An object is therefore
// dumped to text first, while a string goes in unchanged.
std::string chat_answer(const json& content) {
  return json{{"content", content.is_string() ? content : json(content.dump())}}.dump();
}

// Prepares a model folder that passes as installed and runs the runtime's coroutines on its own
// executor. The paths derive from dir_ and the classifier from models_, so the declaration order
// has to stay.
class LocalRuntimeTest : public ::testing::Test {
 protected:
  Runtime runtime_{2, 2};
  test::ScratchDir dir_;
  fs::path models_ = dir_ / "models";
  ModelPins pins_;
  std::shared_ptr<lc::LocalClassifier> classifier_ = lc::new_local_classifier(models_);
  std::shared_ptr<SeenMessages> events_ = std::make_shared<SeenMessages>();
  fs::path requests_ = dir_ / "requests";

  // Both runtime folders get the same fake server, but only the CPU plan is pinned here;
  // install_cuda adds the other. The pinned URLs are served by nobody, so a test that does try to
  // download sees a failure.
  LocalRuntimeTest() {
    for (const char* folder : {"runtime", "runtime-cuda"}) {
      fs::create_directories(models_ / folder);
      fs::copy_file(QV_FAKE_LLAMA_SERVER_BIN, models_ / folder / "llama-server");
    }
    fs::create_directories(requests_);
    pin("model.gguf", "the model");
    pin("mmproj.gguf", "the projector");
    pins_.entries.push_back({.name = "runtime.zip",
                             .url = "https://127.0.0.1:1/r.zip",
                             .size = 3,
                             .sha256 = test::sha256_hex("cpu"),
                             .folder = "runtime",
                             .executable = "llama-server"});
  }

  // The entries of the constructor: the model files and the CPU plan.
  static constexpr std::size_t kBaseEntries = 3;

  // The reference points into a vector, so it must not be kept across a call that adds entries. An
  // unknown name fails the test and yields the first entry, which lets the caller run on.
  PinEntry& entry(std::string_view name) {
    for (auto& e : pins_.entries) {
      if (e.name == name) return e;
    }
    ADD_FAILURE() << "no pin " << name;
    return pins_.entries.front();
  }

  // Writes the file and pins the size and digest of that same content, so it passes verification
  // until a test changes it.
  void pin(const std::string& name, const std::string& content) {
    test::write_file(models_ / name, content);
    pins_.entries.push_back({.name = name,
                             .url = "https://127.0.0.1:1/" + name,
                             .size = content.size(),
                             .sha256 = test::sha256_hex(content)});
  }

  // A CUDA plan whose runtime counts as installed (its marker holds the server's digest).
  void install_cuda() {
    // The digest belongs to no real archive. What counts is that the pin and the marker hold the
    // same text, written without a line end.
    const std::string digest = test::sha256_hex("cuda server");
    pins_.entries.push_back({.name = "runtime-cuda.zip",
                             .url = "https://127.0.0.1:1/c.zip",
                             .size = 11,
                             .sha256 = digest,
                             .folder = "runtime-cuda",
                             .executable = "llama-server"});
    // The libraries package names neither folder nor executable, as it only completes the server
    // package's plan.
    pins_.entries.push_back({.name = "runtime-cuda-libs.zip",
                             .url = "https://127.0.0.1:1/l.zip",
                             .size = 4,
                             .sha256 = test::sha256_hex("libs")});
    // Removing this marker turns the plan into one that is pinned but not installed, which the
    // failed download test relies on.
    test::write_file(models_ / "runtime-cuda/ready.txt", digest);
  }

  // Call it after pins_ has its final entries. With the default empty probe list no GPU is found,
  // so no test depends on the machine it runs on. The short poll times keep starts and stops
  // quick.
  LlamaLocalRuntime make_runtime(std::chrono::milliseconds list_limit = 20s,
                                 std::vector<fs::path> gpu_probes = {}) {
    return LlamaLocalRuntime(pins_, {.probe = {.candidates = std::move(gpu_probes)},
                                     .timings = {.stop_poll = 20ms, .ready_poll = 20ms},
                                     .list_devices_limit = list_limit});
  }

  // Blocks the test thread until the coroutine has finished on the runtime's threads, and rethrows
  // what it threw. It must not be called from those threads, as it could wait for itself.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future)
        .get();
  }

  // Starts without a device, which means the CPU plan. Callers check the pointer, as a failed
  // start gives null.
  std::unique_ptr<lc::LocalModelServer> start(LlamaLocalRuntime& rt) {
    auto started = run(rt.start_server(models_, std::nullopt, classifier_->stop_requested));
    // The streamed part is evaluated only when the check fails, so error() is not read from a
    // result that holds a value.
    EXPECT_TRUE(started.has_value()) << started.error();
    return started ? std::move(*started) : nullptr;
  }

  std::expected<lc::Prediction, std::string> ask(lc::LocalModelServer& server,
                                                 const lc::ChatQuestion& q) {
    return run(lc::ask_local_model(server, q, classifier_->stop_requested));
  }

  std::size_t requests_seen() const {
    std::size_t n = 0;
    // The fake server leaves a numbered .body and .headers file per request; counting one of the
    // two kinds gives the number of requests.
    for (const auto& e : fs::directory_iterator(requests_)) n += e.path().extension() == ".body";
    return n;
  }

  // The acceleration text the preparation published, or its error.
  std::string prepare(LlamaLocalRuntime& rt) {
    lc::RunEnv env{.classifier = classifier_, .events = events_};
    auto prepared = run(lc::prepare_local_classifier(env, rt));
    if (!prepared) return "error: " + prepared.error();
    // The server is shut down before the text is read, so several preparations in one test do not
    // leave servers running side by side.
    run(prepared->server->shut_down());
    return classifier_->status().copy().acceleration;
  }
};

// The target is the same each time, so two questions with equal labels produce equal request
// bodies. The tests use this to rebuild the body they expect.
lc::ChatQuestion judge_question(std::vector<core::labels::Label> labels) {
  lc::ChatQuestion q;
  q.target = "data:image/jpeg;base64,VA==";
  q.labels = std::move(labels);
  return q;
}

// Each case starts a server with its own script, asks one question and checks the ending as well
// as the recorded request. The request is thus checked for failed and stopped exchanges too.
TEST_F(LocalRuntimeTest, ChatExchangeSendsTheBodyWithTheKeyAndMapsEveryEnding) {
  struct Case {
    std::string name;
    json script;
    std::string want;  // the match list, or the error (a prefix for client texts)
    bool stop_after_send = false;
  };
  const json yes =
      json{{"decisions", json::array({{{"name", "插画"}, {"evidence", "e"}, {"match", true}}})}};
  // The two stops end with different texts: one case holds the answer back, the other stalls while
  // the body is being sent. A want that starts with "~" is compared with the end of the error
  // only.
  const Case cases[] = {
      {"answered", json::array({json::parse(chat_answer(yes))}), "id-a"},
      {"slow", json::array({{{"delay_ms", 300}, {"content", yes.dump()}}}), "id-a"},
      {"401", json::array({{{"status", 401}, {"raw", "{}"}}}), "本地推理返回 401 Unauthorized"},
      {"500", json::array({{{"status", 500}, {"raw", "{}"}}}),
       "本地推理返回 500 Internal Server Error"},
      {"cut body", json::array({{{"cut", true}, {"content", yes.dump()}}}),
       "~。请检查网络及系统代理设置后重试"},
      {"held, then stopped", json::array({{{"hold", true}}}), "已停止分类", true},
      {"body stalls, then stopped", json::array({{{"stall_body", true}, {"content", yes.dump()}}}),
       "已停止本地分类任务", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty folder per case makes "1.body" certain to come from this case. The stopper thread
    // waits for that file and would fire too early on an old one.
    fs::remove_all(requests_);
    fs::create_directories(requests_);
    classifier_->stop_requested = false;
    test::write_file(dir_ / "chat.json", c.script.dump());
    // Both variables are set before the server starts, because a child process receives its
    // environment when it is spawned.
    test::ScopedEnv script("QV_FAKE_LLAMA_CHAT", (dir_ / "chat.json").c_str());
    test::ScopedEnv record("QV_FAKE_LLAMA_REQUESTS", requests_.c_str());
    auto rt = make_runtime();
    auto server = start(rt);
    ASSERT_TRUE(server);
    // Declared outside the if so that it lives to the end of the iteration. Its destructor joins,
    // so the flag is not set during the next case.
    std::jthread stopper;
    if (c.stop_after_send) {
      // Set once the request has arrived: the exchange is then waiting on the server.
      stopper = std::jthread([&] {
        while (!fs::exists(requests_ / "1.body")) std::this_thread::sleep_for(10ms);
        // Gives the exchange time to get from sending into waiting, or into reading the stalled
        // body, so that the stop meets it there.
        std::this_thread::sleep_for(150ms);
        classifier_->stop_requested = true;
      });
    }
    const auto q = judge_question({chat_label("id-a", "插画")});
    auto got = ask(*server, q);
    if (got) {
      EXPECT_EQ(got->matches.empty() ? "" : got->matches[0], c.want);
    } else if (c.want.starts_with("~")) {
      // The part before the expected ending is the client library's own text, so it is not pinned.
      // substr(1) drops the "~".
      EXPECT_TRUE(got.error().ends_with(c.want.substr(1))) << got.error();
    } else {
      EXPECT_EQ(got.error(), c.want);
    }
    // One request even after a 500 or a cut body: these failures are not tried again.
    ASSERT_EQ(requests_seen(), 1u);
    EXPECT_EQ(test::read_file(requests_ / "1.body"), lc::chat_request_body(q));
    const std::string headers = test::read_file(requests_ / "1.headers");
    // The key belongs to the running session and is not reachable through the general server
    // interface, hence the cast. The line feed after the key in the search makes sure that nothing
    // follows it in the header.
    auto* session = dynamic_cast<LlamaServerSession*>(server.get());
    EXPECT_NE(headers.find("Authorization: Bearer " + session->server().api_key + "\n"),
              std::string::npos)
        << headers;
    EXPECT_NE(headers.find("Content-Type: application/json\n"), std::string::npos) << headers;
    run(server->shut_down());
  }
  // The last cases leave the flag set, and it is the same one that every start and question
  // watches.
  classifier_->stop_requested = false;
}

TEST_F(LocalRuntimeTest, AServerThatIsGoneIsAClientFailure) {
  auto rt = make_runtime();
  auto server = start(rt);
  ASSERT_TRUE(server);
  // The session object outlives its process, so the question is really sent and finds nobody
  // listening. That gives the "本地推理失败" text, not one of the "本地推理返回" texts for an HTTP status.
  run(server->shut_down());
  auto got = ask(*server, judge_question({chat_label("id-a", "插画")}));
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().starts_with("本地推理失败：")) << got.error();
}

// An answer that judges a label twice or leaves one out cannot be trusted as a whole, so each
// label is asked alone and the matches are joined.
TEST_F(LocalRuntimeTest, RepeatedJudgementsAreAskedAgainOneLabelAtATime) {
  const auto d = [](std::string name, bool match) {
    return json{{"name", std::move(name)}, {"evidence", "e"}, {"match", match}};
  };
  const auto answer = [](json decisions) {
    return json{{"content", json{{"decisions", std::move(decisions)}}.dump()}};
  };
  // The ids are deliberately out of alphabetical order: the expected id-z, id-m would come out as
  // id-m, id-z if the result were sorted.
  const std::vector<core::labels::Label> three = {
      chat_label("id-z", "甲"), chat_label("id-a", "乙"), chat_label("id-m", "丙")};
  // The second label judged twice; then each label alone.
  test::write_file(
      dir_ / "chat.json",
      json::array({answer({d("甲", true), d("乙", true), d("乙", true)}), answer({d("甲", true)}),
                   answer({d("乙", false)}), answer({d("丙", true)})})
          .dump());
  test::ScopedEnv script("QV_FAKE_LLAMA_CHAT", (dir_ / "chat.json").c_str());
  test::ScopedEnv record("QV_FAKE_LLAMA_REQUESTS", requests_.c_str());
  auto rt = make_runtime();
  auto server = start(rt);
  ASSERT_TRUE(server);
  auto got = ask(*server, judge_question(three));
  ASSERT_TRUE(got.has_value()) << got.error();
  // Joined in label order, not sorted.
  EXPECT_EQ(got->matches, (std::vector<std::string>{"id-z", "id-m"}));
  // One question with three labels plus one for each label makes four.
  ASSERT_EQ(requests_seen(), 4u);
  for (int i = 0; i < 3; ++i) {
    // The first request was the joint one, so the label at index 0 belongs to 2.body and the label
    // at index 2 to 4.body.
    EXPECT_EQ(test::read_file(requests_ / (std::to_string(i + 2) + ".body")),
              lc::chat_request_body(judge_question({three[i]})));
  }
  run(server->shut_down());

  // With one label a repeat is simply the failure: no second request.
  fs::remove_all(requests_);
  fs::create_directories(requests_);
  test::write_file(dir_ / "chat.json",
                   json::array({answer({d("甲", true), d("甲", true)})}).dump());
  // A new server is needed for the new script, and the emptied folder lets the count start from
  // zero.
  auto again = start(rt);
  ASSERT_TRUE(again);
  EXPECT_EQ(ask(*again, judge_question({three[0]})), std::unexpected("模型标签判断重复或遗漏"));
  EXPECT_EQ(requests_seen(), 1u);
  run(again->shut_down());
}

// The server started, and the one that lists the devices, are the plans' executables (the
// release archives keep them deeper, e.g. "build/bin/llama-server"), run in their own folders.
TEST_F(LocalRuntimeTest, StartsTheExecutablesThePlansName) {
  // The CUDA plan must exist before the loop, since entry() only looks up pins and does not create
  // them.
  install_cuda();
  struct Case {
    std::string name;
    std::string cpu, cuda;  // the plans' executables
    std::optional<lc::CudaDevice> device;
    std::string ran;  // the folder the server ran in, under the model folder
  };
  const Case cases[] = {
      {"release layout on the CPU", "build/bin/llama-server", "llama-server", std::nullopt,
       "runtime/build/bin"},
      {"deeper CUDA server", "llama-server", "bin/llama-server", lc::CudaDevice{"CUDA0", "RTX"},
       "runtime-cuda/bin"},
      {"flat layout", "llama-server", "llama-server", std::nullopt, "runtime"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Changes the pins in place, so the runtime is made further down, once both names are set.
    entry("runtime.zip").executable = c.cpu;
    entry("runtime-cuda.zip").executable = c.cuda;
    for (const auto& file : {models_ / "runtime" / c.cpu, models_ / "runtime-cuda" / c.cuda}) {
      fs::create_directories(file.parent_path());
      // copy_file throws if the target exists, and the flat layout names the file the constructor
      // has already copied.
      if (!fs::exists(file)) fs::copy_file(QV_FAKE_LLAMA_SERVER_BIN, file);
    }
    test::ScopedEnv record("QV_FAKE_LLAMA_RECORD", (dir_ / "record").c_str());
    test::ScopedEnv devices("QV_FAKE_LLAMA_DEVICES", "CUDA0: RTX (1 MiB)");
    // The record of the previous case would otherwise satisfy the search for the working folder.
    fs::remove(dir_ / "record");
    auto rt = make_runtime();
    auto started = run(rt.start_server(models_, c.device, classifier_->stop_requested));
    ASSERT_TRUE(started.has_value()) << started.error();
    std::string cwd;
    // Reads the record line by line and stops at the "cwd " line, leaving that whole line in the
    // variable.
    for (std::istringstream in(test::read_file(dir_ / "record")); std::getline(in, cwd);) {
      if (cwd.starts_with("cwd ")) break;
    }
    // A process reports its working folder with symbolic links resolved, so the expected path is
    // made canonical before the comparison.
    EXPECT_EQ(cwd, "cwd " + fs::canonical(models_ / c.ran).string());
    run((*started)->shut_down());
    // The devices are listed by the CUDA plan's executable in every case, even when the server
    // itself ran on the CPU.
    auto listing = run(rt.list_devices(models_, classifier_->stop_requested));
    EXPECT_EQ(listing.end, lc::DeviceListing::End::kListed) << listing.error;
    EXPECT_EQ(listing.output, "CUDA0: RTX (1 MiB)");
  }
  // A plan that names a program the folder does not hold: the start says so.
  entry("runtime.zip").executable = "build/bin/missing-server";
  // The folder build/bin is there from the first case, so the start fails for the missing program
  // alone.
  auto rt = make_runtime();
  auto missing = run(rt.start_server(models_, std::nullopt, classifier_->stop_requested));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("本地模型启动失败：")) << missing.error();
}

// The listing is read line by line. In the second case the Vulkan line is passed over and CUDA1
// wins because it comes before CUDA0; its name ends before the bracket with the memory sizes.
// "CUDA:", "CUDA1x:" and "CUDA2:w" do not count as devices, as they lack the number, have a letter
// after it, or have no space after the colon.
TEST_F(LocalRuntimeTest, PreparationPicksTheFirstCudaDeviceOrSaysWhyTheCpuIsUsed) {
  struct Case {
    std::string name;
    bool cuda = true;
    std::string devices;
    std::string exit_code = "0";
    bool hang = false;
    std::string want;
  };
  const Case cases[] = {
      {"no CUDA runtime", false, "CUDA0: A (1 MiB)", "0", false,
       "CPU · 未安装 NVIDIA CUDA 组件，已回退 CPU"},
      {"first matching line wins", true,
       "ggml_cuda_init: found 2 CUDA devices:\r\nAvailable devices:\r\n  Vulkan0: V (1 MiB)\r\n"
       "  CUDA1: NVIDIA GeForce RTX 4090 (24564 MiB, 23000 MiB free)\r\n  CUDA0: Other (1 MiB)\n",
       "0", false, "GPU · NVIDIA GeForce RTX 4090（CUDA）"},
      {"a name without details", true, "CUDA7: Bare name", "0", false, "GPU · Bare name（CUDA）"},
      {"only other forms", true, "CUDA: x (1)\nCUDA1x: y (1)\nVulkan0: z (1)\nCUDA2:w\n", "0",
       false, "CPU · 未检测到可用的 CUDA GPU，已回退 CPU"},
      {"driver fails", true, "CUDA0: A (1 MiB)", "1", false, "CPU · GPU 驱动不可用，已回退 CPU"},
      {"listing hangs", true, "", "0", true, "CPU · GPU 检测超时，已回退 CPU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the CUDA entries of the previous case. install_cuda appends two each time, so without
    // this they would pile up, and a case without CUDA would still have a plan.
    pins_.entries.resize(kBaseEntries);
    // The marker is on disk and survives the resize, so it has to be removed separately.
    fs::remove(models_ / "runtime-cuda/ready.txt");
    if (c.cuda) install_cuda();
    // In the "driver fails" case a valid device line comes with exit code 1: the exit code decides
    // and the output is not used.
    test::ScopedEnv devices("QV_FAKE_LLAMA_DEVICES", c.devices.c_str());
    test::ScopedEnv exit_code("QV_FAKE_LLAMA_DEVICES_EXIT", c.exit_code.c_str());
    test::ScopedEnv hang("QV_FAKE_LLAMA_DEVICES_HANG", c.hang ? "1" : "0");
    // Only the hanging listing meets the limit; the others end with the listing, however slow
    // the machine starts the stand-in.
    auto rt = make_runtime(c.hang ? 300ms : 20s);
    EXPECT_EQ(prepare(rt), c.want);
  }
  // A listing that cannot be started.
  pins_.entries.resize(kBaseEntries);
  install_cuda();
  // The file is removed first because writing over it would keep its permissions, and the copied
  // server is executable. The new empty file is not.
  fs::remove(models_ / "runtime-cuda/llama-server");
  test::write_file(models_ / "runtime-cuda/llama-server", "");  // not executable
  auto rt = make_runtime();
  const std::string failed = prepare(rt);
  // The text between the fixed start and end comes from the system and is left open.
  EXPECT_TRUE(failed.starts_with("CPU · GPU 检测失败：")) << failed;
  EXPECT_TRUE(failed.ends_with("，已回退 CPU")) << failed;
}

TEST_F(LocalRuntimeTest, AFailedGpuDownloadStillClassifiesOnTheCpuAndSaysWhy) {
  // A CUDA plan that is not installed, and an NVIDIA GPU: the download is tried and fails.
  install_cuda();
  // Without the marker the pinned plan counts as not installed, which together with a GPU is what
  // triggers the download.
  fs::remove(models_ / "runtime-cuda/ready.txt");
  const fs::path smi = dir_ / "nvidia-smi";
  test::write_file(smi, "#!/bin/sh\necho 'NVIDIA GeForce RTX 4090'\n");
  // A newly written script has no execute permission, and the probe has to run it.
  fs::permissions(smi, fs::perms::owner_all);
  auto rt = make_runtime(20s, {smi});
  const std::string acceleration = prepare(rt);
  EXPECT_TRUE(acceleration.starts_with("CPU · GPU 组件下载未完成，已回退 CPU：")) << acceleration;
  // Something must follow the fixed text, that is, the reason for the failure.
  EXPECT_GT(acceleration.size(), std::string("CPU · GPU 组件下载未完成，已回退 CPU：").size());
  EXPECT_EQ(events_->messages.front(), "正在补充 NVIDIA GPU 加速组件（约 645 MB）");
  // Without a GPU nothing is fetched.
  events_->messages.clear();
  auto no_gpu = make_runtime();
  EXPECT_EQ(prepare(no_gpu), "CPU · 未安装 NVIDIA CUDA 组件，已回退 CPU");
  EXPECT_EQ(events_->messages.front(), "正在加载本地模型");
}

TEST_F(LocalRuntimeTest, PreparationEndsOnBadModelFilesAndOnAStop) {
  auto rt = make_runtime();
  test::write_file(models_ / "model.gguf", "damaged");
  // With a damaged model and a missing projector at once, the checksum error is the one reported,
  // so the damaged file is not masked by the missing one.
  fs::remove(models_ / "mmproj.gguf");
  EXPECT_EQ(prepare(rt), "error: 下载文件校验失败，请重新安装本地模型");
  // With the model whole again, the missing projector comes through with the system's own error
  // text.
  test::write_file(models_ / "model.gguf", "the model");
  const std::string missing = prepare(rt);
  EXPECT_TRUE(missing.starts_with("error: ")) << missing;
  EXPECT_NE(missing.find("No such file"), std::string::npos) << missing;
  test::write_file(models_ / "mmproj.gguf", "the projector");
  // All files are valid again at this point, so the stop is the only reason left for the run to
  // end.
  classifier_->stop_requested = true;
  EXPECT_EQ(prepare(rt), "error: 已停止分类");
  classifier_->stop_requested = false;
  // A vector model that fails to load: the run goes on without it and says so.
  fs::create_directories(models_ / "vector");
  // All four files are there, so the vector model is tried, but their content cannot be loaded.
  for (const char* f : {"model_int8.onnx", "tokenizer.json", "libonnxruntime.so", "ready.json"}) {
    test::write_file(models_ / "vector" / f, "x");
  }
  EXPECT_EQ(prepare(rt), "CPU · 未安装 NVIDIA CUDA 组件，已回退 CPU");
  // The list also holds the messages of the earlier preparations in this test, so it is searched
  // instead of checked at a fixed place.
  bool reported = false;
  for (const auto& m : events_->messages) {
    reported = reported || m.starts_with("向量模型加载失败，本轮回退内置视觉判断：");
  }
  EXPECT_TRUE(reported);
}

}  // namespace
}  // namespace qv::providers::llama
