/*
 * Checks how resolve_agent_local_engine turns a provider id and an optional model version into an
 * engine or an error text. The table test passes in RecordingEngines, which notes the factory call
 * it received and returns a fake engine, so one string shows both the request and the result. The
 * remaining tests give the same resolver the sets from generation_engines() and
 * unavailable_generation_engines(), and compare ids, capabilities and refusals.
 */
#include "generation/local_engine.h"

#include <gtest/gtest.h>

#include "common/scoped_env.h"
#include "fakes/generation_provider/fake_provider.h"
#include "generation/generation_engines.h"
#include "net/cloud_access.h"
#include "providers/dreamina/dreamina_cli.h"

namespace qv::generation {
namespace {

namespace fs = std::filesystem;

// Records what the factory asked of the Dreamina and cloud engines.
class RecordingEngines : public generation::GenerationEngines {
 public:
  // The id is fixed at "jimeng", while cloud_engine echoes the id it was given, so a wrong cloud
  // id shows up in the result as well as in `asked`.
  Result<std::unique_ptr<core::generation::GenerationProvider>> dreamina_engine(
      fs::path program, std::string model_version) override {
    asked = "dreamina " + program.string() + " " + model_version;
    return engine("jimeng");
  }
  Result<std::unique_ptr<core::generation::GenerationProvider>> cloud_engine(
      std::string provider_id, std::string model, std::shared_ptr<net::CloudAccess>) override {
    asked = "cloud " + provider_id + " " + model;
    return engine(provider_id);
  }
  // Stays empty until a factory method runs. The table test reads emptiness as proof that neither
  // engine was requested.
  std::string asked;

 private:
  std::unique_ptr<core::generation::GenerationProvider> engine(std::string id) {
    test::FakeProviderScript s;
    s.id = std::move(id);
    return std::make_unique<test::FakeGenerationProvider>(
        s, std::make_shared<test::FakeProviderProbe>());
  }
};

TEST(LocalEngine, EachProviderIdGetsItsEngine) {
  // Has to stay in scope for the whole loop, because the jimeng rows expect this path as the
  // program handed to dreamina_engine.
  test::ScopedEnv cli{providers::dreamina::kDreaminaBinaryEnv, "/opt/dreamina/bin/dreamina"};
  struct Case {
    std::optional<std::string> provider;
    std::optional<std::string> model_version;
    std::string outcome;  // engine id and what was asked, or the error text
  };
  // Versions are trimmed and a blank one counts as absent: " 4.1 " becomes 4.1, "   " becomes
  // 5.0Pro. Cloud ids choose the model by suffix: none gives image_hd, -fast gives image_fast,
  // -standard and --lite give image_lite, and video_seedance25_pro passes through as the model
  // itself.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, "codex-cli"},
      {"codex", std::nullopt, "codex-cli"},
      {"default", "9.9", "codex-cli"},
      {"jimeng", std::nullopt, "jimeng|dreamina /opt/dreamina/bin/dreamina 5.0Pro"},
      {"jimeng", "   ", "jimeng|dreamina /opt/dreamina/bin/dreamina 5.0Pro"},
      {"jimeng", " 4.1 ", "jimeng|dreamina /opt/dreamina/bin/dreamina 4.1"},
      {"quorvelle-cloud", std::nullopt, "quorvelle-cloud|cloud quorvelle-cloud image_hd"},
      {"quorvelle-cloud-fast", std::nullopt,
       "quorvelle-cloud-fast|cloud quorvelle-cloud-fast image_fast"},
      {"quorvelle-cloud-standard", std::nullopt,
       "quorvelle-cloud-standard|cloud quorvelle-cloud-standard image_lite"},
      {"quorvelle-cloud--lite", std::nullopt,
       "quorvelle-cloud--lite|cloud quorvelle-cloud--lite image_lite"},
      {"quorvelle-cloud-video_seedance25_pro", std::nullopt,
       "quorvelle-cloud-video_seedance25_pro|cloud quorvelle-cloud-video_seedance25_pro "
       "video_seedance25_pro"},
      // The id the Codex engine records is not a provider one may ask for.
      {"codex-cli", std::nullopt, "codex: 未知 provider: codex-cli"},
      {"dreamina", std::nullopt, "codex: 未知 provider: dreamina"},
      {"Codex", std::nullopt, "codex: 未知 provider: Codex"},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each row, so a request noted earlier cannot appear in a Codex row.
    auto engines = std::make_shared<RecordingEngines>();
    LocalEngineSources sources{engines, {}};
    auto made = resolve_agent_local_engine(c.provider, net::unavailable_cloud_access(),
                                           c.model_version, sources);
    std::string got;
    if (!made) {
      got = format_app_error(made.error());
    } else {
      got = std::string((*made)->id());
      if (!engines->asked.empty()) got += "|" + engines->asked;
    }
    EXPECT_EQ(got, c.outcome) << c.provider.value_or("(absent)");
  }
}

TEST(LocalEngine, TheBuildsCloudEngineKeepsTheRequestedId) {
  LocalEngineSources sources{generation::generation_engines(), {}};
  // Resolving succeeds with the unavailable cloud access, so building the engine needs an access
  // object but not a working one.
  for (std::string id : {"quorvelle-cloud", "quorvelle-cloud-fast"}) {
    auto made =
        resolve_agent_local_engine(id, net::unavailable_cloud_access(), std::nullopt, sources);
    ASSERT_TRUE(made) << format_app_error(made.error());
    EXPECT_EQ((*made)->id(), id);
    const auto caps = (*made)->capabilities();
    EXPECT_EQ(std::tuple(caps.continues_sessions, caps.answers_text, caps.generates_images),
              std::tuple(false, true, true));
  }
}

TEST(LocalEngine, WithoutEnginesDreaminaAndCloudAreRefused) {
  LocalEngineSources sources{generation::unavailable_generation_engines(), {}};
  struct Case {
    std::string provider;
    std::shared_ptr<net::CloudAccess> cloud;
    std::string error;
  };
  // The jimeng row has no cloud access and still gets the engine's own refusal. In the last row
  // both access and engine are lacking, and the account error wins, so the null access is noticed
  // first.
  const std::vector<Case> cases = {
      {"jimeng", nullptr, "即梦: 即梦生成引擎尚未接入"},
      {"quorvelle-cloud", net::unavailable_cloud_access(), "cloud: 云端生成引擎尚未接入"},
      {"quorvelle-cloud-fast", nullptr, "cloud: 账号服务尚未初始化"},
  };
  for (const auto& c : cases) {
    auto made = resolve_agent_local_engine(c.provider, c.cloud, std::nullopt, sources);
    ASSERT_FALSE(made) << c.provider;
    EXPECT_EQ(format_app_error(made.error()), c.error);
  }
}

}  // namespace
}  // namespace qv::generation
