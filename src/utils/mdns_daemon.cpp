#include "utils/mdns_daemon.hpp"

#include "async/process_exit.hpp"
#include "utils/logging.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace vx_dodo_sdk::utils::mdns_querier {

namespace {

constexpr std::string_view kLogTarget = "vx_dodo_sdk::utils::mdns_daemon";
constexpr auto kInterfaceScan = std::chrono::seconds(3);
constexpr std::size_t kMaxDatagram = 9000;

class SteadyTime final : public TimeSource {
 public:
  TimePoint now() override { return Clock::now(); }
};

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

int open_socket(bool v6, std::string& error) {
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno_text("socket");
    return -1;
  }
  const int one = 1, ttl = 255;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &ttl, sizeof ttl);
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof ttl);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kMdnsPort);
    a.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    const unsigned char loop = 1, ttl8 = 255;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl8, sizeof ttl8);
    ::setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMdnsPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    error = errno_text("bind");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

struct Daemon::Impl : std::enable_shared_from_this<Daemon::Impl>, Transport {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running{io.get_executor()};
  asio::steady_timer timer{io};
  asio::steady_timer scan_timer{io};
  std::optional<asio::ip::udp::socket> v4, v6;
  SteadyTime clock;
  std::shared_ptr<Querier> querier;

  // Outgoing datagrams, queued by the engine from any thread, sent on the daemon thread.
  std::mutex outbox_mutex;
  std::vector<std::vector<std::uint8_t>> outbox;
  bool flush_posted = false;

  // Set by the daemon thread once its loop has returned, which only the exit stop makes it do.
  std::mutex exit_mutex;
  std::condition_variable exit_cv;
  bool loop_left = false;

  void stop_for_exit(async::ExitClock::time_point deadline) {
    io.stop();  // a handler under way finishes first; none runs after it
    std::unique_lock lock(exit_mutex);
    exit_cv.wait_until(lock, deadline, [&] { return loop_left; });
  }

  // Daemon thread only.
  std::set<unsigned> joined4, joined6;
  std::map<unsigned, std::string> names;
  std::optional<TimePoint> armed;

  void send(std::vector<std::uint8_t> datagram) override {
    std::lock_guard lock(outbox_mutex);
    outbox.push_back(std::move(datagram));
    if (!flush_posted) {
      flush_posted = true;
      asio::post(io, [self = shared_from_this()] { self->flush(); });
    }
  }

  void flush() {
    std::vector<std::vector<std::uint8_t>> out;
    {
      std::lock_guard lock(outbox_mutex);
      out.swap(outbox);
      flush_posted = false;
    }
    for (const auto& d : out) {
      if (v4) {
        for (unsigned idx : joined4) {
          ip_mreqn m{};
          m.imr_ifindex = static_cast<int>(idx);
          ::setsockopt(v4->native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m);
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_port = htons(kMdnsPort);
          ::inet_pton(AF_INET, "224.0.0.251", &to.sin_addr);
          (void)::sendto(v4->native_handle(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
        }
      }
      if (v6) {
        for (unsigned idx : joined6) {
          sockaddr_in6 to{};
          to.sin6_family = AF_INET6;
          to.sin6_port = htons(kMdnsPort);
          ::inet_pton(AF_INET6, "ff02::fb", &to.sin6_addr);
          to.sin6_scope_id = idx;
          (void)::sendto(v6->native_handle(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&to),
                         sizeof to);
        }
      }
    }
  }

  // Joins the group on interfaces not joined yet; true when one was added.
  bool scan_interfaces() {
    const std::size_t before = joined4.size() + joined6.size();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    std::set<unsigned> up4, up6;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
      const unsigned idx = ::if_nametoindex(i->ifa_name);
      if (idx == 0) continue;
      names[idx] = i->ifa_name;
      if (i->ifa_addr->sa_family == AF_INET) up4.insert(idx);
      if (i->ifa_addr->sa_family == AF_INET6) up6.insert(idx);
    }
    ::freeifaddrs(list);
    if (v4) {
      for (unsigned idx : up4) {
        if (joined4.count(idx)) continue;
        ip_mreqn m{};
        ::inet_pton(AF_INET, "224.0.0.251", &m.imr_multiaddr);
        m.imr_ifindex = static_cast<int>(idx);
        if (::setsockopt(v4->native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0 || errno == EADDRINUSE)
          joined4.insert(idx);
      }
    }
    if (v6) {
      for (unsigned idx : up6) {
        if (joined6.count(idx)) continue;
        ipv6_mreq m{};
        ::inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
        m.ipv6mr_interface = idx;
        if (::setsockopt(v6->native_handle(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m) == 0 || errno == EADDRINUSE)
          joined6.insert(idx);
      }
    }
    // Interfaces that went away or down lose their membership with them; forget them so a
    // return joins again.
    const std::size_t added = joined4.size() + joined6.size() - before;
    std::erase_if(joined4, [&](unsigned idx) { return !up4.count(idx); });
    std::erase_if(joined6, [&](unsigned idx) { return !up6.count(idx); });
    return added > 0;
  }

  void schedule_scan() {
    scan_timer.expires_after(kInterfaceScan);
    scan_timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec) return;
      if (self->scan_interfaces()) self->querier->restart_queries();
      self->schedule_scan();
    });
  }

  std::string iface_name(unsigned idx) {
    if (auto it = names.find(idx); it != names.end()) return it->second;
    char buf[IF_NAMESIZE] = {};
    if (::if_indextoname(idx, buf)) return names[idx] = buf;
    return std::to_string(idx);
  }

  void read_all(bool is_v6) {
    auto& sock = is_v6 ? *v6 : *v4;
    std::vector<std::uint8_t> buf(kMaxDatagram);
    for (int n = 0; n < 64; ++n) {
      sockaddr_storage from{};
      iovec iov{buf.data(), buf.size()};
      alignas(cmsghdr) char control[256];
      msghdr msg{};
      msg.msg_name = &from;
      msg.msg_namelen = sizeof from;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t got = ::recvmsg(sock.native_handle(), &msg, MSG_DONTWAIT);
      if (got < 0) break;
      if (msg.msg_flags & MSG_TRUNC) continue;  // larger than any answer we can use whole
      unsigned idx = 0;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
          in_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          idx = static_cast<unsigned>(info.ipi_ifindex);
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
          in6_pktinfo info;
          std::memcpy(&info, CMSG_DATA(c), sizeof info);
          idx = info.ipi6_ifindex;
        }
      }
      std::uint16_t port = 0;
      if (from.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
      if (from.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port);
      querier->on_datagram(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(got)), port, idx,
                           iface_name(idx));
    }
  }

  void wait_readable(bool is_v6) {
    auto& sock = is_v6 ? *v6 : *v4;
    sock.async_wait(asio::socket_base::wait_read, [self = shared_from_this(), is_v6](std::error_code ec) {
      if (ec) return;
      self->read_all(is_v6);
      self->rearm();
      self->wait_readable(is_v6);
    });
  }

  // Points the timer at the engine's next deadline.
  void rearm() {
    auto d = querier->next_deadline();
    if (!d) {
      if (armed) timer.cancel();
      armed.reset();
      return;
    }
    if (armed && *armed == *d) return;
    armed = d;
    timer.expires_at(*d);
    timer.async_wait([self = shared_from_this()](std::error_code ec) {
      if (ec) return;
      self->armed.reset();
      self->querier->on_timer();
      self->rearm();
    });
  }
};

Expected<std::shared_ptr<Daemon>, std::string> Daemon::create() {
  // The io_context's own descriptors (epoll, eventfd, timerfd) can be refused like the sockets:
  // every such refusal becomes the creation's error, never an exception.
  try {
    return create_unchecked();
  } catch (const std::exception& e) {
    return unexpected(fmt::format("cannot create the mDNS daemon: {}", e.what()));
  }
}

Expected<std::shared_ptr<Daemon>, std::string> Daemon::create_unchecked() {
  // Caps announce themselves over IPv4 above all: without that socket the daemon would browse
  // on and never find them, so a refused IPv4 socket (another program holding the port without
  // sharing it) fails the creation. IPv6 is off on many hosts and only told of.
  std::string err4, err6;
  const int fd4 = open_socket(false, err4);
  if (fd4 < 0) return unexpected(fmt::format("no mDNS socket: IPv4 {}", err4));
  const int fd6 = open_socket(true, err6);
  std::shared_ptr<Daemon::Impl> impl;
  try {
    impl = std::make_shared<Daemon::Impl>();
  } catch (...) {
    ::close(fd4);
    if (fd6 >= 0) ::close(fd6);
    throw;
  }
  impl->v4.emplace(impl->io, asio::ip::udp::v4(), fd4);
  if (fd6 >= 0) impl->v6.emplace(impl->io, asio::ip::udp::v6(), fd6);
  impl->querier = Querier::create(*impl, impl->clock);
  std::weak_ptr<Daemon::Impl> weak = impl;
  impl->querier->set_wakeup([weak] {
    if (auto self = weak.lock()) asio::post(self->io, [self] { self->rearm(); });
  });
  if (fd6 < 0) {
    // Told from the daemon thread: the caller may be holding the holder's creation guard.
    asio::post(impl->io, [err6] { VX_WARN("No mDNS socket for IPv6 ({}): discovery goes on over IPv4 only", err6); });
  }
  impl->scan_interfaces();
  impl->schedule_scan();
  if (impl->v4) impl->wait_readable(false);
  if (impl->v6) impl->wait_readable(true);
  try {
    std::thread([impl] {
      ::pthread_setname_np(::pthread_self(), "mDNS_daemon");
      // Runs until the process ends: the daemon is never shut down, only stopped at exit.
      for (;;) {
        try {
          impl->io.run();
          break;
        } catch (const std::exception& e) {
          VX_ERROR("mDNS daemon: {}", e.what());
        }
      }
      {
        std::lock_guard lock(impl->exit_mutex);
        impl->loop_left = true;
        impl->exit_cv.notify_all();
      }
      // Ending would release this thread's share of the daemon while exit() runs.
      async::park_until_process_ends();
    }).detach();
  } catch (const std::system_error& e) {
    return unexpected(fmt::format("cannot start the mDNS daemon thread: {}", e.what()));
  }
  async::on_process_exit([weak = std::weak_ptr<Daemon::Impl>(impl)](async::ExitClock::time_point deadline) {
    if (auto self = weak.lock()) self->stop_for_exit(deadline);
  });
  return std::make_shared<Daemon>(std::move(impl));
}

Expected<BrowseReceiver, std::string> Daemon::browse(std::string_view service_type) {
  return impl_->querier->browse(service_type);
}

Expected<void, std::string> Daemon::stop_browse(std::string_view service_type) {
  impl_->querier->stop_browse(service_type);
  return {};
}

Stats Daemon::stats() { return impl_->querier->stats(); }

}  // namespace vx_dodo_sdk::utils::mdns_querier
