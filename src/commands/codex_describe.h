// What the Codex describe commands are built with.
#pragma once

#include <memory>

#include "commands/family_rows.h"
#include "db/database.h"
#include "lib/autoname_hook.h"
#include "net/cloud_access.h"
#include "understanding/describe_jobs.h"
#include "understanding/understand.h"

namespace qv::commands {

// The running describes live with the understanding peer; setup makes them under this name.
using DescribeJobs = understanding::DescribeJobs;

// What the describe commands take.
struct DescribeCommands {
  std::shared_ptr<db::Database> db;
  understanding::UnderstandSettings understand;
  std::shared_ptr<net::CloudAccess> cloud;
  std::shared_ptr<lib::AutoNaming> naming;
  std::shared_ptr<understanding::DescribeJobs> jobs;

  static DescribeCommands from(const CommandDeps& d);
};

}  // namespace qv::commands
