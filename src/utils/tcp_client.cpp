#include "utils/tcp_client.hpp"

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/time.hpp"
#include "dfu/dfu_flag.hpp"
#include "utils/logging.hpp"
#include "vx_ble_core/runtime.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <shared_mutex>
#include <sstream>

namespace vx_dodo_sdk::utils {
namespace {
constexpr std::string_view kLogTarget = "vx_dodo_sdk::utils::tcp_client";

constexpr auto as_tuple = asio::experimental::as_tuple(asio::use_awaitable);

std::atomic<std::int64_t> g_read_timeout_ms{5000};

struct ExitHook {
  std::shared_mutex mutex;
  std::function<void(TcpExitReason)> callback;
};
ExitHook& exit_hook() {
  static auto* hook = new ExitHook;
  return *hook;
}

std::string endpoint_text(const asio::ip::tcp::endpoint& ep) {
  std::ostringstream out;
  out << ep;  // brackets an IPv6 address
  return out.str();
}

// The reader: publishes every chunk read until the peer closes, the link stays silent for the
// read timeout (while no firmware transfer runs on any link, nor waits on this one) or a read
// fails.
asio::awaitable<void> run_tcp_reader(std::shared_ptr<TcpClient::Slot> reader, std::shared_ptr<RawDataSender> sender,
                                     std::shared_ptr<ConnectionTap> tap) {
  std::vector<std::uint8_t> buffer(kTcpReadBufferSize);
  auto slot = co_await reader->lock();
  if (!*slot) {
    VX_INFO("No active stream.");
    co_return;
  }
  auto& socket = **slot;
  asio::steady_timer timer(socket.get_executor());
  for (;;) {
    // Both outcomes are looked at: whichever ends first cancels the other, and the read's own
    // result wins, so data or an end of stream that arrived in the same instant as the timeout
    // is not mistaken for silence.
    timer.expires_after(tcp_read_timeout());
    auto [order, ec, n, timer_ec] =
        co_await asio::experimental::make_parallel_group(
            socket.async_read_some(asio::buffer(buffer), asio::experimental::deferred),
            timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    const bool timed_out = !timer_ec;
    if (!ec && n > 0) {
      if (n >= kLargeReadWarning) VX_WARN("tcp read {} bytes", n);
      Bytes chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      // Lost only when nobody took it: a firmware transfer may be the connection's one reader.
      const bool tapped = tap->publish(chunk);
      if (sender->send_or_keep(chunk) == 0 && !tapped) {
        VX_ERROR("Failed to send message: SendError([{}])", fmt::join(chunk, ", "));
      }
      continue;
    }
    if (ec == asio::error::eof || (!ec && n == 0)) {
      VX_WARN("Connection closed by peer.");
      notify_tcp_exit(TcpExitReason::Disconnected);
      tap->end();
      co_return;
    }
    if (ec == asio::error::operation_aborted) {
      if (!timed_out) throw std::system_error(ec);  // the task itself was aborted
      // A transfer to any cap keeps every link waiting while it exchanges data; one attached to
      // this link also through the cap's reboot, which may well outlast a read timeout.
      if (dfu::dfu_in_progress() != 0 || !tap->end_unless_held()) {
        VX_DEBUG("MCU DFU in progress, continue waiting for data");
        continue;
      }
      VX_WARN("TCP read timeout occurred");
      notify_tcp_exit(TcpExitReason::Timeout);
      co_return;
    }
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    notify_tcp_exit(TcpExitReason::ConnectionError);
    VX_WARN("Failed to read: {}", IoError::from(ec).text);
    tap->end();
    co_return;
  }
}

asio::awaitable<std::error_code> writable(TcpClient::Socket& socket) {
  auto [ec] = co_await socket.async_wait(TcpClient::Socket::wait_write, as_tuple);
  co_return ec;
}

// Until the socket takes more bytes (an empty error code) or a disconnect notice is posted.
asio::awaitable<std::error_code> wait_writable(TcpClient::Socket& socket, DisconnectNotice& notice) {
  auto out = co_await async::select(writable(socket), notice.posted());
  if (out.a.completed() && !*out.a.value) co_return std::error_code{};
  if (out.a.completed() && *out.a.value != asio::error::operation_aborted) co_return *out.a.value;
  // The notice, or this task's own abort; reported as the system reports a cancelled call.
  co_return std::error_code(ECANCELED, std::system_category());
}

}  // namespace

DisconnectNotice::Posted::Posted(std::shared_ptr<DisconnectNotice> n) : notice_(std::move(n)) {
  std::vector<std::shared_ptr<async::detail::WaitNode>> woken;
  {
    std::lock_guard lock(notice_->mutex_);
    ++notice_->standing_;
    woken = notice_->waiters_.take_all();
  }
  async::detail::fire_all(woken);
}

DisconnectNotice::Posted::~Posted() {
  if (!notice_) return;
  std::lock_guard lock(notice_->mutex_);
  --notice_->standing_;
}

asio::awaitable<void> DisconnectNotice::posted() {
  co_await async::detail::park(mutex_, waiters_, shared_from_this(), [&] { return standing_ > 0; });
}

ConnectionTap::Hold::~Hold() {
  if (!tap_) return;
  std::vector<std::shared_ptr<async::detail::WaitNode>> woken;
  {
    std::lock_guard lock(tap_->mutex_);
    if (--tap_->holds_ == 0) woken = tap_->release_waiters_.take_all();
  }
  async::detail::fire_all(woken);
}

std::optional<async::BroadcastReceiver<Bytes>> ConnectionTap::subscribe() {
  std::lock_guard lock(mutex_);
  if (!sender_) return std::nullopt;
  return sender_->subscribe();
}

bool ConnectionTap::publish(const Bytes& chunk) {
  std::lock_guard lock(mutex_);
  // A copy only while someone listens: most of the time nobody does.
  return sender_ && sender_->receiver_count() > 0 && sender_->send(chunk) > 0;
}

void ConnectionTap::end() {
  std::optional<RawDataSender> gone;
  std::lock_guard lock(mutex_);
  gone.swap(sender_);  // its subscribers read what came before, then the end
}

bool ConnectionTap::ended() const {
  std::lock_guard lock(mutex_);
  return !sender_;
}

bool ConnectionTap::end_unless_held() {
  std::optional<RawDataSender> gone;
  std::lock_guard lock(mutex_);
  if (holds_ > 0) return false;
  gone.swap(sender_);
  return true;
}

ConnectionTap::Hold ConnectionTap::hold() {
  std::lock_guard lock(mutex_);
  ++holds_;
  return Hold(shared_from_this());
}

asio::awaitable<void> ConnectionTap::released() {
  // A hold may be taken after the last one went (by work that will find the tap ended at once).
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (holds_ == 0) co_return;
    }
    co_await async::detail::park(mutex_, release_waiters_, shared_from_this(), [&] { return holds_ == 0; });
  }
}

asio::awaitable<void> TcpClient::run_tcp_receive(std::shared_ptr<ReceiveState> state,
                                                 std::unique_ptr<ParserFeed> parser) {
  VX_DEBUG("Starting receive tcp data");
  // Nothing is parsed before every task told to stop has ended: they feed the same pipeline.
  for (auto& task : state->after) co_await task.join();
  state->after.clear();
  // Then the stream of the task replaced, as it left it. One that was stopped before it had
  // taken over its own predecessor's stream passes us on to that one.
  for (auto from = std::move(state->from); !state->stream && from; from = std::move(from->from)) {
    state->stream = std::exchange(from->stream, std::nullopt);
  }
  if (!state->stream) co_return;  // cannot be: the first task of a line always subscribes
  auto& stream = *state->stream;
  // An abort ends the task at its next wait for a chunk; the stop flag ends it between chunks
  // even while chunks are queued (taking a queued chunk does not wait). Either way every chunk
  // taken from the stream has been parsed, and the stream, left in `state`, holds the rest.
  while (!state->stop.load(std::memory_order_acquire)) {
    auto item = co_await stream.recv();
    switch (item.status) {
      case async::RecvStatus::Value:
        parser->feed(*item);
        break;
      case async::RecvStatus::Lagged:
        VX_ERROR("Error receiving tcp data: Lagged({})", item.lagged);
        break;
      default:
        co_return;
    }
  }
}

IoError IoError::from(std::error_code ec) {
  if (ec.category() == std::system_category() || ec.category() == asio::error::get_system_category()) {
    return {ec, fmt::format("{} (os error {})", ec.message(), ec.value())};
  }
  return {ec, ec.message()};
}

IoError IoError::not_connected() {
  return {std::make_error_code(std::errc::not_connected), "No active connection"};
}

std::chrono::milliseconds tcp_read_timeout() { return std::chrono::milliseconds(g_read_timeout_ms.load()); }
void set_tcp_read_timeout(std::chrono::milliseconds timeout) { g_read_timeout_ms.store(timeout.count()); }

void set_tcp_exit_callback(std::function<void(TcpExitReason)> callback) {
  auto& hook = exit_hook();
  std::function<void(TcpExitReason)> old;
  {
    std::unique_lock lock(hook.mutex);
    old = std::exchange(hook.callback, std::move(callback));
  }
}

void notify_tcp_exit(TcpExitReason reason) {
  auto& hook = exit_hook();
  std::shared_lock lock(hook.mutex);
  if (hook.callback) hook.callback(reason);
}

// ---- the client -----------------------------------------------------------------------------

TcpClient::TcpClient(asio::ip::address ip, std::uint16_t port)
    : reader_(std::make_shared<Slot>()),
      writer_(std::make_shared<Slot>()),
      raw_data_sender_(std::make_shared<RawDataSender>(kRawDataChannelCapacity)),
      notice_(std::make_shared<DisconnectNotice>()),
      port_(port),
      ip_(std::move(ip)) {}

std::optional<asio::ip::address> TcpClient::parse_address(const std::string& text) {
  std::error_code ec;
  auto v4 = asio::ip::make_address_v4(text, ec);
  if (!ec) return asio::ip::address(v4);
  auto v6 = asio::ip::make_address_v6(text, ec);
  if (!ec) return asio::ip::address(v6);
  return std::nullopt;
}

TcpDataStream TcpClient::subscribe_data_stream() {
  VX_DEBUG("tcp data stream subscribe");
  return raw_data_sender_->subscribe();
}

async::BroadcastReceiver<Bytes> TcpClient::subscribe_raw_data() {
  VX_DEBUG("tcp data stream subscribe");
  return raw_data_sender_->subscribe();
}

void TcpClient::start_listen_feed(std::unique_ptr<ParserFeed> parser) {
  std::erase_if(stopped_parsing_, [](const async::TaskHandle& t) { return t.is_finished(); });
  auto state = std::make_shared<ReceiveState>();
  if (auto old = std::exchange(parsing_task_, {})) {
    parsing_state_->stop.store(true, std::memory_order_release);
    old.abort();
    VX_DEBUG("Aborted old parsing task in start_listen");
    state->from = std::move(parsing_state_);
    stopped_parsing_.push_back(std::move(old));
  } else {
    state->stream.emplace(subscribe_data_stream());
  }
  state->after = stopped_parsing_;
  parsing_state_ = state;
  parsing_task_ = vx_ble_core::spawn_on_current(run_tcp_receive(std::move(state), std::move(parser)));
  VX_DEBUG("tcp start_listen done");
}

SharedTcpClient TcpClient::share_connection() const {
  TcpClient copy;
  copy.reader_ = reader_;
  copy.writer_ = writer_;
  copy.raw_data_sender_ = raw_data_sender_;
  copy.notice_ = notice_;
  copy.tap_ = tap_;
  copy.bound_to_tap_ = true;
  copy.port_ = port_;
  copy.ip_ = ip_;
  return std::make_shared<async::AsyncLocked<TcpClient>>(std::move(copy));
}

asio::awaitable<Expected<void, IoError>> TcpClient::tcp_connect() {
  auto writer = co_await writer_->lock();
  if (*writer) {
    VX_WARN("Connection already exists.");
    co_return Expected<void, IoError>{};
  }
  VX_INFO("Connecting to {}:{}", ip_.to_string(), port_);
  const asio::ip::tcp::endpoint endpoint(ip_, port_);
  // The sockets outlive this call: bind them to the io_context, not to this task's strand.
  auto& io = static_cast<asio::io_context&>(asio::query(co_await asio::this_coro::executor, asio::execution::context));

  // Opened by hand: close-on-exec from the first instant, so a fork+exec elsewhere in the
  // process cannot inherit the cap's connection. (Sends use MSG_NOSIGNAL: no SIGPIPE.)
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) co_return unexpected(IoError::from(std::error_code(errno, std::system_category())));
  Socket socket(io);
  std::error_code ec;
  socket.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return unexpected(IoError::from(ec));
  }
  std::tie(ec) = co_await socket.async_connect(endpoint, as_tuple);
  if (ec) co_return unexpected(IoError::from(ec));
  VX_DEBUG("Connection established");
  std::tie(ec) = co_await socket.async_wait(Socket::wait_write, as_tuple);
  if (ec) co_return unexpected(IoError::from(ec));

  // The halves are two descriptors of one socket: each can be used from its own task, and the
  // connection ends when both are released.
  int write_fd = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (write_fd < 0) co_return unexpected(IoError::from(std::error_code(errno, std::system_category())));
  Socket write_half(io);
  write_half.assign(endpoint.protocol(), write_fd, ec);
  if (ec) {
    ::close(write_fd);
    co_return unexpected(IoError::from(ec));
  }
  {
    auto reader = co_await reader_->lock();
    reader->emplace(std::move(socket));
  }
  writer->emplace(std::move(write_half));
  tap_ = std::make_shared<ConnectionTap>();
  writer.unlock();
  enable_listening();
  VX_INFO("Connected to {}", endpoint_text(endpoint));
  co_return Expected<void, IoError>{};
}

void TcpClient::enable_listening() {
  VX_DEBUG("tcp enable_listening");
  // A previous reader's handle is only released: that task runs on to its own end.
  reading_task_ = vx_ble_core::spawn_on_current(run_tcp_reader(reader_, raw_data_sender_, tap_));
}

asio::awaitable<Expected<void, IoError>> TcpClient::tcp_send(std::span<const std::uint8_t> bytes) {
  auto writer = co_await writer_->lock();
  if (!*writer) co_return unexpected(IoError::not_connected());
  // A copy's connection has ended before the slots are emptied or refilled, and this is looked
  // at under the writer's lock: its frames never reach the next connection.
  if (bound_to_tap_ && (!tap_ || tap_->ended())) co_return unexpected(IoError::not_connected());
  auto& socket = **writer;
  // Written by hand rather than with the socket's own write: after the peer has reset the
  // connection, the socket's write waits for a readiness edge that never comes once it has
  // failed twice (a send must fail at once, every time). Here each attempt asks the socket
  // itself, and only a full buffer makes us wait.
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::send(socket.native_handle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return unexpected(IoError{std::make_error_code(std::errc::io_error), "write accepted no bytes"});
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) {
      co_return unexpected(IoError::from(std::error_code(err, std::system_category())));
    }
    if (auto ec = co_await wait_writable(socket, *notice_)) co_return unexpected(IoError::from(ec));
  }
  co_return Expected<void, IoError>{};
}

void TcpClient::tcp_stop_tasks() {
  if (auto task = std::exchange(reading_task_, {})) {
    task.abort();
    VX_DEBUG("Reading task aborted");
  }
  if (auto task = std::exchange(parsing_task_, {})) {
    parsing_state_->stop.store(true, std::memory_order_release);
    parsing_state_.reset();
    task.abort();
    VX_DEBUG("Parsing task aborted");
    // Not waited for here; the next receive task waits for it before it parses.
    std::erase_if(stopped_parsing_, [](const async::TaskHandle& t) { return t.is_finished(); });
    stopped_parsing_.push_back(std::move(task));
  }
}

asio::awaitable<Expected<void, std::string>> TcpClient::tcp_disconnect() {
  const auto ip = ip_.to_string();
  VX_INFO("Disconnecting from {}:{}", ip, port_);
  co_await let_connection_go();
  tcp_stop_tasks();
  VX_INFO("Stopping TCP stream for {}:{}", ip, port_);
  auto reader = co_await reader_->lock();  // waits until an aborted reader has let go
  if (*reader) {
    reader->reset();
    VX_DEBUG("Reader closed");
  }
  auto writer = co_await writer_->lock();
  if (auto half = std::exchange(*writer, std::nullopt)) {
    std::error_code ec;
    half->shutdown(Socket::shutdown_send, ec);
    half.reset();
    if (ec) {
      auto text = IoError::from(ec).text;
      VX_ERROR("Writer shutdown error: {}", text);
      writer.unlock();
      reader.unlock();
      co_return unexpected(fmt::format("TCP writer shutdown failed: {}", text));
    }
  }
  VX_INFO("TCP stream stopped for {}:{}", ip, port_);
  writer.unlock();
  reader.unlock();
  co_return Expected<void, std::string>{};
}

asio::awaitable<void> TcpClient::let_connection_go() {
  if (!tap_) co_return;
  // Kept until the wait is over: cut short, the next disconnect ends it and waits again.
  auto tap = tap_;
  tap->end();
  co_await tap->released();
  tap_.reset();
}

bool TcpClient::reader_ended() const { return reading_task_ && reading_task_.is_finished(); }

asio::awaitable<bool> TcpClient::has_live_connection() {
  if (reader_ended()) co_return false;
  auto writer = co_await writer_->lock();
  co_return writer->has_value();
}

asio::awaitable<bool> TcpClient::drop_ended_connection() {
  if (!reader_ended()) co_return false;
  co_await let_connection_go();
  auto reader = co_await reader_->lock();
  auto writer = co_await writer_->lock();
  if (!*writer) co_return false;
  VX_INFO("Dropping ended connection to {}:{}", ip_.to_string(), port_);
  reader->reset();
  writer->reset();
  reading_task_ = {};
  co_return true;
}

asio::awaitable<void> tcp_send_task(SharedTcpClient client, Bytes frame) {
  auto guard = co_await client->lock();
  (void)co_await guard->tcp_send_detached(frame);
}

}  // namespace vx_dodo_sdk::utils
