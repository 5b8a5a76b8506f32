// SPDX-License-Identifier: MIT
// The listening server and the server client, through the public API, with
// real peers on 127.0.0.1: plain sockets in this process, a second program
// (python3, where present), and a forked server that runs out of descriptors.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qor/config.h"
#include "qor/server.h"
#include "support/capture.h"
#include "support/procstat.h"

using qortest::BaseThreadCount;
using qortest::ThreadsBecome;
using qortest::ConnectLoopback;
using qortest::Count;
using qortest::Lines;
using qortest::LiveCapture;
using qortest::Ptr;
using qortest::OpenFdCount;
using qortest::ThreadCount;
using qortest::ThreadsNamed;
using qortest::WaitFor;

namespace {

std::string CreateLine(const void *p, const std::string &ip) { return "]create " + Ptr(p) + " ip " + ip + "\n"; }
std::string ReleaseLine(const void *p, const std::string &ip) { return "]release " + Ptr(p) + " ip " + ip + "\n"; }

// A server on 127.0.0.1 and the port it listens on (handle null when none
// could be had).
struct Server {
  QorNetServer *handle = nullptr;
  int port = 0;
};

Server StartServer(int maxClients) {
  Server s;
  s.handle = qortest::LoopbackServer(maxClients, &s.port);
  return s;
}

// The local port of a connected socket, as it goes on the wire (network
// byte order, unconverted).
unsigned WirePort(int fd) {
  sockaddr_in a;
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  return a.sin_port;
}

// True when the server closed the connection (end of file or reset) within
// `timeoutMs`; false while it stays open.
bool ClosedByServer(int fd, int timeoutMs) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, timeoutMs) <= 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

struct FdLine {
  int fd;
  unsigned family, port;
  std::string addr;
};

std::vector<FdLine> FdLines(const std::string &text) {
  static const std::regex re("\\]fd (-?[0-9]+) family ([0-9]+) port ([0-9]+) addr ([0-9a-f]+)\n");
  std::vector<FdLine> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
    out.push_back({std::stoi((*it)[1]), static_cast<unsigned>(std::stoul((*it)[2])),
                   static_cast<unsigned>(std::stoul((*it)[3])), (*it)[4]});
  }
  return out;
}

// Client record addresses from their "create" lines for peer ip `ip`.
std::vector<std::string> CreatedFor(const std::string &text, const std::string &ip) {
  std::regex re("\\]create (0x[0-9a-f]+|\\(nil\\)) ip " + std::regex_replace(ip, std::regex("\\."), "\\.") + "\n");
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) out.push_back((*it)[1]);
  return out;
}

std::string LoopbackAddrHex() {
  char buf[16];
  snprintf(buf, sizeof(buf), "%x", static_cast<unsigned>(htonl(INADDR_LOOPBACK)));
  return buf;
}

// Looked up by path, not through the descriptor: the descriptor belongs to
// the library's thread.
bool IsSocket(int fd) {
  char link[64] = {0};
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  return readlink(path.c_str(), link, sizeof(link) - 1) > 0 && strncmp(link, "socket:", 7) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Creation: arguments, addresses, ports
// ---------------------------------------------------------------------------

TEST(NetServerCreate, BadArgumentsGiveNullAndMakeNothing) {
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  struct Case {
    const char *ip;
    int maxClients;
  } cases[] = {{"127.0.0.1", 0}, {"127.0.0.1", -1}, {nullptr, 4}, {"", 4}};
  for (const Case &c : cases) {
    QorNetServer *s = nullptr;
    std::string out = qortest::CaptureStdout([&] { s = QorNetServerCreate(nullptr, nullptr, 30000, c.ip, c.maxClients, nullptr); });
    EXPECT_EQ(s, nullptr) << (c.ip ? c.ip : "(null)") << " " << c.maxClients;
    EXPECT_EQ(out, "");  // no record was made, so not even a release line
  }
  EXPECT_TRUE(ThreadsBecome(threads));
  EXPECT_EQ(OpenFdCount(), fds);
}

// Tables of nearly INT_MAX entries, whose reclaim queue (a table's worth and
// some slack) has no int size, cannot be had: null, like any table that
// cannot be made, with the record's release line and nothing left behind.
TEST(NetServerCreate, TablesTooLargeToCountGiveNull) {
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  for (int maxClients : {INT_MAX, INT_MAX - 100}) {
    QorNetServer *s = nullptr;
    std::string out =
        qortest::CaptureStdout([&] { s = QorNetServerCreate(nullptr, nullptr, 30002, "127.0.0.1", maxClients, nullptr); });
    EXPECT_EQ(s, nullptr) << maxClients;
    EXPECT_EQ(Count(out, "]release "), 1) << out;
    EXPECT_EQ(Count(out, "]create "), 0) << out;
  }
  EXPECT_TRUE(ThreadsBecome(threads));
  EXPECT_EQ(OpenFdCount(), fds);
}

// A server that cannot listen is never handed out: the failing call and the
// system's text are printed, and everything made so far is released.
TEST(NetServerCreate, AddressesThatCannotListenGiveNull) {
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  const std::string longIp = "127.0.0.1.127.0.0.1.127.0.0.1.127.0.0.1.12345";  // 45 characters
  struct Case {
    std::string ip;
    std::string failure;  // the printed call and error text
    std::string kept;     // the ip as stored (and printed by the release line)
  } cases[] = {
      {"localhost", "]inet_aton localhost Invalid argument\n", "localhost"},
      {"256.1.2.3", "]inet_aton 256.1.2.3 Invalid argument\n", "256.1.2.3"},
      {"127.0.0.1x", "]inet_aton 127.0.0.1x Invalid argument\n", "127.0.0.1x"},
      {"192.0.2.1", "]bind 192.0.2.1:30001 Cannot assign requested address\n", "192.0.2.1"},
      // Longer than 39 characters: stored cut to 39, and that cut text is what
      // the address is read from.
      {longIp, "]inet_aton " + longIp.substr(0, 39) + " Invalid argument\n", longIp.substr(0, 39)},
  };
  for (const Case &c : cases) {
    QorNetServer *s = nullptr;
    std::string out = qortest::CaptureStdout([&] { s = QorNetServerCreate(nullptr, nullptr, 30001, c.ip.c_str(), 4, nullptr); });
    EXPECT_EQ(s, nullptr) << c.ip;
    EXPECT_EQ(Count(out, c.failure), 1) << out;
    EXPECT_EQ(Count(out, "]release "), 1) << out;
    EXPECT_EQ(Count(out, " ip " + c.kept + "\n"), 1) << out;
    EXPECT_EQ(Count(out, "]create "), 0) << out;
  }
  EXPECT_TRUE(ThreadsBecome(threads));
  EXPECT_EQ(OpenFdCount(), fds);
}

// Address texts are read as inet_addr reads them: white space or a line end
// after the address (as a value read from a configuration file keeps it) and
// the shortened forms are accepted.
TEST(NetServerCreate, AddressTextsReadAsInetAddrReadsThem) {
  qortest::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string conf = dir.File("net.conf");
  FILE *f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("ip=127.0.0.1 \nport=1\n", f);  // a blank after the value stays in it
  fclose(f);
  char fromFile[64] = {0};
  {
    qor_config *cfg = qor_config_open(conf.c_str(), 0);
    ASSERT_NE(cfg, nullptr);
    EXPECT_GE(qor_config_search_str(cfg, "ip", 2, fromFile, sizeof(fromFile)), 0);
    qor_config_close(&cfg);
  }
  ASSERT_STREQ(fromFile, "127.0.0.1 ");
  const char *texts[] = {fromFile, "127.0.0.1\n", "127.0.0.1 \t", "127.1", "0x7f.1", "2130706433"};
  for (const char *ip : texts) {
    LiveCapture cap;
    QorNetServer *s = nullptr;
    int port = 0;
    for (int attempt = 0; attempt < 40 && s == nullptr; attempt++) {
      port = qortest::FreeLoopbackPort();
      s = QorNetServerCreate(nullptr, nullptr, port, ip, 2, nullptr);
    }
    ASSERT_NE(s, nullptr) << "[" << ip << "]\n" << cap.Text();
    const int peer = ConnectLoopback(port);
    EXPECT_GE(peer, 0) << "[" << ip << "]";
    EXPECT_TRUE(cap.WaitCount(" ip 127.0.0.1\n", 1)) << "[" << ip << "]";  // the peer's record
    EXPECT_EQ(QorNetServerDestroy(s), 0);
    if (peer >= 0) close(peer);
  }
}

TEST(NetServerCreate, BusyPortGivesNullAndLeavesTheOwnerListening) {
  LiveCapture cap;
  Server a = StartServer(2);
  ASSERT_NE(a.handle, nullptr);
  QorNetServer *b = QorNetServerCreate(nullptr, nullptr, a.port, "127.0.0.1", 2, nullptr);
  EXPECT_EQ(b, nullptr);
  // 0.0.0.0 covers 127.0.0.1, so it is busy too.
  QorNetServer *c = QorNetServerCreate(nullptr, nullptr, a.port, "0.0.0.0", 2, nullptr);
  EXPECT_EQ(c, nullptr);
  int peer = ConnectLoopback(a.port);
  ASSERT_GE(peer, 0);
  EXPECT_TRUE(cap.WaitCount(" ip 127.0.0.1\n", 2));  // server create + client create
  EXPECT_EQ(QorNetServerDestroy(a.handle), 0);
  close(peer);
  std::string out = cap.Stop();
  EXPECT_EQ(Count(out, "]bind 127.0.0.1:" + std::to_string(a.port) + " Address already in use\n"), 1) << out;
  EXPECT_EQ(Count(out, "]bind 0.0.0.0:" + std::to_string(a.port) + " Address already in use\n"), 1) << out;
}

// Only the low 16 bits of the port count: 70000 listens on 4464.  Another
// program (or a parallel test run) may hold 4464; the test is skipped then.
TEST(NetServerCreate, PortUsesItsLow16Bits) {
  LiveCapture cap;
  QorNetServer *s = QorNetServerCreate(nullptr, nullptr, 70000, "127.0.0.1", 2, nullptr);
  if (s == nullptr) {
    std::string out = cap.Stop();
    ASSERT_EQ(Count(out, "]bind 127.0.0.1:4464 "), 1) << out;
    GTEST_SKIP() << "port 4464 is busy";
  }
  int peer = ConnectLoopback(4464);
  EXPECT_GE(peer, 0);
  EXPECT_TRUE(cap.WaitCount("]create ", 2));
  EXPECT_EQ(QorNetServerDestroy(s), 0);
  if (peer >= 0) close(peer);
  EXPECT_EQ(FdLines(cap.Stop()).size(), 1u);
}

// SO_REUSEADDR: a server started again on its port binds while the
// connections of the previous one sit in TIME_WAIT (the server closed first).
TEST(NetServerCreate, RestartedServerBindsAgainDuringTimeWait) {
  LiveCapture cap;
  Server s = StartServer(4);
  ASSERT_NE(s.handle, nullptr);
  int peer = ConnectLoopback(s.port);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(cap.WaitCount(" ip 127.0.0.1\n", 2));
  EXPECT_EQ(QorNetServerDestroy(s.handle), 0);
  EXPECT_TRUE(ClosedByServer(peer, 3000));
  close(peer);
  QorNetServer *again = QorNetServerCreate(nullptr, nullptr, s.port, "127.0.0.1", 4, nullptr);
  EXPECT_NE(again, nullptr) << cap.Text();
  EXPECT_EQ(QorNetServerDestroy(again), 0);
}

// ---------------------------------------------------------------------------
// Accepted connections
// ---------------------------------------------------------------------------

// Every accepted connection prints its line with family 2 and the peer's
// port and address unconverted, and gets a client record (with its own
// thread, named after the peer's address) that keeps the connection open.
TEST(NetServer, AcceptedConnectionIsReportedAndKeptByAClientRecord) {
  const int threads = BaseThreadCount();
  LiveCapture cap;
  Server s = StartServer(4);
  ASSERT_NE(s.handle, nullptr);
  std::vector<int> peers;
  for (int i = 0; i < 3; i++) {
    peers.push_back(ConnectLoopback(s.port));
    ASSERT_GE(peers.back(), 0);
  }
  ASSERT_TRUE(cap.WaitCount("]create ", 4)) << cap.Text();
  std::string out = cap.Text();
  std::vector<FdLine> lines = FdLines(out);
  ASSERT_EQ(lines.size(), 3u) << out;
  for (size_t i = 0; i < peers.size(); i++) {
    EXPECT_EQ(lines[i].family, 2u);
    EXPECT_EQ(lines[i].port, WirePort(peers[i]));  // sequential connects are accepted in order
    EXPECT_EQ(lines[i].addr, LoopbackAddrHex());   // 100007f on a little-endian host
    EXPECT_TRUE(IsSocket(lines[i].fd));            // the accepted descriptor is kept open
  }
  EXPECT_EQ(CreatedFor(out, "127.0.0.1").size(), 4u);  // the server and three clients
  EXPECT_TRUE(ThreadsBecome(threads + 5));  // listener, reclaimer, three clients
  EXPECT_EQ(ThreadsNamed("127.0.0.1"), 4);
  for (int p : peers) EXPECT_FALSE(ClosedByServer(p, 50));

  EXPECT_EQ(QorNetServerDestroy(s.handle), 0);
  for (int p : peers) {
    EXPECT_TRUE(ClosedByServer(p, 3000));
    close(p);
  }
  EXPECT_TRUE(ThreadsBecome(threads));
  out = cap.Stop();
  // The server's release line comes first, then one per client.
  std::vector<std::string> created = CreatedFor(out, "127.0.0.1");
  ASSERT_EQ(created.size(), 4u);
  size_t serverRelease = out.find("]release " + created[0] + " ip 127.0.0.1\n");
  ASSERT_NE(serverRelease, std::string::npos) << out;
  for (size_t i = 1; i < created.size(); i++) {
    size_t at = out.find("]release " + created[i] + " ip 127.0.0.1\n");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_GT(at, serverRelease);
  }
  EXPECT_EQ(Count(out, "]release "), 4);
}

// More peers than table entries: the extra connections are closed (the peer
// reads end of file) with an ERROR line, the table's clients stay open, and
// no descriptor is left without an owner before, during or after.
TEST(NetServer, ConnectionsBeyondTheTableAreClosed) {
  LiveCapture cap;
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  Server s = StartServer(2);
  ASSERT_NE(s.handle, nullptr);
  EXPECT_EQ(OpenFdCount(), fds + 3);  // listening socket, the spare and the epoll set
  std::vector<int> peers;
  for (int i = 0; i < 2; i++) peers.push_back(ConnectLoopback(s.port));
  ASSERT_TRUE(cap.WaitCount("]create ", 3));
  std::vector<int> extra;
  for (int i = 0; i < 3; i++) extra.push_back(ConnectLoopback(s.port));
  for (int e : extra) {
    ASSERT_GE(e, 0);
    EXPECT_TRUE(ClosedByServer(e, 3000));
  }
  EXPECT_TRUE(cap.WaitCount("]Server Client Table Full (2)\n", 3));
  for (int p : peers) EXPECT_FALSE(ClosedByServer(p, 50));
  // 3 server descriptors, 5 peer sockets here, 2 accepted connections kept.
  EXPECT_EQ(OpenFdCount(), fds + 3 + 5 + 2);
  EXPECT_TRUE(ThreadsBecome(threads + 4));
  for (int e : extra) close(e);

  EXPECT_EQ(QorNetServerDestroy(s.handle), 0);
  for (int p : peers) {
    EXPECT_TRUE(ClosedByServer(p, 3000));
    close(p);
  }
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_TRUE(ThreadsBecome(threads));
  std::string out = cap.Stop();
  EXPECT_EQ(FdLines(out).size(), 5u);
  EXPECT_EQ(CreatedFor(out, "127.0.0.1").size(), 3u);
  EXPECT_EQ(Count(out, "]release "), 3);
}

// The records whose peer has gone are given up, so a newcomer finds room in
// a full table; records of live peers are never dropped.
TEST(NetServer, FullTableReclaimsRecordsOfDepartedPeers) {
  LiveCapture cap;
  Server s = StartServer(2);
  ASSERT_NE(s.handle, nullptr);
  int a = ConnectLoopback(s.port);
  ASSERT_TRUE(cap.WaitCount("]create ", 2));
  int b = ConnectLoopback(s.port);
  ASSERT_TRUE(cap.WaitCount("]create ", 3));
  std::vector<std::string> created = CreatedFor(cap.Text(), "127.0.0.1");
  ASSERT_EQ(created.size(), 3u);
  // A peer that sends is there: input is never taken for a departure.
  ASSERT_EQ(send(b, "x", 1, MSG_NOSIGNAL), 1);
  close(a);  // a's record now only holds a dead connection
  int c = ConnectLoopback(s.port);
  ASSERT_TRUE(cap.WaitCount("]create ", 4));
  // a's record is reclaimed off the accepting path: its release may follow
  // c's creation.
  EXPECT_TRUE(cap.WaitCount("]release " + created[1] + " ip 127.0.0.1\n", 1)) << cap.Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // room for a wrong reclaim of b
  std::string out = cap.Text();
  EXPECT_EQ(Count(out, "Table Full"), 0);
  EXPECT_EQ(Count(out, "]release " + created[2] + " ip 127.0.0.1\n"), 0) << "a live peer that sent was dropped";
  EXPECT_FALSE(ClosedByServer(b, 50));
  EXPECT_FALSE(ClosedByServer(c, 50));
  // Both live: the next one is refused.
  int d = ConnectLoopback(s.port);
  EXPECT_TRUE(ClosedByServer(d, 3000));
  EXPECT_EQ(QorNetServerDestroy(s.handle), 0);
  EXPECT_TRUE(ClosedByServer(b, 3000));
  EXPECT_TRUE(ClosedByServer(c, 3000));
  close(b);
  close(c);
  close(d);
  out = cap.Stop();
  EXPECT_EQ(Count(out, "]Server Client Table Full (2)\n"), 1);
  EXPECT_EQ(Count(out, "]release "), 4);  // a's, the server's, b's and c's
}

// Peers that connect and leave one after another against a small table,
// never more of them waiting to be accepted than the listen backlog (the
// table's size) holds: the records of departed peers are reclaimed without
// holding up the accepting, so no connect is held up (a dropped handshake
// costs its peer a retry of a second or more), every peer gets a record of
// its own (a departed peer's entry is free again for the next), and every
// record made is released.
TEST(NetServer, DepartedPeersDoNotStallASmallTable) {
  LiveCapture cap;
  constexpr int kMax = 8;
  Server s = StartServer(kMax);
  ASSERT_NE(s.handle, nullptr);
  constexpr int kCycles = 600;
  long long slowest = 0;
  int handled = 0;  // "fd" lines seen so far
  size_t seenTo = 0;
  auto countHandled = [&] {
    const std::string t = cap.Text();
    const size_t end = t.rfind('\n') + 1;  // whole lines only
    if (end > seenTo) {
      handled += Count(t.substr(seenTo, end - seenTo), "]fd ");
      seenTo = end;
    }
    return handled;
  };
  for (int i = 0; i < kCycles; i++) {
    ASSERT_TRUE(WaitFor([&] { return countHandled() >= i - kMax; }, 20000)) << "cycle " << i;
    const auto c0 = std::chrono::steady_clock::now();
    int fd = ConnectLoopback(s.port);
    ASSERT_GE(fd, 0) << "cycle " << i;
    close(fd);
    slowest = std::max(slowest, qortest::MsSince(c0));
  }
  EXPECT_TRUE(WaitFor([&] { return countHandled() >= kCycles; }, 20000));
  EXPECT_LT(slowest, 1000) << "a connect waited for a handshake retry";
  EXPECT_EQ(QorNetServerDestroy(s.handle), 0);
  std::string out = cap.Stop();
  EXPECT_EQ(Count(out, "Table Full"), 0);
  EXPECT_EQ(Count(out, "]create "), 1 + kCycles);
  EXPECT_EQ(Count(out, "]release "), 1 + kCycles);
}

// Wake-ups (context switches, voluntary or not) so far of this process's
// threads named `name` or `other`.
long WakeUps(const std::string &name, const std::string &other) {
  long total = 0;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + e->d_name;
    std::string comm = qortest::ReadFile(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm != name && comm != other) continue;
    for (const std::string &line : Lines(qortest::ReadFile(dir + "/status"))) {
      if (line.find("ctxt_switches:") != std::string::npos) total += atol(line.c_str() + line.find(':') + 1);
    }
  }
  closedir(d);
  return total;
}

// Idle clients sleep until they are stopped: over a second, the server's
// threads (listener, reclaimer and 32 clients) are woken less than once per
// client (a thread that polls, even every 20 ms, is woken 50 times), and a
// destroy still ends them at once.
TEST(NetServer, IdleClientsUseNoProcessorTime) {
  LiveCapture cap;
  const int threads = BaseThreadCount();
  constexpr int kPeers = 32;
  Server s = StartServer(kPeers);
  ASSERT_NE(s.handle, nullptr);
  std::vector<int> peers;
  for (int i = 0; i < kPeers; i++) peers.push_back(ConnectLoopback(s.port));
  ASSERT_TRUE(cap.WaitCount("]create ", 1 + kPeers));
  ASSERT_TRUE(ThreadsBecome(threads + 2 + kPeers));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const long w0 = WakeUps("127.0.0.1", "NetSrvRecl");
  ASSERT_GE(w0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const long woken = WakeUps("127.0.0.1", "NetSrvRecl") - w0;
  fprintf(stderr, "%d idle clients: %ld wake-ups in a second\n", kPeers, woken);
  EXPECT_LT(woken, kPeers);
  const auto d0 = std::chrono::steady_clock::now();
  EXPECT_EQ(QorNetServerDestroy(s.handle), 0);
  EXPECT_LT(qortest::MsSince(d0), 2000);
  for (int p : peers) close(p);
}

// A second program as the peer: it sees the connection held open and reads
// end of file when the server is destroyed.
TEST(NetServer, PeerInAnotherProgram) {
  if (system("command -v python3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 not found";
  LiveCapture cap;
  Server s = StartServer(4);
  ASSERT_NE(s.handle, nullptr);
  std::string cmd = "python3 -c \"import socket,sys\n"
                    "s=socket.create_connection(('127.0.0.1'," + std::to_string(s.port) + "))\n"
                    "print(s.getsockname()[1]); sys.stdout.flush()\n"
                    "s.settimeout(10)\n"
                    "print('eof' if s.recv(1)==b'' else 'data')\"";
  FILE *py = popen(cmd.c_str(), "r");
  ASSERT_NE(py, nullptr);
  char line[64] = {0};
  ASSERT_NE(fgets(line, sizeof(line), py), nullptr);
  const unsigned pyPort = static_cast<unsigned>(atoi(line));
  ASSERT_TRUE(cap.WaitCount("]create ", 2));
  std::vector<FdLine> fl = FdLines(cap.Text());
  ASSERT_EQ(fl.size(), 1u);
  EXPECT_EQ(fl[0].family, 2u);
  EXPECT_EQ(fl[0].port, static_cast<unsigned>(htons(static_cast<uint16_t>(pyPort))));
  EXPECT_EQ(fl[0].addr, LoopbackAddrHex());
  EXPECT_EQ(QorNetServerDestroy(s.handle), 0);
  ASSERT_NE(fgets(line, sizeof(line), py), nullptr);
  EXPECT_STREQ(line, "eof\n");
  EXPECT_EQ(pclose(py), 0);
}

// ---------------------------------------------------------------------------
// Destroy
// ---------------------------------------------------------------------------

// A destroy never waits for another connection (the listener would otherwise
// sit in accept until one came).  If it hangs, one connection frees it and
// the test fails instead of hanging.
TEST(NetServerDestroy, ReturnsWithoutAFurtherConnection) {
  const int threads = BaseThreadCount();
  for (int clients : {0, 3}) {
    LiveCapture cap;
    Server s = StartServer(4);
    ASSERT_NE(s.handle, nullptr);
    std::vector<int> peers;
    for (int i = 0; i < clients; i++) peers.push_back(ConnectLoopback(s.port));
    ASSERT_TRUE(cap.WaitCount("]create ", 1 + clients));
    std::this_thread::sleep_for(std::chrono::milliseconds(120));  // the listener is waiting again
    std::atomic<bool> done{false};
    int rc = -1;
    std::thread destroyer([&] {
      rc = QorNetServerDestroy(s.handle);
      done = true;
    });
    if (!WaitFor([&] { return done.load(); }, 5000)) {
      int unblock = ConnectLoopback(s.port);
      destroyer.join();
      if (unblock >= 0) close(unblock);
      ADD_FAILURE() << "destroy waited for a connection";
    } else {
      destroyer.join();
    }
    EXPECT_EQ(rc, 0);
    for (int p : peers) close(p);
    EXPECT_TRUE(ThreadsBecome(threads));
    EXPECT_EQ(Count(cap.Stop(), "]release "), 1 + clients);
  }
}

// A large table's client threads are stopped by several threads at once,
// but the records are released in table order: every client is released
// exactly once, its line after the server's and after the line of the
// entry before it; every connection closed, every thread joined.
TEST(NetServerDestroy, ReleasesEveryClientOfALargeTable) {
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  for (int clients : {5, 23, 40}) {
    LiveCapture cap;
    Server s = StartServer(40);
    ASSERT_NE(s.handle, nullptr);
    std::vector<int> peers;
    for (int i = 0; i < clients; i++) peers.push_back(ConnectLoopback(s.port));
    ASSERT_TRUE(cap.WaitCount("]create ", 1 + clients));
    EXPECT_EQ(QorNetServerDestroy(s.handle), 0);
    EXPECT_TRUE(ThreadsBecome(threads));
    for (int p : peers) {
      EXPECT_TRUE(ClosedByServer(p, 3000));
      close(p);
    }
    std::string out = cap.Stop();
    std::vector<std::string> created = CreatedFor(out, "127.0.0.1");
    ASSERT_EQ(created.size(), static_cast<size_t>(1 + clients));
    const size_t serverRelease = out.find("]release " + created[0] + " ip 127.0.0.1\n");
    ASSERT_NE(serverRelease, std::string::npos);
    // Peers connected one after another take the entries in turn.
    size_t previous = serverRelease;
    for (const std::string &c : created) {
      EXPECT_EQ(Count(out, "]release " + c + " ip 127.0.0.1\n"), 1) << c;
      const size_t at = out.find("]release " + c + " ip 127.0.0.1\n");
      EXPECT_GE(at, previous) << "client " << c << " of " << clients << " released out of table order";
      previous = at;
    }
  }
  EXPECT_EQ(OpenFdCount(), fds);
}

// A server destroyed while peers keep connecting: every client record that
// was made is released, and nothing is left behind (no thread, descriptor or
// unreleased record).  Two destroys race on the same handle.
TEST(NetServerDestroy, WhilePeersKeepConnecting) {
  const int threads = BaseThreadCount();
  const int fds = OpenFdCount();
  for (int round = 0; round < 3; round++) {
    LiveCapture cap;
    const int capFds = OpenFdCount();
    Server s = StartServer(8);
    ASSERT_NE(s.handle, nullptr);
    std::atomic<bool> stop{false};
    std::thread storm([&] {
      for (int i = 0; i < 200 && !stop; i++) {
        int fd = ConnectLoopback(s.port);
        if (fd < 0) break;  // the server is gone
        if (i % 2 == 0) close(fd);
        else {
          ClosedByServer(fd, 2);
          close(fd);
        }
      }
    });
    ASSERT_TRUE(cap.WaitCount("]fd ", 3));
    int r1 = -1, r2 = -1;
    std::thread other([&] { r1 = QorNetServerDestroy(s.handle); });
    r2 = QorNetServerDestroy(s.handle);
    other.join();
    stop = true;
    storm.join();
    // One destroy takes the record down (0, or 1 while the listener still
    // holds it); the other finds it gone (0) or still going (-EINVAL).
    EXPECT_TRUE(r1 == 0 || r1 == 1 || r1 == -EINVAL) << r1;
    EXPECT_TRUE(r2 == 0 || r2 == 1 || r2 == -EINVAL) << r2;
    EXPECT_FALSE(r1 == -EINVAL && r2 == -EINVAL);
    EXPECT_EQ(OpenFdCount(), capFds);
    std::string out = cap.Stop();
    // Every record made (the server's and each client's) was released once.
    // Addresses of released records may be reused, so the lines are counted.
    const size_t created = CreatedFor(out, "127.0.0.1").size();
    EXPECT_GE(created, 2u);
    EXPECT_EQ(static_cast<size_t>(Count(out, "]release ")), created) << out;
  }
  EXPECT_TRUE(ThreadsBecome(threads));
  EXPECT_EQ(OpenFdCount(), fds);
}

// ---------------------------------------------------------------------------
// Running out of descriptors
// ---------------------------------------------------------------------------

// In a forked process whose descriptors are exhausted: waiting peers are
// accepted and closed at once (not left hanging), the accept failure prints
// one line for the whole run of failures, and the server accepts normally
// again once descriptors are free.
TEST(NetServer, ExhaustedDescriptorsDoNotLeavePeersHanging) {
  if (ThreadCount() != 1) GTEST_SKIP() << "needs a single-threaded process to fork";
  char tmpl[] = "/tmp/qor-net-emfile-XXXXXX";
  int outFd = mkstemp(tmpl);
  ASSERT_GE(outFd, 0);
  unlink(tmpl);
  int toParent[2], toChild[2];
  ASSERT_EQ(pipe(toParent), 0);
  ASSERT_EQ(pipe(toChild), 0);
  fflush(stdout);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without the other ends, a parent that gives up lets the child's reads end.
    close(toParent[0]);
    close(toChild[1]);
    dup2(outFd, 1);
    Server s = StartServer(4);
    int port = s.handle != nullptr ? s.port : -1;
    rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = 64;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<int> filler;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
    if (write(toParent[1], &port, sizeof(port)) != sizeof(port)) _exit(2);
    char go;
    if (read(toChild[0], &go, 1) != 1) _exit(3);
    for (int i = 0; i < 4 && !filler.empty(); i++) {
      close(filler.back());
      filler.pop_back();
    }
    if (write(toParent[1], &port, sizeof(port)) != sizeof(port)) _exit(4);
    if (read(toChild[0], &go, 1) != 1) _exit(5);
    int rc = QorNetServerDestroy(s.handle);
    fflush(stdout);
    _exit(rc == 0 && port > 0 ? 0 : 6);
  }
  // ... and a child that ends early ends the parent's reads.
  close(toParent[1]);
  close(toChild[0]);
  int port = -1;
  ASSERT_EQ(read(toParent[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  ASSERT_GT(port, 0);
  for (int i = 0; i < 3; i++) {
    int peer = ConnectLoopback(port);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(ClosedByServer(peer, 5000)) << "peer " << i << " left hanging";
    close(peer);
  }
  char go = 1;
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  ASSERT_EQ(read(toParent[0], &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  int peer = ConnectLoopback(port);
  ASSERT_GE(peer, 0);
  EXPECT_FALSE(ClosedByServer(peer, 300));  // accepted and kept by a client record
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(ClosedByServer(peer, 3000));
  close(peer);
  std::string out;
  char buf[4096];
  ssize_t n;
  for (off_t off = 0; (n = pread(outFd, buf, sizeof(buf), off)) > 0; off += n) out.append(buf, static_cast<size_t>(n));
  close(outFd);
  close(toParent[0]);
  close(toChild[1]);
  EXPECT_EQ(Count(out, "]accept Too many open files\n"), 1) << out;
  EXPECT_EQ(FdLines(out).size(), 1u) << out;
  EXPECT_EQ(CreatedFor(out, "127.0.0.1").size(), 2u) << out;
}

// ---------------------------------------------------------------------------
// Server client records made directly
// ---------------------------------------------------------------------------

TEST(NetServerClient, CreateAndDestroyPrintTheirLinesAndEndTheThread) {
  const int threads = BaseThreadCount();
  QorNetServerClient *c = nullptr;
  std::string out = qortest::CaptureStdout([&] {
    c = QorNetServerClientCreate(nullptr, nullptr, 8080, 4660, "10.1.2.3", "0.0.0.0", nullptr);
  });
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Count(out, CreateLine(c, "10.1.2.3")), 1) << out;
  EXPECT_EQ(Count(out, "\n"), 1) << out;
  EXPECT_TRUE(ThreadsBecome(threads + 1));
  EXPECT_TRUE(WaitFor([] { return ThreadsNamed("10.1.2.3") == 1; }, 2000));
  int rc = -1;
  out = qortest::CaptureStdout([&] { rc = QorNetServerClientDestroy(c); });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Count(out, ReleaseLine(c, "10.1.2.3")), 1) << out;
  EXPECT_EQ(Count(out, "\n"), 1) << out;
  EXPECT_TRUE(ThreadsBecome(threads));
}

TEST(NetServerClient, BadTextsGiveNull) {
  const int threads = BaseThreadCount();
  const char *cases[][2] = {{nullptr, "0.0.0.0"}, {"", "0.0.0.0"}, {"10.0.0.1", nullptr}, {"10.0.0.1", ""}};
  for (auto &c : cases) {
    QorNetServerClient *h = reinterpret_cast<QorNetServerClient *>(1);
    std::string out = qortest::CaptureStdout([&] { h = QorNetServerClientCreate(nullptr, nullptr, 1, 2, c[0], c[1], nullptr); });
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(out, "");
  }
  EXPECT_TRUE(ThreadsBecome(threads));
}

// Texts are kept cut to 39 characters; the thread's name is made from the
// caller's text (the thread module shortens it).
TEST(NetServerClient, LongTextsAreCut) {
  const std::string ip45(45, '7');
  QorNetServerClient *c = nullptr;
  std::string out = qortest::CaptureStdout([&] {
    c = QorNetServerClientCreate(nullptr, nullptr, 1, 2, ip45.c_str(), ip45.c_str(), nullptr);
  });
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(Count(out, CreateLine(c, ip45.substr(0, 39))), 1) << out;
  out = qortest::CaptureStdout([&] { EXPECT_EQ(QorNetServerClientDestroy(c), 0); });
  EXPECT_EQ(Count(out, ReleaseLine(c, ip45.substr(0, 39))), 1) << out;
}

// Many threads creating and destroying client records at once, some of them
// destroying the same record twice concurrently.
TEST(NetServerClient, ConcurrentCreateAndDestroy) {
  const int threads = BaseThreadCount();
  LiveCapture cap;
  std::atomic<int> bad{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 6; w++) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 8; i++) {
        QorNetServerClient *c = QorNetServerClientCreate(reinterpret_cast<void *>(static_cast<uintptr_t>(w)), nullptr, w,
                                                         i, "10.9.9.9", "10.0.0.1", nullptr);
        if (c == nullptr) {
          bad++;
          continue;
        }
        if (i % 4 == 0) {
          int r1 = -1;
          std::thread twin([&] { r1 = QorNetServerClientDestroy(c); });
          int r2 = QorNetServerClientDestroy(c);
          twin.join();
          // Destroy once: the other call finds the record gone or going.
          if (!((r1 == 0 || r1 == 1 || r1 == -EINVAL) && (r2 == 0 || r2 == 1 || r2 == -EINVAL))) bad++;
          if (r1 == -EINVAL && r2 == -EINVAL) bad++;
        } else if (QorNetServerClientDestroy(c) != 0) {
          bad++;
        }
      }
    });
  }
  for (auto &t : workers) t.join();
  EXPECT_EQ(bad, 0);
  EXPECT_TRUE(ThreadsBecome(threads));
  std::string out = cap.Stop();
  std::vector<std::string> created = CreatedFor(out, "10.9.9.9");
  EXPECT_EQ(created.size(), 48u);
  EXPECT_EQ(Count(out, "]release "), 48);
}
