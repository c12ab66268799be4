#include "utils/logging.hpp"

#include <gtest/gtest.h>

namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::tests::logging";

TEST(Logging, CaptureSeesEveryLevelWithTarget) {
  vx_dodo_sdk::log::CaptureScope capture;
  VX_INFO("hello {}", 42);
  VX_TRACE("fine detail");
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].message, "hello 42");
  EXPECT_EQ(entries[0].target, kLogTarget);
  EXPECT_EQ(entries[1].level, vx_dodo_sdk::log::Level::Trace);
}

struct CollectingSink : vx_dodo_sdk::log::Sink {
  std::vector<std::string> seen;
  std::string refused_target;  // the sink says no to this target below Error
  void write(const vx_dodo_sdk::log::Record& r) override { seen.emplace_back(r.message); }
  bool accepts(vx_dodo_sdk::log::Level level, std::string_view target) override {
    return target != refused_target || level == vx_dodo_sdk::log::Level::Error;
  }
};

TEST(Logging, OneSinkPerProcessAndCeilingDropsVerboseRecords) {
  static CollectingSink first, second;
  ASSERT_TRUE(vx_dodo_sdk::log::install_sink(&first));
  EXPECT_FALSE(vx_dodo_sdk::log::install_sink(&second));
  vx_dodo_sdk::log::set_max_level(vx_dodo_sdk::log::Level::Debug);
  VX_DEBUG("kept");
  VX_TRACE("dropped");
  EXPECT_EQ(first.seen, std::vector<std::string>{"kept"});
  EXPECT_TRUE(second.seen.empty());

  // A record the sink will not take for its target is not built: its arguments are not even
  // evaluated (a hex dump of a whole frame must cost nothing when no logger wants it).
  first.refused_target = kLogTarget;
  first.seen.clear();
  int evaluated = 0;
  auto costly = [&] { return ++evaluated; };
  VX_WARN("refused {}", costly());
  VX_ERROR("taken {}", costly());
  EXPECT_EQ(evaluated, 1);
  EXPECT_EQ(first.seen, std::vector<std::string>{"taken 1"});
  {
    vx_dodo_sdk::log::CaptureScope capture;  // a capture takes everything
    VX_WARN("captured {}", costly());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"captured 2"});
  }
  first.refused_target.clear();
}
}  // namespace
