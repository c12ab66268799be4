// The DNS-SD browser's daemon: the querier engine on real multicast DNS sockets, driven by an
// io_context of its own on the thread "mDNS_daemon", which runs until the process exits (the
// exit stop of async/process_exit.hpp ends its loop and parks it, so that it touches no
// socket or static while exit() destroys them).
//
// Sockets: IPv4 0.0.0.0:5353 and IPv6 [::]:5353 (v6-only), both with SO_REUSEADDR and
// SO_REUSEPORT so other responders on the host keep working, multicast loop on, TTL / hop
// limit 255. 224.0.0.251 and ff02::fb are joined on every interface that is up and
// multicast-capable (a failed join is skipped), and the interfaces are enumerated again every
// few seconds. Queries go out on every joined interface; the arrival interface of each answer
// comes from its packet information.
#pragma once

#include "utils/expected.hpp"
#include "utils/mdns_querier.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace vx_dodo_sdk::utils::mdns_querier {

class Daemon {
 public:
  // Fails when the IPv4 socket cannot be made (with the system's reason) or the thread cannot be
  // started. An IPv6 socket that cannot be made is told by a Warn record, and discovery goes on
  // over IPv4.
  static Expected<std::shared_ptr<Daemon>, std::string> create();

  Expected<BrowseReceiver, std::string> browse(std::string_view service_type);
  Expected<void, std::string> stop_browse(std::string_view service_type);
  Stats stats();

  struct Impl;
  static Expected<std::shared_ptr<Daemon>, std::string> create_unchecked();
  explicit Daemon(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace vx_dodo_sdk::utils::mdns_querier
