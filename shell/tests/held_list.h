// What the shell tests of the long lists' answers hold in place of a
// page: a list kept by its token and merged with each answer.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "shell_fixture.h"

namespace quorvel::testing {

using app_lib::dispatch::Json;

// What a page holds of one long list: the token and the list it stands
// for. `read` asks `command` with the token and merges the answer as the
// pages do (the whole list comes under `key`); it answers the kind of
// answer: "whole", "unchanged" or "delta".
struct Held {
  std::string command = "list_ideas";
  std::string key = "ideas";
  std::string token;
  Json list = Json::array();
  Json last;  // the last answer

  Held() = default;
  Held(std::string list_command, std::string list_key)
      : command(std::move(list_command)), key(std::move(list_key)) {}

  std::string read(ShellApp& app, const std::string& space) {
    last = app.call_ok(command, {{"spaceId", space}, {"since", token}});
    std::string sent = token;
    token = last.at("token").get<std::string>();
    if (last.contains(key)) {
      list = last[key];
      return "whole";
    }
    EXPECT_EQ(last.at("since"), sent);
    if (last.contains("unchanged")) return "unchanged";
    std::map<std::string, Json> by_id;
    for (const Json& row : list) by_id[row.at("id").get<std::string>()] = row;
    for (const Json& id : last.at("gone")) by_id.erase(id.get<std::string>());
    for (const Json& row : last.at("changed")) by_id[row.at("id").get<std::string>()] = row;
    Json merged = Json::array();
    if (last.at("order").is_null()) {
      for (const Json& row : list) merged.push_back(by_id.at(row.at("id").get<std::string>()));
    } else {
      for (const Json& piece : last.at("order")) {
        if (piece.is_string()) {
          merged.push_back(by_id.at(piece.get<std::string>()));
          continue;
        }
        int64_t from = piece.at(0).get<int64_t>();
        for (int64_t at = from; at < from + piece.at(1).get<int64_t>(); ++at) {
          merged.push_back(by_id.at(list.at(at).at("id").get<std::string>()));
        }
      }
    }
    list = std::move(merged);
    return "delta";
  }

  std::vector<std::string> ids(const char* field) const {
    std::vector<std::string> out;
    for (const Json& entry : last.at(field))
      out.push_back(entry.is_string() ? entry.get<std::string>()
                                      : entry.at("id").get<std::string>());
    return out;
  }
};

}  // namespace quorvel::testing
