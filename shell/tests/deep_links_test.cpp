// Links of the "quorvel" scheme and second launches reaching a running
// application: what waits for the notebook page and what comes forward.
#include <gtest/gtest.h>

#include "links/deep_links.h"
#include "shell_fixture.h"

namespace quorvel::testing {
namespace {

namespace links = app_lib::links;

// Hands launch arguments and deliveries of opened URLs to the link functions, then checks three
// traces: the windows shown, the deep-link-open events and the single link held for
// consume_deep_link. The event carries only null; the link's text is fetched through the command,
// which also empties the slot, so a second call answers null.
class DeepLinks : public ::testing::Test {
 protected:
  void SetUp() override { app.start(app.test_mode_paths()); }
  std::vector<SentEvent> opened() const { return app.shell.events_named("deep-link-open"); }
  ShellApp app;
};

TEST_F(DeepLinks, SecondLaunchShowsCaptureUnlessItCarriesALink) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"/usr/bin/quorvel"}, {"capture"}},
      {{}, {"capture"}},
      {{"/usr/bin/quorvel", "--verbose", "quorvel://open?space=main&item=i1"}, {}},
      // The scheme is matched in its exact letter case.
      {{"/usr/bin/quorvel", "QUORVEL://open?space=main&item=i1"}, {"capture"}},
  };
  for (const Case& c : cases) {
    // Each case needs its own application, because shown windows would add up from one case to the
    // next.
    ShellApp fresh;
    fresh.start(fresh.test_mode_paths());
    links::on_second_launch(fresh.app, c.args);
    EXPECT_EQ(fresh.shell.shown(), c.shown) << ::testing::PrintToString(c.args);
    // Holds for the launch that carries a link too: on_second_launch neither shows a window for it
    // nor keeps it.
    EXPECT_EQ(fresh.call("consume_deep_link"), "null");
  }
}

TEST_F(DeepLinks, FirstLinkOfTheSchemeWaitsForThePage) {
  // The file URL is passed over, the first link of the scheme is kept and the later one is
  // dropped.
  links::on_opened_urls(app.app, R"(["file:///tmp/a.txt","quorvel://open?space=main&item=i1","quorvel://b"])");
  EXPECT_EQ(app.shell.shown(), (std::vector<std::string>{"notebook"}));
  EXPECT_EQ(opened(), (std::vector<SentEvent>{{"*", "deep-link-open", "null"}}));
  EXPECT_EQ(app.call("consume_deep_link"), R"("quorvel://open?space=main&item=i1")");
  EXPECT_EQ(app.call("consume_deep_link"), "null");
}

TEST_F(DeepLinks, ANewerLinkReplacesOneNotYetTaken) {
  links::on_opened_urls(app.app, R"(["quorvel://open?space=main&item=first"])");
  links::on_opened_urls(app.app, R"(["quorvel://open?space=main&item=second"])");
  // Every delivery is announced, although only the newest link can still be fetched.
  EXPECT_EQ(opened().size(), 2u);
  EXPECT_EQ(app.call("consume_deep_link"), R"("quorvel://open?space=main&item=second")");
  EXPECT_EQ(app.call("consume_deep_link"), "null");
}

TEST_F(DeepLinks, UnreadableDeliveriesChangeNothing) {
  // A link is left waiting first, so a bad delivery that cleared or replaced it would be noticed.
  // The array with a number in it is refused whole, even though its first element is a link.
  links::on_opened_urls(app.app, R"(["quorvel://open?space=main&item=kept"])");
  for (const char* delivery : {"", "not json", R"("quorvel://x")", R"(["quorvel://x", 3])",
                               R"({"url":"quorvel://x"})", R"(["https://example.org"])", "[]"}) {
    links::on_opened_urls(app.app, delivery);
  }
  EXPECT_EQ(opened().size(), 1u);
  EXPECT_EQ(app.shell.shown().size(), 1u);
  EXPECT_EQ(app.call("consume_deep_link"), R"("quorvel://open?space=main&item=kept")");
}

TEST(DeepLinksAtStart, TheFirstLinkArgumentIsAnnouncedOnce) {
  ShellApp app;
  // The upper-case argument is passed over, so the link for item a is the first match and the one
  // for item b is ignored.
  app.start(app.test_mode_paths(), {"/usr/bin/quorvel", "QUORVEL://no", "quorvel://open?space=main&item=a",
                                    "quorvel://open?space=main&item=b"});
  links::announce_start_link(app.app);
  EXPECT_EQ(app.shell.events_named("deep-link-open").size(), 1u);
  EXPECT_EQ(app.shell.shown(), (std::vector<std::string>{"notebook"}));
  EXPECT_EQ(app.call("consume_deep_link"), R"("quorvel://open?space=main&item=a")");

  ShellApp plain;
  plain.start(plain.test_mode_paths());
  links::announce_start_link(plain.app);
  // The spaces' own start-up events (their sync status) may reach the
  // pages meanwhile; no link is announced.
  EXPECT_EQ(plain.shell.events_named("deep-link-open"), std::vector<SentEvent>{});
  EXPECT_TRUE(plain.shell.shown().empty());
}

}  // namespace
}  // namespace quorvel::testing
