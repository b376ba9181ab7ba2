#include "call/rtc/net.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace tavrin::call::rtc::net {

using stun::Endpoint;

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool is_loopback(const Endpoint& e) {
  const auto& a = e.address;
  if (e.family == AF_INET) return a[0] == 127;
  return std::all_of(a.begin(), a.begin() + 15, [](std::uint8_t b) { return b == 0; }) &&
         a[15] == 1;
}

namespace {

bool usable_address(const Endpoint& e) {
  const auto& a = e.address;
  if (e.is_wildcard()) return false;
  if (e.family == AF_INET) return true;
  const bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
  const bool v4_mapped =
      std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
      a[10] == 0xff && a[11] == 0xff;
  return !link_local && !v4_mapped;
}

}  // namespace

std::vector<Endpoint> usable_addresses(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<Endpoint> found;
  std::vector<Endpoint> loopback;
  for (const auto& i : interfaces) {
    Endpoint e = i.address;
    if (!usable_address(e)) continue;
    e.port = 0;
    auto& into = i.loopback_interface || is_loopback(e) ? loopback : found;
    if (std::find(into.begin(), into.end(), e) == into.end()) into.push_back(e);
  }
  return found.empty() ? loopback : found;
}

std::vector<Endpoint> local_addresses() {
  std::vector<InterfaceAddress> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  for (const ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
    if (p->ifa_addr == nullptr || (p->ifa_flags & IFF_UP) == 0) continue;
    const int family = p->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const socklen_t length = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto e = Endpoint::from_sockaddr(p->ifa_addr, length);
    if (!e) continue;
    interfaces.push_back({*e, (p->ifa_flags & IFF_LOOPBACK) != 0});
  }
  freeifaddrs(list);
  return usable_addresses(interfaces);
}

Endpoint wildcard(int family) {
  Endpoint e;
  e.family = family;
  return e;
}

Fd bound_socket(int type, Endpoint& local) {
  Fd fd(::socket(local.family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (local.family == AF_INET6) {
    int one = 1;
    setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  }
  if (type == SOCK_DGRAM) {
    // Room for a burst of video packets while the loop is busy.
    int size = 1 << 20;
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  }
  sockaddr_storage sa{};
  socklen_t length = local.to_sockaddr(sa);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), length) != 0) return Fd();
  length = sizeof sa;
  if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &length) == 0) {
    if (auto bound = Endpoint::from_sockaddr(reinterpret_cast<sockaddr*>(&sa), length)) {
      local.port = bound->port;
    }
  }
  return fd;
}

std::vector<Endpoint> resolve(const std::string& host, std::uint16_t port, bool numeric) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = numeric ? AI_NUMERICHOST : 0;
  addrinfo* found = nullptr;
  std::vector<Endpoint> out;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return out;
  for (const addrinfo* p = found; p != nullptr; p = p->ai_next) {
    auto e = Endpoint::from_sockaddr(p->ai_addr, p->ai_addrlen);
    if (!e) continue;
    e->port = port;
    if (std::find(out.begin(), out.end(), *e) == out.end()) out.push_back(*e);
  }
  freeaddrinfo(found);
  return out;
}

bool is_ip_literal(const std::string& host) {
  in6_addr buffer{};
  return inet_pton(AF_INET, host.c_str(), &buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

}  // namespace tavrin::call::rtc::net
