// The window-state file and the saver that turns bursts of moves into one
// save.
#include <atomic>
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

TEST(DebouncedSaver, BurstBecomesOneSaveAfterTheQuietPeriod) {
  std::atomic<int> saves{0};
  ws::DebouncedSaver saver(80ms, [&] { ++saves; });
  for (int i = 0; i < 3; ++i) {
    saver.notify();
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(saves.load(), 0);
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(saves.load(), 1);
}

TEST(DebouncedSaver, NoticesWithinThePeriodKeepPostponingTheSave) {
  std::atomic<int> saves{0};
  ws::DebouncedSaver saver(100ms, [&] { ++saves; });
  // A "drag" of 400 ms with a notice every 30 ms: nothing saved meanwhile.
  for (int i = 0; i < 13; ++i) {
    saver.notify();
    std::this_thread::sleep_for(30ms);
  }
  EXPECT_EQ(saves.load(), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(saves.load(), 1);
  saver.notify();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(saves.load(), 2);
}

}  // namespace
}  // namespace quorvel::testing
