/*
 * Starts a program by fork and exec and follows it through its process id until it is reaped.
 * Whatever allocates memory is prepared before the fork, and the constructor returns only after
 * exec has succeeded or its error has come back. From then on pid_ above 0 means a child still to
 * be reaped; Running and Kill both reap it and reset pid_ to -1, while status_ keeps the result
 * for Wait. RunCapture builds on this, reading the pipe before it waits.
 */
#include "tests/support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char **environ;

namespace {

// How often Wait looks whether the child has gone.
constexpr auto kWaitPoll = std::chrono::milliseconds(5);

std::string NameOf(const std::string &entry) {
  return entry.substr(0, entry.find('='));
}

// An inherited entry is left out when its name is in unset or env, so no name appears twice: A=1
// inherited with A=2 in env leaves only A=2. A name in both lists ends up set, as env is added
// last.
std::vector<std::string> Environment(const ChildProcess::Options &o) {
  std::vector<std::string> out;
  auto dropped = [&](const std::string &name) {
    for (const auto &u : o.unset)
      if (u == name) return true;
    for (const auto &e : o.env)
      if (NameOf(e) == name) return true;
    return false;
  };
  for (char **e = environ; *e; ++e)
    if (!dropped(NameOf(*e))) out.emplace_back(*e);
  out.insert(out.end(), o.env.begin(), o.env.end());
  return out;
}

// The pointers lead into the strings themselves, so the vector must stay alive and unchanged until
// exec; the closing null ends the list for it.
std::vector<char *> Pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (auto &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(Options o) {
  if (o.argv.empty()) throw std::runtime_error("no program to start");
  std::vector<std::string> env = Environment(o);
  std::vector<char *> cargv = Pointers(o.argv), cenv = Pointers(env);
  const std::string log = o.log.empty() ? "/dev/null" : o.log;
  const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) throw std::runtime_error("cannot open " + log + ": " + std::strerror(errno));
  // Without pipe_stdout the -1 stays and becomes stdout_fd_, meaning no pipe.
  int pipe_fds[2] = {-1, -1};
  if (o.pipe_stdout && pipe2(pipe_fds, O_CLOEXEC) != 0) {
    close(out);
    throw std::runtime_error("pipe failed");
  }
  // exec failures travel back through a close-on-exec pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect would send no signal; a changed parent id
    // reveals that.
    if (getppid() != parent) _exit(127);
    const int null_in = open("/dev/null", O_RDONLY);
    // Copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive exec while the
    // originals close.
    dup2(null_in, 0);
    dup2(o.pipe_stdout ? pipe_fds[1] : out, 1);
    dup2(out, 2);
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    execvpe(cargv[0], cargv.data(), cenv.data());
    const int err = errno;
    (void)!write(report[1], &err, sizeof err);
    _exit(127);
  }
  setpgid(pid, pid);  // both sides, so the group exists before either goes on
  // With this copy open, the read below would never see the end of the pipe after a successful
  // exec.
  close(report[1]);
  close(out);
  if (o.pipe_stdout) close(pipe_fds[1]);
  int err = 0;
  // Blocks until exec closes the child's end (0 bytes) or the child writes its errno.
  const ssize_t n = read(report[0], &err, sizeof err);
  close(report[0]);
  pid_ = pid;
  stdout_fd_ = pipe_fds[0];
  if (n == sizeof err) {
    // A throwing constructor gets no destructor call, so the child is reaped and the pipe closed
    // here.
    Kill();
    throw std::runtime_error("cannot start " + o.argv[0] + ": " + std::strerror(err));
  }
}

ChildProcess::ChildProcess(ChildProcess &&other) noexcept
    : pid_(other.pid_), stdout_fd_(other.stdout_fd_), status_(other.status_) {
  other.pid_ = -1;
  other.stdout_fd_ = -1;
}

ChildProcess &ChildProcess::operator=(ChildProcess &&other) noexcept {
  if (this != &other) {
    Kill();
    pid_ = other.pid_;
    stdout_fd_ = other.stdout_fd_;
    status_ = other.status_;
    other.pid_ = -1;
    other.stdout_fd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  Kill();
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == 0) return true;
  if (r == pid_) status_ = status;
  // The group may outlive its leader; it is killed all the same.
  kill(-pid_, SIGKILL);
  pid_ = -1;
  return false;
}

void ChildProcess::Kill() {
  // Comes before the pid_ check because Running reaps the child but leaves the pipe open.
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
  if (pid_ <= 0) return;
  kill(-pid_, SIGKILL);
  kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
  pid_ = -1;
}

void ChildProcess::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds cap) {
  const auto end = std::chrono::steady_clock::now() + cap;
  // The child is looked at before the clock, so a cap of 0 still notices one that has exited.
  while (Running()) {
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(kWaitPoll);
  }
  // The raw waitpid status: exit code 3 comes back as 768.
  return status_;
}

std::string RunCapture(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                       bool *ok, std::chrono::milliseconds cap) {
  ChildProcess::Options o;
  o.argv = argv;
  o.env = env;
  o.pipe_stdout = true;
  ChildProcess child(o);
  std::string out;
  // One deadline covers reading and waiting: 7 s of a 10 s cap spent reading leaves 3 s for the
  // exit.
  const auto end = std::chrono::steady_clock::now() + cap;
  char buf[4096];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{child.StdoutFd(), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = read(child.StdoutFd(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
  const int status = child.Wait(std::max(left, std::chrono::milliseconds(0)));
  // The -1 of a reached cap is ruled out before the macros decode it.
  if (ok) *ok = status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return out;
}

ChildProcess StartCpuLoad(int seconds) {
  // hardware_concurrency may return 0 when the count is unknown; one core is then loaded.
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  ChildProcess::Options o;
  o.argv = {"stress-ng", "--quiet", "--cpu", std::to_string(cores), "--timeout",
            std::to_string(seconds) + "s"};
  return ChildProcess(o);
}
