// BLE receive throughput: 20-byte notifications of an EEG frame stream through the in-memory
// central, the link's notification listener and the received-data slot (a native callable,
// delivered on blocking jobs as the module delivers) into a MsgParser; beside the same bytes
// through the TCP link on loopback into the same parser, measured in this run.
#include "ble/lib.hpp"
#include "ble/memory_central.hpp"
#include "proto/crc16.hpp"
#include "proto/eeg_cap/codec.hpp"
#include "proto/msg_builder.hpp"
#include "proto/msg_parser.hpp"
#include "utils/tcp_client.hpp"
#include "vx_ble_core/callbacks.hpp"
#include "vx_ble_core/runtime.hpp"

#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

namespace pb = vx_dodo_sdk::generated::eeg_cap_proto;
namespace proto = vx_dodo_sdk::proto;
namespace ble = vx_dodo_sdk::ble;
using Clock = std::chrono::steady_clock;

// Number of frames in the stream; both runs wait for exactly this many parsed messages, so the
// stream builder and the two waits must agree on it.
constexpr int kMessages = 5000;

// Builds the byte stream once so both links parse identical input: each frame carries four EEG
// samples of 108 bytes with a running counter, so sample counters run from 1 to 20000 over the
// whole stream.
std::vector<std::uint8_t> eeg_stream() {
  std::vector<std::uint8_t> stream;
  std::uint32_t counter = 0;
  for (int i = 0; i < kMessages; ++i) {
    pb::MainApp m;
    auto& data = m.eeg.emplace().data.emplace();
    for (auto* s : {&data.sample_1, &data.sample_2, &data.sample_3, &data.sample_4}) {
      pb::EegSample sample{++counter, pb::Bytes(108)};
      // Each byte comes from the counter and its index, wrapped to 8 bits; for counter 1 and b = 2
      // this is 31 + 14 = 45.
      for (std::size_t b = 0; b < 108; ++b) sample.data[b] = static_cast<std::uint8_t>(counter * 31 + b * 7);
      *s = std::move(sample);
    }
    data.freq = pb::EegSampleRate::EEG_SR_250Hz;
    data.gain = pb::EegSignalGain::EEG_GAIN_24;
    auto frame = proto::build_frame(vx_dodo_sdk::proto::eeg_cap::encode(m), 2).value();
    frame[8] = 0;  // from the main controller
    // The CRC covers every byte but the last two, so it has to be recomputed after byte 8 is
    // overwritten; it is stored low byte first.
    auto crc = proto::crc16_modbus(std::span(frame).first(frame.size() - 2));
    frame[frame.size() - 2] = static_cast<std::uint8_t>(crc);
    frame[frame.size() - 1] = static_cast<std::uint8_t>(crc >> 8);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  return stream;
}

// Waits until the parser's broadcast has given `n` messages.
bool wait_messages(vx_dodo_sdk::async::BroadcastReceiver<proto::DeviceMessage>& rx, int n) {
  int got = 0;
  auto deadline = Clock::now() + std::chrono::seconds(120);
  // Lagged results count the skipped messages as received, since only the number produced by the
  // parser matters; the 120 s deadline turns a stall into a false result instead of a hang.
  while (got < n && Clock::now() < deadline) {
    auto r = rx.try_recv();
    if (r.status == vx_dodo_sdk::async::RecvStatus::Value) ++got;
    else if (r.status == vx_dodo_sdk::async::RecvStatus::Lagged) got += static_cast<int>(r.lagged);
    else std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return got >= n;
}

double ble_seconds(const std::vector<std::uint8_t>& stream, std::size_t& notifications) {
  auto world = ble::MemoryCentral::create();
  world->set_adapters({"bench"});
  const auto id = *ble::PeripheralId::parse("00:11:22:33:44:55");
  const auto service = *ble::Uuid::parse("0d740001-d26f-4dbb-95e8-a4f5c55c57a9");
  const auto rx_uuid = *ble::Uuid::parse("0d740003-d26f-4dbb-95e8-a4f5c55c57a9");
  const auto tx_uuid = *ble::Uuid::parse("0d740002-d26f-4dbb-95e8-a4f5c55c57a9");
  world->add_peripheral({id, ble::PeripheralProperties{"bench", 0, {service}},
                         {{rx_uuid, service, ble::kNotify, {}}, {tx_uuid, service, ble::kWrite, {}}}, {}});
  // The in-memory central's factory is installed first, then the adapter is initialised and the
  // peripheral connected; the loop below waits for the link's notification listener so that no
  // chunk is sent before it is in place.
  ble::set_manager_factory(world->factory());
  (void)vx_ble_core::core_block_on(ble::init_adapter());
  vx_ble_core::core_block_on(ble::connect_ble(id.to_string()));
  while (!ble::has_notification_listener(id.to_string())) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // The parser and its mutex are shared into the callback; the lock keeps receive_data calls one
  // at a time, whichever blocking job runs the callback.
  auto parser = std::make_shared<proto::MsgParser>("ble-bench", proto::MsgType::EEGCap);
  auto rx = parser->subscribe();
  auto parser_mutex = std::make_shared<std::mutex>();
  // Counts callbacks that have finished parsing, read by the send loop to hold back; it is
  // captured by reference, so the callback is cleared before this function returns.
  std::atomic<std::size_t> delivered{0};
  vx_ble_core::received_data_callback().set([&, parser, parser_mutex](std::string, ble::Bytes bytes) {
    std::lock_guard lock(*parser_mutex);
    parser->receive_data(bytes);
    delivered.fetch_add(1, std::memory_order_relaxed);
  });

  // Ceiling of size over 20: a 41-byte stream would give 3 notifications, the last holding 1 byte.
  notifications = (stream.size() + 19) / 20;
  auto start = Clock::now();
  std::size_t sent = 0;
  // Sending pauses while more than half of kNotificationStreamCapacity chunks have been sent but
  // not yet parsed.
  for (std::size_t off = 0; off < stream.size(); off += 20) {
    // Keep the stream's queue from overflowing: a radio would not outrun its reader either.
    while (sent - delivered.load(std::memory_order_relaxed) > ble::kNotificationStreamCapacity / 2)
      std::this_thread::yield();
    // The final chunk is clipped to the stream's end, so it may be shorter than 20 bytes.
    ble::Bytes chunk(stream.begin() + off, stream.begin() + std::min(stream.size(), off + 20));
    while (!world->notify(id, rx_uuid, std::move(chunk))) std::this_thread::yield();
    ++sent;
  }
  // The clock stops only when every message has been seen, so the time covers parsing and not just
  // sending; a timeout returns -1, which main reports as an incomplete run.
  bool ok = wait_messages(rx, kMessages);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  // Clearing the slot keeps the callback from touching delivered and the local parser after this
  // function returns.
  vx_ble_core::received_data_callback().clear();
  world->end_all();
  return ok ? s : -1;
}

// A server thread on a free loopback port writes the whole stream in one call, and the client's
// data stream feeds a parser of the same type.
double tcp_seconds(const std::vector<std::uint8_t>& stream) {
  asio::io_context io;
  // Port 0 lets the system pick a free port, read back on the next line.
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  std::thread server([&] {
    auto sock = acceptor.accept();
    asio::write(sock, asio::buffer(stream));
    // The socket stays open one second after the last byte and closes when the lambda returns;
    // join comes after the clock is read, so this wait is not timed.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  });
  auto client = std::make_shared<vx_dodo_sdk::async::AsyncLocked<vx_dodo_sdk::utils::TcpClient>>(
      vx_dodo_sdk::utils::TcpClient(asio::ip::make_address("127.0.0.1"), port));
  proto::MsgParser parser("tcp-bench", proto::MsgType::EEGCap);
  auto rx = parser.subscribe();
  auto start = Clock::now();
  // The coroutine holds the client's lock while starting the data stream; messages are awaited
  // only if it reports that the stream started.
  auto r = vx_ble_core::core_block_on([](auto client, proto::MsgParser p) -> asio::awaitable<bool> {
    auto c = co_await client->lock();
    auto res = co_await c->start_data_stream(std::move(p));
    co_return bool(res);
  }(client, parser));
  bool ok = r && wait_messages(rx, kMessages);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  server.join();
  vx_ble_core::core_block_on([](auto client) -> asio::awaitable<void> {
    auto c = co_await client->lock();
    (void)co_await c->tcp_disconnect();
  }(client));
  return ok ? s : -1;
}

}  // namespace

int main() {
  auto stream = eeg_stream();
  const double mb = stream.size() / 1e6;
  std::size_t notifications = 0;
  double ble = ble_seconds(stream, notifications);
  double tcp = tcp_seconds(stream);
  // A run returns -1 on timeout or failed start; both times are printed and the exit code is 1.
  if (ble <= 0 || tcp <= 0) {
    fmt::print("ble_link_bench: a run did not complete (ble {:.3f} s, tcp {:.3f} s)\n", ble, tcp);
    return 1;
  }
  fmt::print("stream: {} frames, {:.2f} MB, {} notifications of 20 bytes\n", kMessages, mb, notifications);
  fmt::print("BLE in-memory -> listener -> slot -> MsgParser: {:.2f} MB/s, {:.0f} notifications/s\n", mb / ble,
             notifications / ble);
  fmt::print("TCP loopback -> reader -> MsgParser:             {:.2f} MB/s\n", mb / tcp);
  // Both runs carry the same bytes, so the BLE/TCP throughput ratio equals tcp/ble seconds: 2 s
  // over BLE against 0.5 s over TCP prints 0.250.
  fmt::print("BLE/TCP throughput ratio: {:.3f}; target >= 50000 notifications/s: {}\n", tcp / ble,
             notifications / ble >= 50000 ? "met" : "MISSED");
  return 0;
}
