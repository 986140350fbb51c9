// The EINTR-safe calls: each finishes its whole job although signals keep interrupting it,
// and reports the real cause (never EINTR) when it fails.
#include "platform/posix_io.h"

#include <pthread.h>
#include <signal.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace platform::posix;

void Ignore(int) {}

// A signal handler installed without SA_RESTART, so a blocked call really returns EINTR.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction sa {};
    sa.sa_handler = Ignore;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGUSR1, &sa, &old_);
  }
  ~InterruptingSignal() { sigaction(SIGUSR1, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// Runs `reader` on a thread and interrupts it with signals while `feed` delivers its input
// piece by piece; the reader must still get all of it.
template <class Reader, class Feed>
void RunInterrupted(Reader reader, Feed feed, std::size_t pieces) {
  InterruptingSignal signal;
  std::atomic<bool> done{false};
  std::thread t([&] {
    reader();
    done = true;
  });
  for (std::size_t i = 0; i < pieces; ++i) {
    for (int k = 0; k < 3 && !done; ++k) pthread_kill(t.native_handle(), SIGUSR1);
    std::this_thread::yield();
    feed(i);
  }
  t.join();
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    RobustClose(fd[0]);
    RobustClose(fd[1]);
  }
};

TEST(PosixIoTest, ReadExactGetsEveryByteThroughInterruptions) {
  Pipe p;
  constexpr std::size_t kPieces = 64;
  std::vector<BYTE> got(kPieces, 0);
  bool ok = false;
  RunInterrupted([&] { ok = RobustReadExact(p.fd[0], got.data(), got.size()); },
                 [&](std::size_t i) {
                   const BYTE b = static_cast<BYTE>(i);
                   ASSERT_TRUE(RobustWriteAll(p.fd[1], std::span(&b, 1)));
                 },
                 kPieces);
  EXPECT_TRUE(ok);
  for (std::size_t i = 0; i < kPieces; ++i) EXPECT_EQ(got[i], i);
}

TEST(PosixIoTest, EndOfDataBeforeTheCountIsAFailureWithoutErrno) {
  Pipe p;
  const BYTE two[2] = {1, 2};
  ASSERT_TRUE(RobustWriteAll(p.fd[1], two));
  RobustClose(p.fd[1]);
  p.fd[1] = -1;
  BYTE buf[4];
  errno = EINTR;
  EXPECT_FALSE(RobustReadExact(p.fd[0], buf, sizeof buf));
  EXPECT_EQ(errno, 0);
}

TEST(PosixIoTest, FailuresReportTheirCause) {
  EXPECT_EQ(RobustOpen("/nonexistent-dir/x", 0), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(Win32ErrorFromErrno(errno), ERROR_FILE_NOT_FOUND);
  BYTE b = 0;
  EXPECT_EQ(RobustRead(-1, &b, 1), -1);
  EXPECT_EQ(errno, EBADF);

  // A peer that is gone: EPIPE (not a signal) with MSG_NOSIGNAL.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  RobustClose(sv[1]);
  const BYTE data[3] = {1, 2, 3};
  EXPECT_FALSE(RobustSendAll(sv[0], data, MSG_NOSIGNAL));
  EXPECT_EQ(errno, EPIPE);
  RobustClose(sv[0]);

  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "/nonexistent-dir/socket");
  EXPECT_EQ(RobustConnect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, 1000), -1);
  EXPECT_EQ(errno, ENOENT);
  RobustClose(s);
}

TEST(PosixIoTest, SocketCallsCarryWholeMessagesAndPollTimesOut) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  pollfd p{sv[0], POLLIN, 0};
  EXPECT_EQ(RobustPoll(&p, 1, 0), 0);  // nothing to read yet

  std::vector<BYTE> message(256 * 1024);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<BYTE>(i * 7);
  std::vector<BYTE> got(message.size());
  bool received = false;
  std::thread t([&] { received = RobustRecvExact(sv[0], got.data(), got.size(), 0); });
  EXPECT_TRUE(RobustSendAll(sv[1], message, MSG_NOSIGNAL));
  t.join();
  EXPECT_TRUE(received);
  EXPECT_EQ(got, message);

  EXPECT_TRUE(RobustSendAll(sv[1], std::span(message).first(1), MSG_NOSIGNAL));
  EXPECT_EQ(RobustPoll(&p, 1, -1), 1);
  EXPECT_EQ(RobustRecv(sv[0], got.data(), got.size(), 0), 1);
  RobustClose(sv[0]);
  RobustClose(sv[1]);
}

TEST(PosixIoTest, PositionedCallsLeaveTheFilePositionAlone) {
  char path[] = "/tmp/orb-posix-io-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  const BYTE data[5] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(RobustPwriteAll(fd, data, 3));
  BYTE head[3] = {9, 9, 9};
  ASSERT_TRUE(RobustPreadExact(fd, head, 3, 0));  // the gap reads as zeros
  EXPECT_EQ(head[0], 0);
  std::vector<BYTE> tail = {7};
  ASSERT_TRUE(RobustPreadToEnd(fd, 4, &tail));
  EXPECT_EQ(tail, (std::vector<BYTE>{7, 2, 3, 4, 5}));
  BYTE past[2];
  EXPECT_FALSE(RobustPreadExact(fd, past, 2, 7));
  ASSERT_TRUE(RobustFtruncate(fd, 2));
  std::string all;
  ASSERT_TRUE(RobustReadAll(fd, all));  // the position never moved from 0
  EXPECT_EQ(all, std::string(2, '\0'));
  RobustClose(fd);
}

}  // namespace
