// The window-state file and the saver that turns bursts of moves into one
// save.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "window_state/debounced_saver.h"
#include "window_state/window_state_file.h"

namespace quorvel::testing {
namespace {

namespace ws = app_lib::window_state;
using namespace std::chrono_literals;

void write(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }

TEST(WindowStateFile, RoundTripKeepsTheNotebookAndNeverTheCapture) {
  TempDir dir;
  auto file = dir.file(".window-state.json");
  ws::States states{{"notebook", {10, 20, 1100, 700, true}}, {"capture", {1, 2, 560, 140, false}}};
  ASSERT_TRUE(ws::save(file, states).ok());
  ws::States loaded = ws::load(file);
  EXPECT_EQ(loaded, (ws::States{{"notebook", {10, 20, 1100, 700, true}}}));
  EXPECT_TRUE(ws::notebook_saved_maximized(file));
}

TEST(WindowStateFile, DamagedOrMistypedContentIsIgnored) {
  struct Case {
    const char* text;
    bool maximized;
    size_t entries;
  };
  const Case cases[] = {
      {"", false, 0},
      {"{not json", false, 0},
      {"[1,2]", false, 0},
      {R"({"notebook":{"x":1,"y":2,"width":900,"height":600,"maximized":"true"}})", false, 0},
      {R"({"notebook":{"x":1,"y":2,"width":900,"height":600,"maximized":1}})", false, 0},
      {R"({"notebook":{"x":1,"y":2,"width":-5,"height":600,"maximized":true}})", true, 0},
      {R"({"notebook":{"x":1,"y":2,"width":900,"height":600,"maximized":false}})", false, 1},
  };
  TempDir dir;
  auto file = dir.file(".window-state.json");
  for (const Case& c : cases) {
    write(file, c.text);
    EXPECT_EQ(ws::notebook_saved_maximized(file), c.maximized) << c.text;
    EXPECT_EQ(ws::load(file).size(), c.entries) << c.text;
  }
  EXPECT_FALSE(ws::notebook_saved_maximized(dir.file("missing.json")));
}

// Sends `count` notices `spacing` apart and answers the longest gap they
// really had: a loaded machine stretches the sleeps, and a gap as long as
// the quiet period rightly ends a burst.
std::chrono::steady_clock::duration notify_burst(ws::DebouncedSaver& saver, int count,
                                                 std::chrono::milliseconds spacing) {
  auto last = std::chrono::steady_clock::now();
  saver.notify();
  std::chrono::steady_clock::duration longest{};
  for (int i = 1; i < count; ++i) {
    std::this_thread::sleep_for(spacing);
    const auto now = std::chrono::steady_clock::now();
    saver.notify();
    longest = std::max(longest, now - last);
    last = now;
  }
  return longest;
}

bool saves_reach(const std::atomic<int>& saves, int count) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (saves.load() < count && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  return saves.load() == count;
}

// A burst whose notices come closer than the quiet period is saved once,
// after it; a later notice is a burst of its own. Where the machine
// stretched a burst's gaps to the period, the burst is sent again.
TEST(DebouncedSaver, EachBurstBecomesOneSaveAfterTheQuietPeriod) {
  struct Case {
    const char* name;
    std::chrono::milliseconds quiet;
    int notices;
    std::chrono::milliseconds spacing;
  };
  const Case cases[] = {
      {"three quick moves", 80ms, 3, 20ms},
      {"a drag of 400 ms, a notice every 30 ms", 100ms, 13, 30ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool burst_held = false;
    for (int attempt = 0; attempt < 5 && !burst_held; ++attempt) {
      std::atomic<int> saves{0};
      ws::DebouncedSaver saver(c.quiet, [&] { ++saves; });
      const auto longest = notify_burst(saver, c.notices, c.spacing);
      if (longest + 10ms >= c.quiet) continue;
      burst_held = true;
      EXPECT_EQ(saves.load(), 0);
      ASSERT_TRUE(saves_reach(saves, 1)) << saves.load();
      saver.notify();
      ASSERT_TRUE(saves_reach(saves, 2)) << saves.load();
      // Nothing more comes without a notice.
      std::this_thread::sleep_for(2 * c.quiet);
      EXPECT_EQ(saves.load(), 2);
    }
    EXPECT_TRUE(burst_held) << "every burst was stretched to the quiet period";
  }
}

}  // namespace
}  // namespace quorvel::testing
