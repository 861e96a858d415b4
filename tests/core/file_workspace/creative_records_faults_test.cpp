// Side records under a failing disk: a record that cannot be written stays queued with the
// reason, no torn record takes its name, and a later pass writes it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/faulty_file_env.h"
#include "common/test_library.h"
#include "core/file_workspace/creative_records.h"

namespace qv::core::file_workspace {
namespace {
namespace fs = std::filesystem;

TEST(CreativeRecordFaults, RecordThatCannotBeWrittenStaysQueued) {
  test::FaultyFileEnv env;
  test::TestLibrary lib{db::LibraryEnv{.files = &env}};
  test::ScratchDir records;
  lib.add_asset("a1");
  const fs::path beside = lib.paths().images_dir / ".quorvelle";
  auto pass = [&] {
    auto written = export_creative_records(lib.db(), records.path());
    EXPECT_TRUE(written) << format_app_error(written.error());
    return written.value_or(0);
  };
  auto queued_error = [&] {
    auto conn = lib.db().lock();
    return conn
        .query_value<std::string>("SELECT error FROM creative_file_queue WHERE asset_id='a1'")
        .value_or("<not queued>");
  };

  for (const auto& fault : test::write_faults(40)) {
    SCOPED_TRACE(fault.name);
    fault.apply(env);
    EXPECT_EQ(pass(), 0u);
    env.heal();
    EXPECT_EQ(queued_error(), "io: " + IoError::from_errno(fault.code).display());
    EXPECT_EQ(test::names_in(beside), std::vector<std::string>{});
    EXPECT_EQ(test::names_in(records.path()), std::vector<std::string>{});
  }

  EXPECT_EQ(pass(), 1u);
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM creative_file_queue"), 0);
  EXPECT_EQ(test::names_in(beside), std::vector<std::string>{"a1.json"});
  EXPECT_EQ(test::names_in(records.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace qv::core::file_workspace
