// Small socket helpers of the ICE layer: descriptor ownership, the local
// addresses candidates are gathered on, bound non-blocking sockets and name
// resolution.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "call/rtc/stun.hpp"

namespace tavrin::call::rtc::net {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }
  void reset();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The addresses of interfaces that are up, without link-local and mapped
// ones. Loopback addresses only when the machine has nothing else, so that
// peers on one machine without a network still reach each other.
std::vector<stun::Endpoint> local_addresses();

struct InterfaceAddress {
  stun::Endpoint address;
  bool loopback_interface = false;
};
// The rule of `local_addresses` over a given list of interface addresses.
std::vector<stun::Endpoint> usable_addresses(const std::vector<InterfaceAddress>& interfaces);
bool is_loopback(const stun::Endpoint& e);

stun::Endpoint wildcard(int family);

// A non-blocking socket bound to `local`; the port the system chose is
// written back. IPv6 sockets carry IPv6 only.
Fd bound_socket(int type, stun::Endpoint& local);

// Numeric only with `numeric`; otherwise a blocking name lookup.
std::vector<stun::Endpoint> resolve(const std::string& host, std::uint16_t port, bool numeric);
bool is_ip_literal(const std::string& host);

}  // namespace tavrin::call::rtc::net
