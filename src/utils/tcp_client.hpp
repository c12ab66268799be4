// The TCP link to one cap's main controller.
//
// A TcpClient holds the two halves of one connected stream, each in its own async-mutex slot,
// and the sending side of a raw-byte broadcast on which its reader task publishes every chunk
// read from the socket (16384 entries), across connections. A receive task feeds the chunks to a
// frame parser. Each connection also has a tap of its own (ConnectionTap) that ends with it.
// Sends hold the writer slot from first byte to last, so frames never interleave on the wire.
//
// Every operation expects its caller to hold the client lock (the AsyncLocked around the
// client) and to run on a runtime thread: the reader and receive tasks are plain starts on the
// current runtime.
//
// Lock order: tcp_connect takes writer then reader; tcp_disconnect takes reader then writer.
// Both only ever run under the one client lock of the Python client object, so they never
// meet; the firmware update's copy (share_connection) only sends. Before either slot,
// tcp_disconnect waits (holding only the client lock) for the work living on the connection to
// stop (ConnectionTap); that work never takes the client lock.
//
// No send waits for a cap without a way out: a write that finds the socket's buffer full waits
// for room or for a disconnect that has been announced (DisconnectNotice), whichever comes first.
#pragma once

#include "async/broadcast.hpp"
#include "async/mutex.hpp"
#include "async/task.hpp"
#include "async/wait_list.hpp"
#include "utils/expected.hpp"

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace vx_dodo_sdk::utils {

using Bytes = std::vector<std::uint8_t>;
using RawDataSender = async::BroadcastSender<Bytes>;
// A stream over one receiver of the raw-byte broadcast: entries, lag counts, then the end.
using TcpDataStream = async::BroadcastReceiver<Bytes>;

inline constexpr std::size_t kRawDataChannelCapacity = 16384;
inline constexpr std::size_t kTcpReadBufferSize = 81920;
inline constexpr std::size_t kLargeReadWarning = 20480;

enum class TcpExitReason : std::uint8_t { Normal = 0, Disconnected = 1, Timeout = 2, ConnectionError = 3 };

// An I/O failure as the callers report it: the error and its display text.
struct IoError {
  std::error_code code;
  std::string text;
  static IoError from(std::error_code ec);
  static IoError not_connected();
};

// Per-read silence limit of the reader. The product never changes it (5 s); tests shorten it.
std::chrono::milliseconds tcp_read_timeout();
void set_tcp_read_timeout(std::chrono::milliseconds timeout);

// The process-wide hook told why a reader ended. Nothing in the SDK installs one.
void set_tcp_exit_callback(std::function<void(TcpExitReason)> callback);
void notify_tcp_exit(TcpExitReason reason);

// What the receive task feeds: anything with receive_data(std::span<const std::uint8_t>).
class ParserFeed {
 public:
  virtual ~ParserFeed() = default;
  virtual void feed(std::span<const std::uint8_t> bytes) = 0;
};

template <class P>
class ParserFeedOf final : public ParserFeed {
 public:
  explicit ParserFeedOf(P p) : parser_(std::move(p)) {}
  void feed(std::span<const std::uint8_t> bytes) override { (void)parser_.receive_data(bytes); }

 private:
  P parser_;
};

// Tells the writers of one connection that a disconnect is on its way. A disconnect waits for
// the client lock, and the lock's holder may be a write to a cap that stopped reading, which
// would wait for room in the socket's buffer for ever: while a notice stands, a write that has
// to wait fails at once with ECANCELED ("Operation canceled"), and so does one already waiting.
// Writes that find room go out as always. Shared by a client and its copies.
class DisconnectNotice : public std::enable_shared_from_this<DisconnectNotice> {
 public:
  // Stands from construction until destruction; several may stand at once.
  class Posted {
   public:
    explicit Posted(std::shared_ptr<DisconnectNotice> n);
    Posted(Posted&& o) noexcept = default;
    Posted& operator=(Posted&&) = delete;
    ~Posted();

   private:
    std::shared_ptr<DisconnectNotice> notice_;
  };

  // Completes as soon as a notice stands (at once if one does). Cancellable.
  asio::awaitable<void> posted();

 private:
  std::mutex mutex_;
  std::size_t standing_ = 0;
  async::detail::WaitList waiters_;
};

// One connection's bytes, for work that lives on that connection alone (a firmware transfer):
// each chunk its reader reads, like the raw-byte broadcast, until the connection ends. It ends
// when the reader stops (the peer's close, a read error, a silence while nothing holds the tap),
// or when the client lets the connection go (a disconnect, or dropping an ended connection); a
// subscriber then reads what came before, then the end (Closed). Work on the connection keeps a
// Hold until it has stopped. While one stands, a silence is no end: the reader waits on, and the
// work bounds the wait itself (a cap rebooting after a firmware transfer says nothing for as long
// as it takes). The client waits for every hold to go before it lets the connection go: nothing
// of that work is left to act on the next connection, and a retry finds the connection free.
class ConnectionTap : public std::enable_shared_from_this<ConnectionTap> {
 public:
  class Hold {
   public:
    Hold(Hold&& o) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class ConnectionTap;
    explicit Hold(std::shared_ptr<ConnectionTap> tap) : tap_(std::move(tap)) {}
    std::shared_ptr<ConnectionTap> tap_;
  };

  ConnectionTap() : sender_(std::in_place, kRawDataChannelCapacity) {}

  // nullopt once the connection has ended.
  std::optional<async::BroadcastReceiver<Bytes>> subscribe();
  // Whether a subscriber took it.
  bool publish(const Bytes& chunk);
  // Repeating it changes nothing.
  void end();
  bool ended() const;

  // Take it before subscribing: a subscriber that holds the tap is never left on a reader that
  // stopped at a silence.
  Hold hold();
  // The reader's question at a silence: ends the tap and says true when nothing holds it, says
  // false otherwise (the reader then waits on).
  bool end_unless_held();
  // Completes once no hold stands. Cancellable.
  asio::awaitable<void> released();

 private:
  mutable std::mutex mutex_;
  std::optional<RawDataSender> sender_;  // gone at the end
  std::size_t holds_ = 0;
  async::detail::WaitList release_waiters_;
};

class TcpClient;
using SharedTcpClient = std::shared_ptr<async::AsyncLocked<TcpClient>>;

class TcpClient {
 public:
  using Socket = asio::ip::tcp::socket;
  using Slot = async::AsyncLocked<std::optional<Socket>>;

  TcpClient(asio::ip::address ip, std::uint16_t port);
  // An IPv4 literal, else an IPv6 literal; no name lookup. nullopt for anything else.
  static std::optional<asio::ip::address> parse_address(const std::string& text);

  TcpClient(TcpClient&&) = default;
  TcpClient& operator=(TcpClient&&) = default;

  const asio::ip::address& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }

  TcpDataStream subscribe_data_stream();
  async::BroadcastReceiver<Bytes> subscribe_raw_data();

  // Replaces the receive task; the parser moves into the new task. The old task is told to stop
  // after the chunk it is parsing; the new one waits for its end (and for any a disconnect
  // stopped) before it parses anything, then goes on from the first chunk the old one left
  // unread: no chunk is parsed twice or skipped, and two tasks never feed the pipeline at once.
  // Without an old task the new one subscribes here, and so sees every chunk read from now on.
  template <class P>
  void start_listen(P parser) {
    start_listen_feed(std::make_unique<ParserFeedOf<P>>(std::move(parser)));
  }
  void start_listen_feed(std::unique_ptr<ParserFeed> parser);

  // A client sharing this one's slots and broadcast, with no task handles, behind a new lock.
  // Its sends go to the current connection only: once that has ended they fail ("No active
  // connection"), and never reach a connection made after it.
  SharedTcpClient share_connection() const;

  asio::awaitable<Expected<void, IoError>> tcp_connect();
  asio::awaitable<Expected<void, IoError>> tcp_send(std::span<const std::uint8_t> bytes);
  asio::awaitable<Expected<void, IoError>> tcp_send_detached(std::span<const std::uint8_t> bytes) {
    return tcp_send(bytes);
  }
  void tcp_stop_tasks();
  // The only error is "TCP writer shutdown failed: {}".
  asio::awaitable<Expected<void, std::string>> tcp_disconnect();

  // What the Python clients' start_data_stream does under the client lock: drop a connection
  // whose reader has ended (so that a dead link is never reported as a started stream), replace
  // the receive task, then connect.
  template <class P>
  asio::awaitable<Expected<void, IoError>> start_data_stream(P parser) {
    co_await drop_ended_connection();
    start_listen(std::move(parser));
    co_return co_await tcp_connect();
  }

  // Posts a disconnect notice on this client's connection (and its copies'): see
  // DisconnectNotice. Needs no client lock, which is the point.
  static DisconnectNotice::Posted announce_disconnect(const SharedTcpClient& client) {
    return DisconnectNotice::Posted(client->unlocked().notice_);
  }

  // True when this client's reader has ended by itself (peer closed, silence, read error)
  // while the connection is still stored: sends would go to a dead link and nothing is read.
  bool reader_ended() const;
  // Whether a connection is stored and its reader still runs: what a firmware transfer needs
  // to hear the cap's answers.
  asio::awaitable<bool> has_live_connection();
  // Shared by every copy made with share_connection, and by nothing else: tells one
  // connection from another for as long as it is held.
  std::shared_ptr<const void> connection_identity() const { return writer_; }
  // Drops such an ended connection so that the next tcp_connect connects anew. Returns
  // whether it did; a live connection, or none, is left alone.
  asio::awaitable<bool> drop_ended_connection();
  // The stored connection's own bytes; null without one.
  std::shared_ptr<ConnectionTap> connection_tap() const { return tap_; }

 private:
  TcpClient() = default;
  void enable_listening();
  // Ends the stored connection's tap and waits until the work living on it has stopped.
  asio::awaitable<void> let_connection_go();

  // One receive task's place in the raw-byte broadcast, handed on to the task that replaces it.
  // Each field is touched by its own task only, or by another once that task has ended.
  struct ReceiveState {
    std::atomic<bool> stop{false};        // end after the chunk being parsed
    std::optional<TcpDataStream> stream;  // a new subscription, or taken over from `from`
    std::shared_ptr<ReceiveState> from;   // the task this one replaced, until taken over
    std::vector<async::TaskHandle> after;  // every task stopped so far: waited for first
  };
  static asio::awaitable<void> run_tcp_receive(std::shared_ptr<ReceiveState> state,
                                               std::unique_ptr<ParserFeed> parser);

  std::shared_ptr<Slot> reader_;
  std::shared_ptr<Slot> writer_;
  std::shared_ptr<RawDataSender> raw_data_sender_;
  // Set at construction and shared with the copies; never replaced (announce_disconnect reads
  // it without the client lock).
  std::shared_ptr<DisconnectNotice> notice_;
  // The stored connection's tap (null without one); in a copy, that of the connection it was made
  // on, whose end ends the copy's sends.
  std::shared_ptr<ConnectionTap> tap_;
  bool bound_to_tap_ = false;
  async::TaskHandle reading_task_;
  async::TaskHandle parsing_task_;
  std::shared_ptr<ReceiveState> parsing_state_;
  // Receive tasks told to stop (replaced, or by a disconnect) that may not have ended yet.
  std::vector<async::TaskHandle> stopped_parsing_;
  std::uint16_t port_ = 0;
  asio::ip::address ip_;
};

// One frame of the firmware update: lock the given client, send, drop any error silently.
asio::awaitable<void> tcp_send_task(SharedTcpClient client, Bytes frame);

// Feeds a parser that the firmware update shares; ends silently at the first lag or at the end
// of the channel.
template <class P>
asio::awaitable<void> run_tcp_parser_feed(async::BroadcastReceiver<Bytes> rx,
                                          std::shared_ptr<async::AsyncLocked<P>> parser) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item.has_value()) co_return;
    auto guard = co_await parser->lock();
    (void)guard->receive_data(std::span<const std::uint8_t>(*item));
  }
}

}  // namespace vx_dodo_sdk::utils
