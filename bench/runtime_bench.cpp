// Throughput of the async primitives and the TCP link, each as a ratio against a plain
// reference measured in the same run:
//   broadcast: 1 producer, 2 consumer tasks  vs  mutex+condvar queues with 2 consumer threads
//   TCP link:  loopback bytes through reader + receive task  vs  a blocking recv() loop
#include "async/broadcast.hpp"
#include "async/runtime.hpp"
#include "utils/tcp_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

using namespace vx_dodo_sdk;
using Clock = std::chrono::steady_clock;

namespace {

// Elapsed seconds on the steady clock; every rate below divides a fixed count by this, so that
// count must cover exactly the timed span.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Each broadcast run moves this many ints; for example, 1,000,000 items in 0.5 s prints 2.00 M
// items/s.
constexpr int kItems = 1'000'000;

// Both receivers subscribe before the clock starts, so every send is counted by two readers, and
// no item is lost at the start.
double broadcast_ours(async::Runtime& rt) {
  async::BroadcastSender<int> tx(16384);
  std::vector<async::BroadcastReceiver<int>> rxs;
  for (int i = 0; i < 2; ++i) rxs.push_back(tx.subscribe());
  // Each consumer stores the last item it saw whose low 8 bits are zero, so progress[k] trails its
  // true position by at most 255.
  std::atomic<int> progress[2] = {0, 0};
  std::vector<async::TaskHandle> tasks;
  auto start = Clock::now();
  for (int k = 0; k < 2; ++k) {
    // The tasks get the receiver and counter by pointer; rxs is not resized after this point, and
    // both outlive the tasks because they are waited on before returning.
    tasks.push_back(rt.spawn([](async::BroadcastReceiver<int>* r, std::atomic<int>* p) -> asio::awaitable<void> {
      for (;;) {
        auto item = co_await r->recv();
        // Closed ends the task; a Lagged result carries no value and falls through the has_value
        // check.
        if (item.status == async::RecvStatus::Closed) co_return;
        if (item.has_value() && (*item & 255) == 0) p->store(*item, std::memory_order_relaxed);
      }
    }(&rxs[k], &progress[k])));
  }
  // The gap limit of 8192, plus the 255 of progress lag, keeps the slowest reader well inside the
  // 16384-entry ring, so no entry is dropped.
  for (int i = 0; i < kItems; ++i) {
    // Keep the producer from lapping the consumers: this measures delivery, not loss.
    while (i - std::min(progress[0].load(std::memory_order_relaxed), progress[1].load(std::memory_order_relaxed)) > 8192) {
      std::this_thread::yield();
    }
    tx.send(i);
  }
  { auto drop = std::move(tx); }
  // The moved-from sender in the scope above was the only sender, so the channel is now closed;
  // each task drains what is left and sees Closed, and the timing covers full delivery.
  for (auto& t : tasks) t.wait();
  return kItems / seconds_since(start);
}

// The reference gives each of the two consumer threads its own queue and pushes every item into
// both, matching two receivers.
double broadcast_reference() {
  struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<int> q;
    bool closed = false;
  };
  Queue qs[2];
  std::vector<std::thread> consumers;
  auto start = Clock::now();
  for (auto& q : qs) {
    consumers.emplace_back([&q] {
      std::unique_lock l(q.m);
      for (;;) {
        q.cv.wait(l, [&] { return !q.q.empty() || q.closed; });
        // The wait returns with an empty queue only once the queue is closed, so every queued item
        // is popped before the thread exits.
        if (q.q.empty()) return;
        q.q.pop_front();
      }
    });
  }
  for (int i = 0; i < kItems; ++i) {
    for (auto& q : qs) {
      {
        std::lock_guard l(q.m);
        q.q.push_back(i);
      }
      // Notifying after the lock is released means the woken consumer does not block at once on
      // the same mutex.
      q.cv.notify_one();
    }
  }
  for (auto& q : qs) {
    {
      std::lock_guard l(q.m);
      q.closed = true;
    }
    q.cv.notify_one();
  }
  for (auto& c : consumers) c.join();
  return kItems / seconds_since(start);
}

// Each TCP run moves 512 MiB, which is 536,870,912 bytes.
constexpr std::size_t kBytes = 512u << 20;

// The port is left zero by the value-initialised address, so the kernel picks a free loopback
// port, and getsockname reads it back.
int listener(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Sends in 64 KiB chunks and trims the last one to the remainder. MSG_NOSIGNAL turns a closed peer
// into an error instead of SIGPIPE. The close marks the end of the stream.
void blast(int fd) {
  std::vector<std::uint8_t> chunk(1 << 16, 0x5a);
  std::size_t sent = 0;
  while (sent < kBytes) {
    auto n = ::send(fd, chunk.data(), std::min(chunk.size(), kBytes - sent), MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

// Copies share seen and done through the shared pointers. The reset stops a second set_value,
// which would throw, once the count passes kBytes.
struct Counter {
  std::shared_ptr<std::promise<void>> done;
  std::shared_ptr<std::size_t> seen;
  void receive_data(std::span<const std::uint8_t> b) {
    *seen += b.size();
    if (*seen >= kBytes && done) {
      done->set_value();
      done.reset();
    }
  }
};

double tcp_ours(async::Runtime& rt) {
  std::uint16_t port;
  int lfd = listener(&port);
  utils::TcpClient client(*utils::TcpClient::parse_address("127.0.0.1"), port);
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto start = Clock::now();
  // The Counter is handed to start_listen before tcp_connect is awaited.
  rt.block_on([](utils::TcpClient* c, Counter counter) -> asio::awaitable<void> {
    c->start_listen(std::move(counter));
    co_await c->tcp_connect();
  }(&client, Counter{done, std::make_shared<std::size_t>(0)}));
  // accept completes after the connect because the listen backlog already queued the connection.
  int conn = ::accept(lfd, nullptr, nullptr);
  std::thread sender(blast, conn);
  finished.wait();
  // The rate is taken when the last byte is counted, before joining the sender.
  double rate = kBytes / seconds_since(start);
  sender.join();
  rt.block_on([](utils::TcpClient* c) -> asio::awaitable<void> { co_await c->tcp_disconnect(); }(&client));
  ::close(lfd);
  return rate;
}

double tcp_reference() {
  std::uint16_t port;
  int lfd = listener(&port);
  auto start = Clock::now();
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int conn = ::accept(lfd, nullptr, nullptr);
  std::thread sender(blast, conn);
  // The buffer has the link's read size, and the copy below repeats the link's per-read copy, so
  // both sides do the same work.
  std::vector<std::uint8_t> buf(utils::kTcpReadBufferSize);
  std::size_t seen = 0;
  while (seen < kBytes) {
    auto n = ::recv(c, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    std::vector<std::uint8_t> copy(buf.begin(), buf.begin() + n);  // the link copies each read too
    seen += copy.size();
  }
  double rate = kBytes / seconds_since(start);
  sender.join();
  ::close(c);
  ::close(lfd);
  return rate;
}

}  // namespace

int main() {
  auto rt = async::Runtime::create(async::Runtime::Options{.workers = 4});
  // The broadcast run and its reference are timed one after the other, never at the same time.
  double ours = broadcast_ours(*rt), ref = broadcast_reference();
  std::printf("broadcast, 2 receivers: %.2f M items/s; mutex+condvar queues: %.2f M items/s; ratio %.2f\n",
              ours / 1e6, ref / 1e6, ours / ref);
  double tcp = tcp_ours(*rt), raw = tcp_reference();
  std::printf("tcp link into a parser: %.0f MB/s; blocking recv loop: %.0f MB/s; ratio %.2f\n", tcp / 1e6, raw / 1e6,
              tcp / raw);
  return 0;
}
