// Creating a space database, or rebuilding the main one: the file is built
// completely under a staging name (".creating-<id>.sqlite3", created
// exclusively, owner-only, rollback journal "delete") and published by a hard
// link, which never replaces an existing file. A half-built database never
// sits under a space's name: a crash leaves no space or a complete one, plus
// at most a staging name that the start-up sweep removes.
//
// No locks are taken; the writer lock keeps other programs out of the
// directory, and two creations cannot publish one name. Blocking file and
// database work: run it off the UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clock/clock.h"
#include "db/sqlite.h"

namespace quorvel::spaces {

// What a new database holds beyond the migrated schema and its device id:
// runs on the open staging connection and its clock.
using StagingInit = std::function<Status(db::Connection&, clock::Clock&)>;

// Builds "<data_dir>/.creating-<space_id>.sqlite3", runs the migrations, the
// clock's load and `init`, closes it and links it to "<data_dir>/<final_name>".
// Returns the final path. Once the staging file exists every failure removes
// it before returning.
Result<std::filesystem::path> stage_and_publish(const std::filesystem::path& data_dir,
                                                std::string_view space_id,
                                                std::string_view final_name,
                                                const StagingInit& init);

struct CreatedSpace {
  std::string id;
  std::filesystem::path path;
};

// A new space under a new ULID, named (trimmed; blank refused with
// "空间名不能为空") by its first op. Integrating it is the caller's.
Result<CreatedSpace> create_space(const std::filesystem::path& data_dir, std::string_view name);

// A fresh "notebook.sqlite3": schema, device id, no name, no op.
Result<std::filesystem::path> create_main_db(const std::filesystem::path& data_dir);

}  // namespace quorvel::spaces
