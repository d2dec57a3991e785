/*
 * Runs a private RabbitMQ broker for tests, with its own epmd, loopback ports and temporary
 * directory. Start picks the ports and node name, writes the config files, launches epmd, then the
 * broker, and finally creates the user through rabbitmqctl. Every child goes through Spawn with
 * the environment built by Env, so server and control tool agree on node name, epmd port and home
 * directory. The process ids and the directory held in the object record what is left to clean up,
 * and Shutdown clears each one as it is released.
 */
#include "rabbit_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "support/net.h"

extern char** environ;

namespace hj::testing {

namespace {

constexpr const char* kRabbitBin = "/usr/lib/rabbitmq/bin";

// Free loopback ports; one process never gets the same port twice.
std::vector<int> FreePorts(int n) {
  std::vector<int> ports;
  for (int i = 0; i < n; ++i) ports.push_back(test::FreePort());
  return ports;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Builds the null-terminated pointer array that execve expects. The pointers borrow from the
// strings in `v`, so that vector must outlive this object and stay unmodified.
struct CStrings {
  explicit CStrings(const std::vector<std::string>& v) {
    for (const auto& s : v) ptrs.push_back(const_cast<char*>(s.c_str()));
    ptrs.push_back(nullptr);
  }
  std::vector<char*> ptrs;
};

// Starts argv with env in a new process group; stdout and stderr go to
// `out_fd` (or /dev/null when -1). The child gets `death_signal` when this
// process ends.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    int out_fd, int death_signal) {
  // Built before the fork so that the child allocates no memory: another thread could have held
  // the heap lock at the moment of forking.
  CStrings a(argv), e(env);
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return Error(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // Makes the child's pid its group id too, which lets StopBroker signal the script and its
    // descendants with a negative pid.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, death_signal);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(127);
    int in = open("/dev/null", O_RDONLY);
    if (in >= 0) dup2(in, 0);
    int out = out_fd >= 0 ? out_fd : open("/dev/null", O_WRONLY);
    if (out >= 0) {
      // dup2 leaves close-on-exec off on the copies, so output still works after exec although
      // callers open `out_fd` with O_CLOEXEC.
      dup2(out, 1);
      dup2(out, 2);
    }
    // Returns only on failure. Spawn has already handed back a pid by then, so a missing binary
    // shows up later as exit status 127.
    execve(a.ptrs[0], a.ptrs.data(), e.ptrs.data());
    _exit(127);
  }
  return pid;
}

// Waits for pid up to `limit`; true when it has ended (reaped).
bool WaitExit(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = waitpid(pid, &st, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended. The check comes
    // before the deadline test, so even a zero limit polls once.
    if (r == pid || (r < 0 && errno == ECHILD)) {
      if (status) *status = st;
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Tail(const std::string& path, std::size_t n) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // With n = 2000, a 5000-byte file yields the part from offset 3000; a file that can't be opened
  // yields an empty string.
  return s.size() > n ? s.substr(s.size() - n) : s;
}

}  // namespace

std::vector<std::string> RabbitServer::Env() const {
  std::vector<std::string> env;
  // Inherited settings with these prefixes are dropped, or they would sit ahead of the values
  // added below as duplicates. NOTIFY_SOCKET is removed without a replacement.
  static const char* kOwn[] = {"HOME=", "RABBITMQ_", "ERL_EPMD_", "ERL_LIBS=", "NOTIFY_SOCKET="};
  for (char** p = environ; *p; ++p) {
    std::string_view v(*p);
    bool skip = false;
    for (const char* k : kOwn) skip = skip || v.starts_with(k);
    if (!skip) env.emplace_back(v);
  }
  const std::string& d = dir_;
  env.push_back("HOME=" + d);
  env.push_back("RABBITMQ_CONF_ENV_FILE=" + d + "/rabbitmq-env.conf");
  env.push_back("RABBITMQ_NODENAME=" + node_);
  env.push_back("RABBITMQ_NODE_IP_ADDRESS=127.0.0.1");
  env.push_back(fmt::format("RABBITMQ_NODE_PORT={}", port_));
  env.push_back(fmt::format("RABBITMQ_DIST_PORT={}", dist_port_));
  env.push_back("ERL_EPMD_ADDRESS=127.0.0.1");
  env.push_back(fmt::format("ERL_EPMD_PORT={}", epmd_port_));
  env.push_back("RABBITMQ_MNESIA_BASE=" + d + "/mnesia");
  env.push_back("RABBITMQ_LOG_BASE=" + d + "/log");
  env.push_back("RABBITMQ_CONFIG_FILE=" + d + "/rabbitmq");
  env.push_back("RABBITMQ_ENABLED_PLUGINS_FILE=" + d + "/enabled_plugins");
  env.push_back("RABBITMQ_PID_FILE=" + d + "/rabbitmq.pid");
  env.push_back("RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}");
  return env;
}

Result<std::unique_ptr<RabbitServer>> RabbitServer::Start(const std::string& user,
                                                          const std::string& password) {
  // From here on, any early error return destroys the object, and its destructor cleans up
  // whatever had been started.
  std::unique_ptr<RabbitServer> s(new RabbitServer());
  std::string tmpl = (std::filesystem::temp_directory_path() / "hj-rabbit-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return Error(fmt::format("mkdtemp: {}", strerror(errno)));
  // Set only after mkdtemp has succeeded and filled in the name, because Shutdown deletes whatever
  // path is stored here.
  s->dir_ = tmpl;
  auto ports = FreePorts(3);
  if (ports.size() != 3) return Error("no free ports");
  s->port_ = ports[0];
  s->dist_port_ = ports[1];
  s->epmd_port_ = ports[2];
  // Port 5673 would give hjtest5673@localhost. Ports, directory and node name must all be set
  // before the first Env call below.
  s->node_ = fmt::format("hjtest{}@localhost", s->port_);
  std::filesystem::create_directories(s->dir_ + "/mnesia");
  std::filesystem::create_directories(s->dir_ + "/log");
  {
    std::ofstream(s->dir_ + "/rabbitmq.conf") << fmt::format(
        "listeners.tcp.1 = 127.0.0.1:{}\nlog.console = true\nlog.file = false\n", s->port_);
    std::ofstream(s->dir_ + "/enabled_plugins") << "[].\n";
    std::ofstream(s->dir_ + "/rabbitmq-env.conf") << "";
  }
  // Our own epmd (not a daemon) so that it can be stopped by its process id.
  auto epmd =
      Spawn({"/usr/bin/epmd", "-port", std::to_string(s->epmd_port_), "-address", "127.0.0.1"},
            s->Env(), -1, SIGKILL);
  if (!epmd.ok()) return epmd.error();
  s->epmd_pid_ = *epmd;
  // Waits up to about 5 s (250 × 20 ms). The broker's node registers with epmd, and an Erlang VM
  // that finds none may launch its own, whose pid would not be known here.
  for (int i = 0; i < 250 && !Accepts(s->epmd_port_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  HJ_RETURN_IF_ERROR(s->StartBroker());
  HJ_RETURN_IF_ERROR(s->Ctl({"add_user", user, password}).status());
  // The three patterns grant configure, write and read on every resource in the "/" virtual host;
  // the user must exist first.
  HJ_RETURN_IF_ERROR(s->Ctl({"set_permissions", "-p", "/", user, ".*", ".*", ".*"}).status());
  return s;
}

Status RabbitServer::StartBroker() {
  if (server_pid_ > 0) return Error("broker already running");
  const std::string log = dir_ + "/server.out";
  // Appending keeps the output of earlier runs when the broker is stopped and started again on the
  // same data directory.
  int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return Error(fmt::format("open {}: {}", log, strerror(errno)));
  // The start script stops the node properly on SIGTERM.
  auto pid = Spawn({std::string(kRabbitBin) + "/rabbitmq-server"}, Env(), fd, SIGTERM);
  close(fd);
  if (!pid.ok()) return pid.error();
  // Stored before waiting, so a broker that never becomes ready can still be stopped by Shutdown.
  server_pid_ = *pid;
  return WaitReady(std::chrono::seconds(90));
}

Status RabbitServer::WaitReady(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Accepts(port_)) return OkStatus();
    int st = 0;
    if (waitpid(server_pid_, &st, WNOHANG) == server_pid_) {
      // waitpid has just reaped the process, so its pid may be reused and must not be signalled
      // later.
      server_pid_ = -1;
      return Error("rabbitmq-server ended early: " + Tail(dir_ + "/server.out", 2000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return Error("rabbitmq-server not ready: " + Tail(dir_ + "/server.out", 2000));
}

Result<std::string> RabbitServer::Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{std::string(kRabbitBin) + "/rabbitmqctl", "-n", node_};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string out_path = dir_ + "/ctl.out";
  // Truncated on each call so the result holds only this command's output. The file is shared, so
  // calls on one server must not overlap.
  int fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Error(fmt::format("open {}: {}", out_path, strerror(errno)));
  auto pid = Spawn(argv, Env(), fd, SIGKILL);
  close(fd);
  if (!pid.ok()) return pid.error();
  int st = 0;
  if (!WaitExit(*pid, std::chrono::seconds(60), &st)) {
    kill(*pid, SIGKILL);
    WaitExit(*pid, std::chrono::seconds(5));
    return Error("rabbitmqctl timed out");
  }
  std::string out = Tail(out_path, 1 << 20);
  // Death by a signal counts as failure too; the error text includes stderr, since Spawn sends
  // both streams to the file.
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Error("rabbitmqctl failed: " + out);
  return out;
}

Status RabbitServer::StopBroker() {
  if (server_pid_ <= 0) return OkStatus();
  Status st = Ctl({"stop"}).status();
  // Waits even if the stop command failed, then falls back to force. The returned status is that
  // of the command, not of the kill.
  if (!WaitExit(server_pid_, std::chrono::seconds(30))) {
    // The whole process group is ours (the start script and the VM).
    kill(-server_pid_, SIGKILL);
    WaitExit(server_pid_, std::chrono::seconds(5));
  }
  server_pid_ = -1;
  return st;
}

// The order matters: rabbitmqctl finds the node through epmd and writes its output into the
// directory, so the broker stops first and the directory goes last. A second call finds nothing
// left to do.
void RabbitServer::Shutdown() {
  if (server_pid_ > 0) (void)StopBroker();
  if (epmd_pid_ > 0) {
    kill(epmd_pid_, SIGTERM);
    if (!WaitExit(epmd_pid_, std::chrono::seconds(5))) {
      kill(epmd_pid_, SIGKILL);
      WaitExit(epmd_pid_, std::chrono::seconds(5));
    }
    epmd_pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters because the
    // destructor runs this.
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

RabbitServer::~RabbitServer() {
  Shutdown();
}

}  // namespace hj::testing
