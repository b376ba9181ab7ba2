// The fake service as a program, installed under the name tavrin-serviced
// for the spawn tests: "tavrin-serviced --service" listens on TAVRIN_SOCKET,
// requires TAVRIN_AUTH_TOKEN when set, answers GET /version with
// FAKE_SERVICED_VERSION, writes TAVRIN_ENDPOINT_FILE when set, and runs
// until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tests/support/fake_service.hpp"

int main(int argc, char** argv) {
  bool service = false;
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--service") service = true;
  const char* socket = std::getenv("TAVRIN_SOCKET");
  if (!service || !socket || !*socket) {
    std::fprintf(stderr, "usage: TAVRIN_SOCKET=<path> tavrin-serviced --service\n");
    return 2;
  }

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the service's thread starts, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  tavrin::test::FakeService::Options options;
  options.socket_path = socket;
  if (const char* token = std::getenv("TAVRIN_AUTH_TOKEN"); token && *token) options.token = token;
  if (const char* version = std::getenv("FAKE_SERVICED_VERSION")) options.version = version;
  tavrin::test::FakeService service_double(options);
  if (const char* file = std::getenv("TAVRIN_ENDPOINT_FILE"); file && *file)
    tavrin::test::FakeService::write_endpoint_file(file, "unix://" + service_double.socket_path(),
                                                   options.token);

  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
