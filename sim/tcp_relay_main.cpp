// korvel_tcp_relay: one TCP relay between loopback addresses, scripted by
// line commands on standard input (see ExecuteRelayCommand in tcp_relay.h).
//
//   korvel_tcp_relay --listen [ADDR:]PORT --target [ADDR:]PORT
//                    [--delay MS] [--jitter MS] [--max-queued BYTES]
//
// ADDR defaults to 127.0.0.1 and must be a loopback address; --listen 0
// takes any free port. Once listening it writes "ready PORT" to standard
// output. "quit", the end of standard input, SIGINT or SIGTERM close every
// connection and end it with status 0; bad arguments give 2, a port that
// cannot be bound 1.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "sim/parse_number.h"
#include "sim/tcp_relay.h"

namespace {

// The handler does nothing but set this flag, since little else may be done inside a signal
// handler; volatile sig_atomic_t makes the write whole and has the main loop read it afresh on
// each pass.
volatile sig_atomic_t g_signalled = 0;
void OnSignal(int) { g_signalled = 1; }

void SplitEndpoint(const std::string& text, std::string& address, uint16_t& port) {
  std::string p = text;
  const size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    address = text.substr(0, colon);
    p = text.substr(colon + 1);
  }
  size_t used = 0;
  // Starting at -1 is what rejects an empty port: stol throws, `used` is 0 and equals the empty
  // size, so only v < 0 catches it. For "80x" stol stops at used = 2 while the size is 3, which is
  // refused too.
  long v = -1;
  try {
    v = std::stol(p, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != p.size() || v < 0 || v > 65535) throw std::invalid_argument("bad port in " + text);
  port = static_cast<uint16_t>(v);
}


const char kHelp[] =
    "korvel_tcp_relay: one TCP relay between loopback addresses, with scripted delay, jitter,\n"
    "stalls and cuts.\n"
    "\n"
    "Usage:\n"
    "  korvel_tcp_relay --listen [ADDR:]PORT --target [ADDR:]PORT [--delay MS] [--jitter MS]\n"
    "                   [--max-queued BYTES]\n"
    "  korvel_tcp_relay --help\n"
    "\n"
    "Options:\n"
    "  --listen [ADDR:]PORT    where the relay listens; ADDR a loopback address (default\n"
    "                          127.0.0.1), PORT 0 takes any free port\n"
    "  --target [ADDR:]PORT    where each accepted connection is forwarded (loopback)\n"
    "  --delay MS              one-way delay, each way (default 0)\n"
    "  --jitter MS             extra delay per chunk, uniform 0..MS, each way (default 0)\n"
    "  --max-queued BYTES      bytes held per connection and direction before the relay stops\n"
    "                          reading from the source (default 4 MiB)\n"
    "  --help, -h              print this help and exit\n"
    "\n"
    "Once listening it writes \"ready PORT\" to standard output. Then each line on standard input\n"
    "is a command answered by one line starting with \"ok\" or \"error\":\n"
    "  delay MS [forward|backward|both]    one-way delay (default: both directions)\n"
    "  jitter MS [forward|backward|both]   extra delay, uniform 0..MS per chunk\n"
    "  stall MS | stall on | stall off     hold every byte for MS / until \"stall off\"\n"
    "  cut | restore                       reset every connection and refuse new ones / listen again\n"
    "  stats                               \"ok stats port=P accepted=N active=N failed=N reset=N\n"
    "                                      forward_bytes=N backward_bytes=N queued=N cut=0|1 stalled=0|1\"\n"
    "  quit                                close every connection and exit\n"
    "\"quit\", the end of standard input, SIGINT or SIGTERM end it with status 0; bad arguments\n"
    "give 2, a port that cannot be bound 1.\n";

}  // namespace

int main(int argc, char** argv) {
  // A separate first pass lets --help win even when other arguments are wrong or required ones are
  // absent.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kHelp, stdout);
      return 0;
    }
  }
  korvel::sim::TcpRelay::Options o;
  double delay = 0.0, jitter = 0.0;
  bool have_listen = false, have_target = false;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Captures `i` by reference and advances it, so the loop's own ++i then steps past the value
      // to the next option.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument("missing value after " + a);
        return argv[++i];
      };
      if (a == "--listen") {
        SplitEndpoint(value(), o.listen_address, o.listen_port);
        have_listen = true;
      } else if (a == "--target") {
        SplitEndpoint(value(), o.target_address, o.target_port);
        have_target = true;
      } else if (a == "--delay") {
        delay = korvel::sim::ParseNumber(value());
      } else if (a == "--jitter") {
        jitter = korvel::sim::ParseNumber(value());
      } else if (a == "--max-queued") {
        const double v = korvel::sim::ParseNumber(value());
        // Written as a negated range so that NaN, for which every comparison is false, is refused
        // as well. The cast below drops a fraction: 1.5 becomes 1.
        if (!(v >= 1.0 && v <= 1e9)) throw std::invalid_argument("--max-queued takes 1 to 1e9 bytes");
        o.max_queued_bytes = static_cast<size_t>(v);
      } else {
        throw std::invalid_argument("unknown option " + a);
      }
    }
    if (!have_listen || !have_target) throw std::invalid_argument("--listen and --target are required");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_tcp_relay: %s\n", e.what());
    return 2;
  }

  // Installed before the relay exists, so a signal during start-up is remembered and the command
  // loop ends before its first pass.
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Writing to a closed pipe or socket then fails with an error instead of killing the process.
  signal(SIGPIPE, SIG_IGN);

  try {
    // Lives inside the try block, so every way out of the loop, exceptions included, runs its
    // destructor, which closes the connections.
    korvel::sim::TcpRelay relay(o);
    // Set before "ready" is printed, so whoever waits for that line and then connects gets the
    // requested delay from the first chunk.
    relay.SetDelay(korvel::sim::TcpRelay::kBoth, delay);
    relay.SetJitter(korvel::sim::TcpRelay::kBoth, jitter);
    std::printf("ready %u\n", static_cast<unsigned>(relay.port()));
    // Standard output is block-buffered when it is a pipe; without the flush a parent process
    // could wait for this line forever.
    std::fflush(stdout);
    std::string buffer;
    bool quit = false;
    while (!quit && !g_signalled) {
      pollfd p{STDIN_FILENO, POLLIN, 0};
      // The 200 ms limit covers a signal that lands after the flag was tested but before poll
      // starts; otherwise it would go unnoticed until input came. A signal during poll gives
      // EINTR, and the loop tests the flag again.
      const int r = poll(&p, 1, 200);
      if (r < 0 && errno != EINTR) break;
      if (r <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(STDIN_FILENO, chunk, sizeof(chunk));
      if (n <= 0) break;  // end of input
      buffer.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // One read may hold several commands or part of one: "stats\ncu" runs stats and keeps "cu"
      // until the rest arrives. Testing `quit` here leaves lines after a quit unrun.
      while (!quit && (nl = buffer.find('\n')) != std::string::npos) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        const std::string reply = korvel::sim::ExecuteRelayCommand(relay, line, quit);
        if (!reply.empty()) {
          std::printf("%s\n", reply.c_str());
          std::fflush(stdout);
        }
      }
    }
  } catch (const std::invalid_argument& e) {
    // This handler has to precede the one for std::exception, its base class, or a delay refused
    // by SetDelay would end with 1 instead of 2.
    std::fprintf(stderr, "korvel_tcp_relay: %s\n", e.what());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "korvel_tcp_relay: %s\n", e.what());
    return 1;
  }
  return 0;
}
