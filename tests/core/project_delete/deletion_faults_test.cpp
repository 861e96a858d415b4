// Project deletion under a failing disk: when the manifest that could undo the deletion cannot
// be written, nothing is moved and nothing is deleted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/faulty_file_env.h"
#include "common/test_library.h"
#include "core/project_deletion/deletion_manifest.h"
#include "core/project_deletion/deletion_plan.h"
#include "core/project_deletion/project_deletion.h"

namespace qv::core::project_deletion {
namespace {
namespace fs = std::filesystem;

// Derives the expected message from the fault's errno; ENOSPC, for example, gives "io: No space
// left on device (os error 28)".
std::string io_text(int code) { return "io: " + IoError::from_errno(code).display(); }

TEST(DeletionFaults, ManifestThatCannotBeWrittenLeavesNoFile) {
  const Manifest manifest{"p1", "01HZX3K4M5N6P7Q8R9S0T1V2W3", {"/data/a.png", "/data/b.png"}};
  const std::size_t size = serialize_manifest(manifest).value().size();
  // Half the serialized size lies inside the document whatever the length of the paths, so a limit
  // placed there is reached before the manifest is complete.
  for (const auto& fault : test::write_faults(size / 2)) {
    SCOPED_TRACE(fault.name);
    test::ScratchDir staging;
    test::FaultyFileEnv env;
    fault.apply(env);
    const auto failed = write_deletion_manifest(env, staging.path(), manifest);
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_app_error(failed.error()), io_text(fault.code));
    EXPECT_EQ(test::names_in(staging.path()), std::vector<std::string>{});

    env.heal();
    // A manifest write refuses an existing name, so success with the same operation id also proves
    // that the failed attempt left nothing under the final name.
    ASSERT_TRUE(write_deletion_manifest(env, staging.path(), manifest));
    EXPECT_EQ(test::names_in(staging.path()),
              std::vector<std::string>{manifest.operation + ".json"});
  }
}

TEST(DeletionFaults, DeletionWithoutItsManifestChangesNothing) {
  test::FaultyFileEnv env;
  test::TestLibrary lib{db::LibraryEnv{.files = &env}};
  lib.add_project("p1");
  lib.add_asset("mine");
  lib.add_member("p1", "mine");
  // The connection is locked only inside this lambda, so the lock is released before the deletion
  // starts working with lib.db().
  auto confirmation = [&] {
    auto conn = lib.db().lock();
    return analyze_project_deletion(conn, lib.paths(), nullptr, "p1").value().confirmation;
  };
  auto remove = [&] {
    return transfer_and_delete_project(lib.db(), lib.paths(), nullptr, "p1", confirmation());
  };

  // Ten bytes is less than any manifest needs: the opening {"project":" alone takes 12.
  for (const auto& fault : test::write_faults(10)) {
    SCOPED_TRACE(fault.name);
    fault.apply(env);
    const auto failed = remove();
    // Healed before the assertions, because the library keeps using this env and a failed ASSERT
    // leaves the test at once.
    env.heal();
    ASSERT_FALSE(failed);
    EXPECT_EQ(format_app_error(failed.error()), io_text(fault.code));
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects WHERE id='p1'"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM assets WHERE id='mine'"), 1);
    EXPECT_EQ(test::read_file(lib.store_path("mine")), "image of mine");
    EXPECT_EQ(test::names_in(staging_folder(lib.paths())), std::vector<std::string>{});
  }

  // Runs on the same library, so it also shows that the failed attempts left nothing behind that
  // blocks a later deletion.
  const auto done = remove();
  ASSERT_TRUE(done) << format_app_error(done.error());
  EXPECT_EQ(lib.count("SELECT COUNT(*) FROM projects WHERE id='p1'"), 0);
  EXPECT_FALSE(test::path_present(lib.store_path("mine")));
}

}  // namespace
}  // namespace qv::core::project_deletion
