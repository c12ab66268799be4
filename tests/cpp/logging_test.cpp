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
  void write(const vx_dodo_sdk::log::Record& r) override { seen.emplace_back(r.message); }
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
}
}  // namespace
