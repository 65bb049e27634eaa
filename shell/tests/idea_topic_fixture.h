// The fixture space of the idea and topic command tests: the main space of
// a test-mode application, seeded with ideas, tasks, topics, links and
// revisions whose ids and times are fixed, so that the lists can be compared
// with whole JSON texts. Also the probes these tests share: the whole
// database of the main space (rows and ops) and its restart mark.
//
// Used on the test's thread only, while no command runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell_fixture.h"
#include "support/test_space.h"
#include "sync/supervisor/active_runtime.h"

namespace quorvel::testing {

// Items (content, stage, creation time; all born on "DEVICE-A" unless said):
//   IN1 "买牛奶"                 inbox  09-01 08:00
//   IN2 "第二个想法:1000 件"      inbox  09-02 08:00, no born device
//   IN3 "third idea, 100% sure"  inbox  09-03 08:00
//   FI1 "整理书架"               filed  09-01 09:00  topics TWORK THOME TLOOSE
//   FI3 "第三篇"                 filed  09-02 10:00  topic TWORK
//   FI2 "改过的文"               filed  09-04 08:00  topic THOME; earlier
//                                texts "原文一" then "原文二"
//   TR1 "废弃的想法"             filed, trashed 09-05  topics TWORK TLATE
//   TR2 "删掉"                   inbox, trashed 09-06
//   TK1 "写报告"                 todo (born in the inbox)  topic TBOARD
//   TK2 "旧任务"                 doing, trashed (born on the board)
//   TK3 "待确认的事"             confirming (born on the board)
//   SE1 "已封存"                 done, trashed and sealed (born in the inbox)
// Topics in topic order: TWORK "工作" (#AA3300, kind "领域"), THOME "家",
// TBOARD "看板" (#00ff00), then without position TLOOSE "散", TLATE "后来".
void seed_notebook(ShellApp& app);

// Starts `app` in normal mode on two empty spaces, "main" and another;
// answers the other's id.
std::string start_with_two_spaces(ShellApp& app);


// One command call and its expected answer: the JSON text, or "error: " and
// the sentence.
struct Call {
  std::string command;
  app_lib::dispatch::Json args;
  std::string answer;
};

// The arguments with "spaceId" set to "main".
app_lib::dispatch::Json in_main(app_lib::dispatch::Json args = app_lib::dispatch::Json::object());

// Makes the calls in order and expects each answer; a call answered with an
// error must also leave the main space's rows and op log as they were.
void expect_calls(ShellApp& app, const std::vector<Call>& calls);

}  // namespace quorvel::testing
