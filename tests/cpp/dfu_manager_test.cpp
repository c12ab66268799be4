// The firmware-update state machine, its digests, the busy count and the image loader.
#include "dfu/dfu_flag.hpp"
#include "dfu/dfu_manager.hpp"
#include "dfu/model.hpp"
#include "proto/eeg_cap/eeg_cap_message.hpp"
#include "utils/logging.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

namespace {
using namespace vx_dodo_sdk;
using dfu::DfuManager;
using dfu::DfuState;
namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
using log::Level;

// Log target carried by the manager's records; the captured messages are filtered by it.
constexpr std::string_view kTarget = "vx_dodo_sdk::dfu::dfu_manager";

// Byte i is (i × 7 + 3) mod 256, a pattern that is not constant, so a chunk taken from the wrong
// offset shows up; for example, byte 40 is 283 mod 256 = 27.
std::vector<std::uint8_t> image(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return v;
}

// The OtaConfig of every frame a manager sends, decoded back from the wire.
struct Wire {
  std::vector<pb::OtaConfig> sent;
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> destinations;
  // Each frame is checked against the 13-byte minimum, then decoded from its source and
  // destination bytes 8 and 9 and from the payload between the 11-byte header and the 2-byte tail.
  // The destination is recorded for every frame, but the config and id only for app2mcu or app2ble
  // messages.
  dfu::DfuSendFn fn() {
    return [this](std::vector<std::uint8_t> frame) {
      // A failed ASSERT here returns only from the lambda, so a short frame fails the test while
      // the manager carries on.
      ASSERT_GE(frame.size(), 13u);
      const std::uint8_t src = frame[8], dst = frame[9];
      auto msg = proto::eeg_cap::parse_message(src, dst, std::span(frame).subspan(11, frame.size() - 13));
      ASSERT_TRUE(msg.has_value());
      destinations.push_back(dst);
      if (auto* m = msg->app2mcu()) {
        sent.push_back(*m->ota_cfg);
        ids.push_back(m->msg_id);
      } else if (auto* b = msg->app2ble()) {
        sent.push_back(*b->ota_cfg);
        ids.push_back(b->msg_id);
      }
    };
  }
};

struct Hooks {
  std::vector<std::string> events;  // "state:X" and "progress:uploaded/total"
  std::vector<float> pcts;
  // Registers process-wide state and progress callbacks that write into this object; the
  // destructor clears them so a later test never calls into a destroyed Hooks.
  Hooks() {
    dfu::set_dfu_state_callback([this](DfuState s) { events.push_back("state:" + std::string(dfu::dfu_state_string(s))); });
    dfu::set_dfu_progress_callback([this](const dfu::DfuProgress& p) {
      events.push_back("progress:" + std::to_string(p.uploaded) + "/" + std::to_string(p.total));
      pcts.push_back(p.pct);
    });
  }
  ~Hooks() {
    dfu::set_dfu_state_callback(nullptr);
    dfu::set_dfu_progress_callback(nullptr);
  }
};

pb::OtaConfigResp resp(pb::OtaState state, std::uint32_t offset = 0) { return {state, offset}; }

TEST(DfuManager, MainControllerAnswersEachRequestWithOneChunk) {
  Hooks hooks;
  Wire wire;
  // true selects the mode that sends to destination 0 with 512-byte chunks; the false mode, in the
  // next test, sends to destination 1 with 180-byte chunks.
  DfuManager m(true);
  m.set_send_fn(wire.fn());
  const auto img = image(1025);
  m.set_file_data(img);
  ASSERT_TRUE(m.start_transfer());
  // Each response asks for the chunk at its offset, so three requests yield three chunk frames
  // after the start frame.
  for (std::uint32_t off : {0u, 512u, 1024u}) ASSERT_TRUE(m.handle_ota_response(resp(pb::OtaState::DOWNLOADING, off)));

  ASSERT_EQ(wire.sent.size(), 4u);
  EXPECT_TRUE(std::all_of(wire.destinations.begin(), wire.destinations.end(), [](auto d) { return d == 0; }));
  const auto& start = wire.sent[0];
  EXPECT_EQ(start.cmd, pb::OtaCmd::OTA_START);
  EXPECT_EQ(start.file_size, 1025u);
  ASSERT_TRUE(start.ota_data);
  // In this mode the start frame already carries the first 40 bytes of the image at offset 0 and
  // carries no digests.
  EXPECT_EQ(start.ota_data->data, std::vector<std::uint8_t>(img.begin(), img.begin() + 40));
  EXPECT_EQ(start.ota_data->offset, 0u);
  EXPECT_TRUE(start.file_md5.empty() && start.file_sha256.empty());
  // The 1025 bytes split into 512 + 512 + 1, and only the last chunk is marked finished.
  const std::size_t lens[] = {512, 512, 1};
  const std::uint32_t offs[] = {0, 512, 1024};
  for (int i = 0; i < 3; ++i) {
    const auto& c = wire.sent[i + 1];
    EXPECT_EQ(c.cmd, pb::OtaCmd::NONE);
    ASSERT_TRUE(c.ota_data);
    EXPECT_EQ(c.ota_data->offset, offs[i]);
    EXPECT_EQ(c.ota_data->data, std::vector<std::uint8_t>(img.begin() + offs[i], img.begin() + offs[i] + lens[i]));
    EXPECT_EQ(c.ota_data->finished, i == 2);
  }
  for (std::size_t i = 1; i < wire.ids.size(); ++i) EXPECT_EQ(wire.ids[i], wire.ids[i - 1] + 1) << "one id per message";
  // Progress reports the offset asked for; the first report precedes Starting; Transferring once.
  EXPECT_EQ(hooks.events, (std::vector<std::string>{"progress:0/1025", "state:Starting", "state:Transferring",
                                                     "progress:0/1025", "progress:512/1025", "progress:1024/1025"}));
  // pcts[2] belongs to the report for offset 512: 512 / 1025 × 100 = 49.9512…, compared bit for
  // bit as a float and again after widening to double.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(hooks.pcts[2]), std::bit_cast<std::uint32_t>(49.951218f));
  EXPECT_EQ(static_cast<double>(hooks.pcts[2]), 49.95121765136719);
  EXPECT_EQ(m.get_state(), DfuState::Transferring);
}

TEST(DfuManager, RadioModuleSendsDigestsAndSmallerChunks) {
  Wire wire;
  DfuManager m(false);
  m.set_send_fn(wire.fn());
  const auto img = image(1025);
  m.set_file_data(img);
  ASSERT_TRUE(m.start_transfer());
  // Offsets 0, 180, …, 900 are the six multiples of 180 below 1025, so six chunks follow the start
  // frame and the last holds 1025 − 900 = 125 bytes.
  for (std::uint32_t off = 0; off < 1025; off += 180) ASSERT_TRUE(m.handle_ota_response(resp(pb::OtaState::DOWNLOADING, off)));
  ASSERT_EQ(wire.sent.size(), 1u + 6u);
  EXPECT_TRUE(std::all_of(wire.destinations.begin(), wire.destinations.end(), [](auto d) { return d == 1; }));
  const auto& start = wire.sent[0];
  EXPECT_EQ(start.cmd, pb::OtaCmd::OTA_START);
  EXPECT_EQ(start.file_size, 1025u);
  // In this mode the start frame carries no data, only the file size and the MD5 and SHA-256
  // digests as 32 and 64 hex characters.
  EXPECT_FALSE(start.ota_data);
  EXPECT_EQ(start.file_md5, dfu::md5_hex(img));
  EXPECT_EQ(start.file_md5.size(), 32u);
  EXPECT_EQ(start.file_sha256.size(), 64u);
  EXPECT_EQ(start.file_sha256, dfu::sha256_hex(img));
  const auto& last = wire.sent.back();
  EXPECT_EQ(last.ota_data->offset, 900u);
  EXPECT_EQ(last.ota_data->data.size(), 125u);
  EXPECT_TRUE(last.ota_data->finished);
  for (std::size_t i = 1; i + 1 < wire.sent.size(); ++i) {
    EXPECT_EQ(wire.sent[i].ota_data->data.size(), 180u);
    EXPECT_FALSE(wire.sent[i].ota_data->finished);
  }
}

TEST(DfuManager, DigestsAreLowercaseHex) {
  const std::string abc = "abc";
  std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size());
  // Expected digests of the empty input and of "abc", written as lowercase hex.
  EXPECT_EQ(dfu::md5_hex({}), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(dfu::md5_hex(s), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(dfu::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(dfu::sha256_hex(s), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Each row: the responses after Starting, and what the manager then shows.
struct Row {
  const char* name;
  std::vector<pb::OtaConfigResp> responses;
  DfuState state;
  std::vector<pb::OtaCmd> commands;  // after OTA_START
  std::vector<std::string> logs;     // Info/Warn records expected among the manager's
};

TEST(DfuManager, ResponseTable) {
  using S = pb::OtaState;
  using C = pb::OtaCmd;
  // Each row uses a 2000-byte image. A download request at offset 2000, the image size, sends the
  // reboot command at once, while an abort, a NONE or an out-of-range state changes no state and
  // sends nothing more. The listed logs must only appear somewhere among the Info and Warn
  // records, in any order.
  const Row rows[] = {
      {"usual end", {resp(S::DOWNLOADING, 0), resp(S::DOWNLOAD_FINISHED), resp(S::REBOOTING), resp(S::REBOOTED)},
       DfuState::Success, {C::NONE, C::OTA_REBOOT}, {"发送 Reboot 命令", "设备正在重启...", "设备重启完成"}},
      {"offset = size", {resp(S::DOWNLOADING, 2000)}, DfuState::Rebooting, {C::OTA_REBOOT},
       {"所有数据上传完成，发送 Reboot 命令"}},
      {"abort", {resp(S::DOWNLOADING, 0), resp(S::ABORT)}, DfuState::Transferring, {C::NONE}, {"OTA状态: 5"}},
      {"none and unknown", {resp(S::NONE), resp(static_cast<S>(9))}, DfuState::Starting, {}, {"OTA状态: 0", "OTA状态: 9"}},
      {"downloading after rebooting", {resp(S::REBOOTING), resp(S::DOWNLOADING, 1024)}, DfuState::Transferring,
       {C::NONE}, {"设备正在重启..."}},
      {"rebooted straight away", {resp(S::REBOOTED)}, DfuState::Success, {}, {"设备重启完成"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row keeps one row's records from satisfying another row's
    // expectations.
    log::CaptureScope cap;
    Wire wire;
    DfuManager m(true);
    m.set_send_fn(wire.fn());
    m.set_file_data(image(2000));
    ASSERT_TRUE(m.start_transfer());
    for (const auto& r : row.responses) ASSERT_TRUE(m.handle_ota_response(r));
    EXPECT_EQ(m.get_state(), row.state);
    std::vector<pb::OtaCmd> cmds;
    // Index 0 is the OTA_START frame, left out so each row lists only what its responses caused.
    for (std::size_t i = 1; i < wire.sent.size(); ++i) cmds.push_back(wire.sent[i].cmd);
    EXPECT_EQ(cmds, row.commands);
    auto info = cap.messages(kTarget, Level::Info);
    auto warn = cap.messages(kTarget, Level::Warn);
    info.insert(info.end(), warn.begin(), warn.end());
    for (const auto& text : row.logs) EXPECT_NE(std::find(info.begin(), info.end(), text), info.end()) << text;
  }
}

TEST(DfuManager, OffsetAtTheEndReportsAHundredPercentAndStateChangesAreLoggedOnce) {
  Hooks hooks;
  log::CaptureScope cap;
  DfuManager m(true);
  m.set_file_data(image(2000));
  // Without start_transfer, this response alone moves the manager from Idle through Starting to
  // Rebooting, and an offset equal to the size reports exactly 100 percent.
  ASSERT_TRUE(m.handle_ota_response(resp(pb::OtaState::DOWNLOADING, 2000)));
  EXPECT_EQ(hooks.pcts.back(), 100.0f);
  ASSERT_TRUE(m.handle_ota_response(resp(pb::OtaState::REBOOTING)));  // already Rebooting: silent
  const auto debug = cap.messages(kTarget, Level::Debug);
  // Each transition is logged once at Debug level; the repeated REBOOTING above adds neither a log
  // record nor a state event.
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "DFU 状态从 Starting 变更为 Rebooting"), 1);
  EXPECT_EQ(std::count(debug.begin(), debug.end(), "DFU 状态从 Idle 变更为 Starting"), 1);
  EXPECT_EQ(std::count_if(hooks.events.begin(), hooks.events.end(), [](auto& e) { return e == "state:Rebooting"; }), 1);
}

TEST(DfuManager, WithoutAnImageTheTransferFails) {
  Hooks hooks;
  log::CaptureScope cap;
  {
    DfuManager m(true);
    // Starting with no image fails at once and moves the manager to Error.
    auto r = m.start_transfer();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file_data 为空");
    EXPECT_EQ(m.get_state(), DfuState::Error);
    EXPECT_TRUE(cap.contains("file_data 为空，无法开始 DFU"));
  }
  {
    DfuManager m(false);
    // This manager records the requested offset 7 before finding it has no image to send from.
    auto r = m.handle_ota_response(resp(pb::OtaState::DOWNLOADING, 7));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "file_data 为空");
    EXPECT_EQ(m.uploaded(), 7u);
    EXPECT_EQ(m.get_state(), DfuState::Error);
    EXPECT_TRUE(cap.contains("file_data 为空，无法继续传输"));
  }
  // Each failure produces exactly one state event.
  EXPECT_EQ(hooks.events, (std::vector<std::string>{"state:Error", "state:Error"})) << "no progress without an image";
}

TEST(DfuManager, BusyCountFollowsMainControllerManagersOnly) {
  // The busy count is process-wide, so this check needs every earlier manager to have released its
  // share; destroying a manager releases it, as the end of this test shows.
  ASSERT_EQ(dfu::dfu_in_progress(), 0u);
  auto a = std::make_unique<DfuManager>(true);
  auto b = std::make_unique<DfuManager>(true);
  DfuManager ble(false);
  struct Step {
    DfuManager* m;
    DfuState s;
    std::uint32_t count;
  };
  // As the steps show, a manager made with true adds one while in Starting, Transferring or
  // TransferFinished and releases it on Rebooting, Success, Error or Idle. Repeating a state never
  // counts twice, and the manager made with false never counts.
  const Step steps[] = {
      {a.get(), DfuState::Starting, 1},        {b.get(), DfuState::Starting, 2},
      {a.get(), DfuState::Transferring, 2},    {a.get(), DfuState::Transferring, 2},
      {&ble, DfuState::Transferring, 2},       {a.get(), DfuState::TransferFinished, 2},
      {a.get(), DfuState::Rebooting, 1},       {b.get(), DfuState::Transferring, 1},
      {a.get(), DfuState::Transferring, 2},    {a.get(), DfuState::Success, 1},
      {b.get(), DfuState::Error, 0},           {b.get(), DfuState::Starting, 1},
      {b.get(), DfuState::Idle, 0},            {&ble, DfuState::Starting, 0},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].m->set_state(steps[i].s);
    EXPECT_EQ(dfu::dfu_in_progress(), steps[i].count) << "step " << i;
  }
  b->set_state(DfuState::Transferring);
  EXPECT_EQ(dfu::dfu_in_progress(), 1u);
  b.reset();  // dropped mid-transfer: its share goes with it
  EXPECT_EQ(dfu::dfu_in_progress(), 0u);
}

// ---- the loader -------------------------------------------------------------------------------

class DfuLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name includes the process id so that separate test processes do not share
    // files; TearDown removes the directory with everything in it.
    dir_ = std::filesystem::temp_directory_path() / ("dfu_load_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, std::size_t n) {
    auto p = dir_ / name;
    // Writes n bytes of the image pattern so the loaded content can be compared with image(n).
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(image(n).data()), static_cast<std::streamsize>(n));
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(DfuLoad, Cases) {
  log::CaptureScope cap;
  // A path that does not exist fails to open, and the loader logs the OS error.
  auto missing = dfu::load_dfu_file((dir_ / "nope.ota").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Failed to open file: No such file or directory (os error 2)");
  EXPECT_TRUE(cap.contains("Error opening ota file: Os { code: 2, message: \"No such file or directory\" }"));

  // A 1024-byte file is refused and a 1025-byte one accepted, so an image must be larger than 1024
  // bytes.
  auto small = dfu::load_dfu_file(file("a.ota", 1024));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error(), "File size is too small");
  EXPECT_TRUE(cap.contains("Error reading ota file, file_size: 1024"));

  auto ok = dfu::load_dfu_file(file("b.ota", 1025));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, image(1025));
  EXPECT_TRUE(cap.contains("load_dfu_file, file_size: 1025"));

  // A directory is rejected with the same message as the FIFO below.
  auto directory = dfu::load_dfu_file(dir_.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Failed to open file: not a regular file");

  // A FIFO without a writer: opening must neither hang nor read it.
  auto fifo = (dir_ / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = dfu::load_dfu_file(fifo);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "Failed to open file: not a regular file");
}

TEST_F(DfuLoad, ImageOverFourGibibytesIsRefusedWithoutReadingIt) {
  // The file is one byte past 2^32, 4294967297 bytes, a size that does not fit in 32 bits, so the
  // loader must reject it from its size alone.
  auto p = (dir_ / "huge.ota").string();
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 0x100000000LL + 1), 0);  // sparse: costs no disk
  ::close(fd);
  auto r = dfu::load_dfu_file(p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "File size is too large");
}

}  // namespace
