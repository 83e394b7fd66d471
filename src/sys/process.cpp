#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/blocking.h"
#include "base/error.h"
#include "base/quote.h"
#include "base/text.h"
#include "sys/files.h"
#include "sys/out_of_memory.h"

extern char** environ;

namespace vorna::sys {

namespace {

using Fd = UniqueFd;

struct Pipe {
  Fd read, write;
};

Pipe makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe: " + errnoText(errno));
  return {Fd(fds[0]), Fd(fds[1])};
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string envValue(const Command& command, const std::string& name) {
  std::optional<std::string> value;
  for (const auto& e : command.env) {
    if (e.name == name) value = e.value;
  }
  if (value) return *value;
  if (command.baseEnvironment == BaseEnvironment::kEmpty) return {};
  const char* inherited = std::getenv(name.c_str());
  return inherited != nullptr ? inherited : "";
}

// A bare program name is looked up on the PATH the child will have.
std::string lookPath(const Command& command) {
  const std::string& name = command.argv[0];
  if (name.find('/') != std::string::npos) return name;
  std::string path = envValue(command, "PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
    start = end + 1;
  }
  throw Error("exec: " + quote(name) + ": executable file not found in $PATH");
}

std::vector<std::string> buildEnvironment(const Command& command) {
  std::vector<std::string> env;
  auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  if (command.baseEnvironment == BaseEnvironment::kInherit) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  }
  for (const auto& var : command.env) {
    std::erase_if(env, [&](const std::string& entry) { return nameOf(entry) == var.name; });
    env.push_back(var.name + "=" + var.value);
  }
  return env;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Feeds standard input and drains captured output with poll(), so a child that writes a lot
// before reading (or the other way round) cannot deadlock with the parent.
// Writes the input and reads the captured outputs. Writing stops when `childEnded` becomes
// readable: a child that has exited reads nothing more, and a background process it left
// holding the input open must not keep the caller waiting.
// When `abandon` becomes readable, it stops altogether (the child was released).
void pumpIo(Fd in, std::string input, int childEnded, int abandon, Fd out, std::string* outText,
            Fd err, std::string* errText) {
  // Writing to a child that stopped reading must fail with EPIPE, not raise SIGPIPE.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  if (in) fcntl(in.get(), F_SETFL, fcntl(in.get(), F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  if (in && input.empty()) in.reset();
  char buf[65536];
  while (in || out || err) {
    pollfd fds[5];
    int n = 0;
    fds[n++] = {abandon, POLLIN, 0};
    if (in) fds[n++] = {in.get(), POLLOUT, 0};
    if (in) fds[n++] = {childEnded, POLLIN, 0};
    if (out) fds[n++] = {out.get(), POLLIN, 0};
    if (err) fds[n++] = {err.get(), POLLIN, 0};
    if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == abandon) return;
      if (fd == childEnded) {
        in.reset();
        continue;
      }
      if (in && fd == in.get()) {
        ssize_t w = ::write(fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) in.reset();
        continue;
      }
      Fd& src = (out && fd == out.get()) ? out : err;
      std::string* dst = (&src == &out) ? outText : errText;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        dst->append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        src.reset();
      }
    }
  }
}

}  // namespace

std::string signalDescription(int signal) {
  const char* text = sigdescr_np(signal);
  if (text == nullptr) return "signal " + std::to_string(signal);
  return asciiLower(text);
}

std::string ExitStatus::describe() const {
  if (signal != 0) return "signal: " + signalDescription(signal);
  return "exit status " + std::to_string(code);
}

struct ChildProcess::Impl {
  pid_t pid = -1;
  std::mutex mu;    // guards reaped and status
  std::mutex ioMu;  // serialises joining the I/O thread
  bool reaped = false;
  ExitStatus status;
  std::thread io;
  Fd childEnded;         // signalled once the child has ended: the I/O thread stops writing
  Fd abandon;            // signalled when the child is released: the I/O thread ends
  std::string out, err;  // written by the I/O thread until it is joined

  // Blocks until the child has ended, without reaping it (so its pid stays reserved).
  void awaitExit() const {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  bool hasExited() const {
    siginfo_t info{};
    info.si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) return true;
    return info.si_pid != 0;
  }
  ProcessResult finish() {
    {
      std::lock_guard lock(mu);
      reap();
    }
    if (childEnded) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(childEnded.get(), &one, sizeof one);
    }
    joinIo();
    std::lock_guard lock(mu);
    return {status, out, err};
  }
  void reap() {
    if (!reaped) {
      int raw = 0;
      const BlockingRegion waitingOnChild;
      while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      if (WIFSIGNALED(raw)) {
        status = {-1, WTERMSIG(raw)};
      } else {
        status = {WEXITSTATUS(raw), 0};
      }
      reaped = true;
    }
  }
  void joinIo() {
    std::lock_guard lock(ioMu);
    if (io.joinable()) io.join();
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  kill(SIGKILL);
  impl_->finish();
}

pid_t ChildProcess::pid() const { return impl_->pid; }

ProcessResult ChildProcess::wait() {
  // The child's end, not its input's, ends the wait: the I/O thread then stops writing input
  // that nobody may read, and ends once the captured outputs are closed.
  impl_->awaitExit();
  return impl_->finish();
}

std::optional<ProcessResult> ChildProcess::waitFor(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The child's end makes its pidfd readable; without one (older kernels), look every 5 ms.
  const Fd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, impl_->pid, 0)));
  while (!impl_->hasExited()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (pidFd) {
      pollfd p{pidFd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT32_MAX)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  return impl_->finish();
}

void ChildProcess::release() {
  if (!impl_) return;
  if (impl_->abandon) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(impl_->abandon.get(), &one, sizeof one);
  }
  impl_->joinIo();
  impl_.reset();
}

void ChildProcess::kill(int signal) {
  std::lock_guard lock(impl_->mu);
  if (!impl_->reaped) ::kill(impl_->pid, signal);
}

ChildProcess startProcess(const Command& command) {
  if (command.argv.empty()) throw Error("exec: no command");
  std::string program = lookPath(command);
  if (!command.dir.empty()) {
    struct stat st {};
    if (::stat(command.dir.c_str(), &st) != 0) {
      throw Error("chdir " + command.dir.string() + ": " + errnoText(errno));
    }
  }

  SpawnSetup setup;
  Pipe in, out, err;
  Fd childEnded;
  if (command.stdinData) {
    childEnded = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!childEnded) throw Error("eventfd: " + errnoText(errno));
    in = makePipe();
    posix_spawn_file_actions_adddup2(&setup.actions, in.read.get(), 0);
  } else if (command.stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, command.stdinFd, 0);
  } else if (!command.inheritStdin) {
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  auto route = [&](const OutputTarget& target, int childFd, Pipe& pipe) {
    switch (target.kind()) {
      case OutputTarget::Kind::kCapture:
        pipe = makePipe();
        posix_spawn_file_actions_adddup2(&setup.actions, pipe.write.get(), childFd);
        break;
      case OutputTarget::Kind::kFd:
        posix_spawn_file_actions_adddup2(&setup.actions, target.descriptor(), childFd);
        break;
      case OutputTarget::Kind::kDiscard:
        posix_spawn_file_actions_addopen(&setup.actions, childFd, "/dev/null", O_WRONLY, 0);
        break;
      case OutputTarget::Kind::kStdout:
        posix_spawn_file_actions_adddup2(&setup.actions, 1, childFd);
        break;
      case OutputTarget::Kind::kInherit:
        break;
    }
  };
  route(command.out, 1, out);
  route(command.err, 2, err);
  if (!command.dir.empty())
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.dir.c_str());
  // Nothing of the parent's beyond the standard streams: no listening sockets, no pipes of
  // other children (a leaked pipe end would keep their readers waiting).
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvStrings = command.argv;
  std::vector<std::string> envStrings = buildEnvironment(command);
  std::vector<char*> argv = cStrings(argvStrings);
  std::vector<char*> envp = cStrings(envStrings);

  auto impl = std::make_unique<ChildProcess::Impl>();
  impl->childEnded = std::move(childEnded);
  int rc = posix_spawn(&impl->pid, program.c_str(), &setup.actions, &setup.attr, argv.data(),
                       envp.data());
  if (rc != 0) throw Error("fork/exec " + program + ": " + errnoText(rc));

  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (in.write || out.read || err.read) {
    impl->abandon = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->abandon) throw Error("eventfd: " + errnoText(errno));
    ChildProcess::Impl* raw = impl.get();
    impl->io = std::thread(
        [](auto... args) {
          guardThread("collecting a program's output", [&] { pumpIo(std::move(args)...); });
        },
        std::move(in.write), command.stdinData.value_or(""), impl->childEnded.get(),
        impl->abandon.get(), std::move(out.read), &raw->out, std::move(err.read), &raw->err);
  }
  return ChildProcess(std::move(impl));
}

ProcessResult runProcess(const Command& command) { return startProcess(command).wait(); }

ProcessResult runChecked(const Command& command) {
  ProcessResult result = runProcess(command);
  if (!result.status.success()) throw Error(result.status.describe());
  return result;
}

}  // namespace vorna::sys
