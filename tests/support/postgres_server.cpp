/*
 * Builds a database cluster with initdb in a fresh folder, runs postgres on it as a child process
 * and polls until a connection succeeds. Stopping signals that child, reaps it and deletes the
 * folder. Both programs are launched through one fork helper that gives up root when the tests run
 * as root, and their logs are quoted in the errors. The shared server is created at most once per
 * process, with the reason stored when there is none. Freezing a server reads /proc to find its
 * direct children.
 */
#include "support/postgres_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "store/postgres.h"
#include "support/test_util.h"

namespace vorna::testing {
namespace {

namespace fs = std::filesystem;

std::string binDir() {
  const char* dir = std::getenv("VORNA_POSTGRES_BIN");
  // A variable that is set but empty counts as unset.
  return dir && *dir ? dir : "/usr/lib/postgresql/15/bin";
}

std::string missingBinaries() {
  for (const char* name : {"initdb", "postgres"}) {
    if (::access((binDir() + "/" + name).c_str(), X_OK) != 0) {
      return "PostgreSQL server binaries not found in " + binDir() +
             " (install the postgresql package); skipping";
    }
  }
  return "";
}

// At most the last 2000 bytes, since the reason for a failure stands at the end; an unreadable log
// gives an empty string.
std::string tail(const fs::path& log) {
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::string all = text.str();
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

// The account the server runs as: the postgres user when we are root, else ourselves.
struct Account {
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  bool switchUser = false;
};

Account serverAccount() {
  Account account;
  if (::geteuid() != 0) return account;
  const passwd* pw = ::getpwnam("postgres");
  if (pw == nullptr) throw std::runtime_error("running as root, but there is no postgres user");
  account.uid = pw->pw_uid;
  account.gid = pw->pw_gid;
  account.switchUser = true;
  return account;
}

// Starts argv as the account with both output streams in log; returns the child's pid.
pid_t spawnAs(const Account& account, const std::vector<std::string>& argv, const fs::path& log,
              bool dieWithParent) {
  // Built before the fork because allocating memory in the child would not be async-signal-safe.
  // The pointers borrow from argv, which outlives the call.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string logPath = log.string();
  // Taken before the fork so that the child can tell whether its parent is still the same process.
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    sigset_t none;
    // A blocked signal stays blocked across fork and execv; with an inherited mask the server
    // might never see the SIGINT that stops it.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (account.switchUser) {
      // Groups go first and the user last: after setuid the process no longer has the right to
      // change its groups.
      if (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 ||
          ::setuid(account.uid) != 0) {
        _exit(126);
      }
    }
    // After the change of user, which would clear it: a test process that dies leaves no
    // server behind.
    if (dieWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGINT);
      // The parent may have died before prctl took effect, and then no signal would ever come; a
      // changed parent pid reveals that.
      if (::getppid() != parent) _exit(1);
    }
    ::execv(args[0], args.data());
    // Reached only when execv fails. _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

PostgresServer::PostgresServer(Options options) : tcp_(options.tcp) {
  if (std::string why = missingBinaries(); !why.empty()) throw std::runtime_error(why);
  std::string pattern = "/tmp/vorna-pg-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  try {
    start(options);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the child and the
    // folder are cleaned up here.
    stop();
    throw;
  }
}

void PostgresServer::start(const Options& options) {
  const Account account = serverAccount();
  // mkdtemp leaves the folder to the calling user alone; initdb, running as the account, has to
  // create the data folder in it.
  if (::chown(dir_.c_str(), account.uid, account.gid) != 0) {
    throw std::runtime_error("chown of " + dir_.string() + " failed");
  }
  // Others may pass through the folder to a path they know, such as the socket, but cannot list
  // it.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path data = dir_ / "data";
  pid_t initdb =
      spawnAs(account,
              {binDir() + "/initdb", "-D", data.string(), "-U", "postgres", "--auth=trust",
               "--no-sync", "--no-instructions", "-E", "UTF8", "--locale=C"},
              dir_ / "initdb.log", false);
  int status = waitExit(initdb);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("initdb failed:\n" + tail(dir_ / "initdb.log"));
  }
  // Without TCP the port stays 5432 and only names the socket file; as each server has its own
  // folder, equal numbers do not clash.
  if (tcp_) port_ = freePort();
  std::vector<std::string> argv = {binDir() + "/postgres",
                                   "-D",
                                   data.string(),
                                   "-k",
                                   dir_.string(),
                                   "-p",
                                   std::to_string(port_),
                                   "-c",
                                   std::string("listen_addresses=") + (tcp_ ? "127.0.0.1" : ""),
                                   "-c",
                                   "max_connections=40",
                                   "-c",
                                   "shared_buffers=16MB"};
  if (!options.durable) {
    for (const char* setting : {"fsync=off", "synchronous_commit=off", "full_page_writes=off"}) {
      argv.insert(argv.end(), {"-c", setting});
    }
  }
  pid_ = spawnAs(account, argv, dir_ / "server.log", true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    int childStatus = 0;
    // Notices a server that exits early instead of polling until the deadline. It is reaped by
    // this call, so pid_ is cleared to keep stop() from signalling a pid the system may have
    // reused.
    if (::waitpid(pid_, &childStatus, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("postgres ended at start:\n" + tail(dir_ / "server.log"));
    }
    try {
      // A connection that opens is the sign of readiness; failures are retried every 20 ms until
      // 30 seconds have passed.
      store::Connection probe(target());
      return;
    } catch (const std::exception& e) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error(std::string("postgres did not accept connections: ") + e.what() +
                                 "\n" + tail(dir_ / "server.log"));
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PostgresServer::~PostgresServer() { stop(); }

void PostgresServer::stop() {
  if (pid_ > 0) {
    // Fast shutdown: open connections are ended, nothing is kept.
    ::kill(pid_, SIGINT);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    // Zero means the child is still running. After 10 seconds it is killed outright and then
    // waited for, so that no zombie remains.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        waitExit(pid_);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

namespace {
std::string& unavailableReason() {
  static std::string reason;
  return reason;
}
}  // namespace

PostgresServer* PostgresServer::shared() {
  // The initialiser runs once, so a failed start is remembered as well: later calls get nullptr at
  // once and the failure is reported a single time.
  static std::unique_ptr<PostgresServer> server = []() -> std::unique_ptr<PostgresServer> {
    if (std::string why = missingBinaries(); !why.empty()) {
      unavailableReason() = why;
      return nullptr;
    }
    try {
      return std::make_unique<PostgresServer>(Options{});
    } catch (const std::exception& e) {
      // Binaries present but no server: a fault of this machine that must not pass as a skip.
      ADD_FAILURE() << e.what();
      unavailableReason() = std::string("PostgreSQL could not start: ") + e.what();
      return nullptr;
    }
  }();
  return server.get();
}

std::string PostgresServer::unavailable() { return unavailableReason(); }

std::string PostgresServer::target(const std::string& database) const {
  // libpq takes a host that begins with a slash as the folder of the Unix socket, and the port
  // selects the socket file in it.
  return "host=" + dir_.string() + " port=" + std::to_string(port_) +
         " user=postgres dbname=" + database;
}

std::string PostgresServer::tcpTarget(const std::string& database) const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=" + database;
}

std::string PostgresServer::freshDatabase() {
  // Our own counter, not input: the name is safe to put into the statement.
  const std::string name = "vorna_test_" + std::to_string(++databases_);
  // CREATE DATABASE needs a connection to a database that already exists, here the default one.
  // The counter belongs to the object, so the first name on each server is vorna_test_1.
  store::Connection admin(target());
  admin.exec("CREATE DATABASE " + name);
  return target(name);
}

namespace {

// The processes whose parent is `parent`, from /proc/<pid>/stat ("pid (name) state ppid ...").
std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ignored;
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc", ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The name may itself hold spaces and parentheses, so the last ')' ends it: "12 (a) b) S 7"
    // gives state S and parent 7. A process that has vanished gives an empty line and is skipped.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace

FrozenServer::FrozenServer(const PostgresServer& server) {
  if (server.pid() <= 0) throw std::runtime_error("the server is not running");
  // The postmaster first, so that it starts nothing new meanwhile.
  if (::kill(server.pid(), SIGSTOP) != 0) throw std::runtime_error("SIGSTOP failed");
  stopped_.push_back(server.pid());
  for (pid_t child : childrenOf(server.pid())) {
    // A child that ended since the listing is left out, so only processes really signalled are
    // continued later.
    if (::kill(child, SIGSTOP) == 0) stopped_.push_back(child);
  }
}

FrozenServer::~FrozenServer() {
  for (pid_t pid : stopped_) ::kill(pid, SIGCONT);
}

}  // namespace vorna::testing
