#include "tests/support/FaultyReads.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr int kBlock = -1;
constexpr int kSlow = -2;
std::atomic<int> g_slow_ms{0};
std::atomic<int> g_errno{0};  // 0: reads pass; kBlock: they wait for Heal
std::atomic<int> g_blocked{0};
// Never destroyed: a read still blocked at the process's exit would hold the condition
// variable's destructor, and with it the exit, for good.
std::mutex &g_mutex = *new std::mutex;
std::condition_variable &g_healed = *new std::condition_variable;
std::atomic<dev_t> g_dev{0};
std::atomic<ino_t> g_ino{0};

template <typename F>
F Next(const char *name) {
  static_assert(sizeof(F) == sizeof(void *));
  void *f = dlsym(RTLD_NEXT, name);
  if (!f) throw std::runtime_error(std::string("no next ") + name);
  return reinterpret_cast<F>(f);
}

void Arm(const std::string &path, int err);

#ifdef QV_FAULTY_READS_FROM_ENV
// Loaded into another program (LD_PRELOAD), the test steers it through the file system:
// once the file QV_HANG_READS_WHEN names exists, every read of QV_HANG_READS_OF blocks, and
// the first one that does creates QV_HANG_READS_WHEN's name with ".hung" added.
void ArmFromEnv() {
  static const char *const of = getenv("QV_HANG_READS_OF");
  static const char *const when = getenv("QV_HANG_READS_WHEN");
  static std::atomic<bool> armed{false};
  if (!of || !when || armed.load()) return;
  const int saved = errno;
  if (access(when, F_OK) == 0 && !armed.exchange(true)) {
    try {
      Arm(of, kBlock);
    } catch (const std::exception &) {
      // No such file: nothing to block.
    }
  }
  errno = saved;
}

void TellHung() {
  static std::atomic<bool> told{false};
  const char *const when = getenv("QV_HANG_READS_WHEN");
  if (!when || told.exchange(true)) return;
  const int fd = open((std::string(when) + ".hung").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
}
#else
void ArmFromEnv() {}
void TellHung() {}
#endif

// Whether a read of fd must fail; sets errno when so. A blocked read waits here.
bool Fails(int fd) {
  ArmFromEnv();
  if (g_errno.load() == 0) return false;
  const int saved = errno;
  struct stat st {};
  const bool ours = fstat(fd, &st) == 0 && st.st_dev == g_dev.load() && st.st_ino == g_ino.load();
  errno = saved;
  if (!ours) return false;
  if (g_errno.load() == kBlock) {
    std::unique_lock lock(g_mutex);
    ++g_blocked;
    TellHung();
    g_healed.wait(lock, [] { return g_errno.load() != kBlock; });
    --g_blocked;
  }
  if (g_errno.load() == kSlow) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_slow_ms.load()));
    return false;
  }
  const int err = g_errno.load();
  if (err != 0) errno = err;
  return err != 0;
}

void Arm(const std::string &path, int err) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
  g_dev.store(st.st_dev);
  g_ino.store(st.st_ino);
  std::lock_guard lock(g_mutex);
  g_errno.store(err);
}

}  // namespace

namespace faulty {

void FailReads(const std::string &path, int err) {
  Arm(path, err);
}

void BlockReads(const std::string &path) {
  Arm(path, kBlock);
}

void SlowReads(const std::string &path, int ms) {
  g_slow_ms.store(ms);
  Arm(path, kSlow);
}
int BlockedReads() {
  return g_blocked.load();
}

void Heal() {
  {
    std::lock_guard lock(g_mutex);
    g_errno.store(0);
  }
  g_healed.notify_all();
}

}  // namespace faulty

// The C library's read calls, each first asking whether the read must fail.
extern "C" {

ssize_t read(int fd, void *buf, size_t n) {
  static const auto next = Next<ssize_t (*)(int, void *, size_t)>("read");
  return Fails(fd) ? -1 : next(fd, buf, n);
}

ssize_t pread(int fd, void *buf, size_t n, off_t at) {
  static const auto next = Next<ssize_t (*)(int, void *, size_t, off_t)>("pread");
  return Fails(fd) ? -1 : next(fd, buf, n, at);
}

ssize_t pread64(int fd, void *buf, size_t n, off64_t at) {
  static const auto next = Next<ssize_t (*)(int, void *, size_t, off64_t)>("pread64");
  return Fails(fd) ? -1 : next(fd, buf, n, at);
}

ssize_t readv(int fd, const struct iovec *iov, int count) {
  static const auto next = Next<ssize_t (*)(int, const struct iovec *, int)>("readv");
  return Fails(fd) ? -1 : next(fd, iov, count);
}

ssize_t preadv(int fd, const struct iovec *iov, int count, off_t at) {
  static const auto next = Next<ssize_t (*)(int, const struct iovec *, int, off_t)>("preadv");
  return Fails(fd) ? -1 : next(fd, iov, count, at);
}

ssize_t __read_chk(int fd, void *buf, size_t n, size_t size) {
  static const auto next = Next<ssize_t (*)(int, void *, size_t, size_t)>("__read_chk");
  return Fails(fd) ? -1 : next(fd, buf, n, size);
}

}  // extern "C"
