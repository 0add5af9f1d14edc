/*
 * Starts the programs that the RDP helper's tests talk to and gives the tests ways to drive and
 * observe them. Process is the base: it forks a child with piped standard streams, and the server,
 * clipboard and helper classes hold one in an optional that stays empty when a prerequisite is
 * missing. Constructors of the servers do not throw for a missing or silent program but leave a
 * reason in missing_, so a test asks for that before using the port. Results come back through
 * files the children write in the test's directory, which are polled until a time limit, or as
 * frames on the helper's standard output. Destructors end the children, with SIGKILL as the last
 * resort.
 */
#include "rdp_peers.hpp"
#include "quarrin/testing/ports.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "quarrin/rdp/wire.hpp"

// The test process's own environment, which Process copies as the base of a child's.
extern char** environ;

namespace quarrin::rdp::testing {

namespace fs = std::filesystem;

namespace {

// Probes by making a real connection and closing it at once, so the server under test sees a
// client that comes and goes without sending a byte.
bool port_accepts(std::uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Polls `done` about every 20 ms. The check after the loop means that `done` runs at least once
// even with a limit of zero, which wait_exit(0) relies on, and that a success during the last
// sleep still counts.
bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A file that is missing or cannot be opened reads as "", so pollers can call this before the
// child has created its log.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// Takes the first match in PATH order and falls back to /usr/bin and /bin when PATH is unset.
// Callers need the full path because Process does not search PATH itself.
std::string which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const fs::path candidate = fs::path(dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

std::uint16_t free_port() { return quarrin::testing::free_tcp_port(); }

std::string run_capture(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  // Standard error is dropped here, as the log path is /dev/null. Closing the child's input next
  // lets a program that reads it see end of file instead of waiting.
  Process p(argv, env, "/dev/null");
  p.close_in();
  std::string out;
  char buf[4096];
  while (true) {
    const ssize_t n = read(p.out(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Reaps the child after its output has ended. The exit code is not passed on, so a caller has to
  // judge success by the output.
  p.wait_exit(kWait);
  return out;
}

// Builds the child's whole environment and argument list before the fork, then wires pipes to
// descriptors 0 and 1 and the log file to 2. `env` holds NAME=value entries that override
// inherited ones. The object owns the parent's pipe ends and the child until destruction.
Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log)
    : log_(log) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps these ends out of children started later. If one of them inherited the
  // write end of another child's input, close_in would no longer produce end of file there. The
  // copies made by dup2 lose the flag, so descriptors 0 to 2 survive the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
  for (const auto& extra : env) {
    // The name keeps its '=' so that only the exact variable is replaced: "HOME=/tmp/a" gives
    // "HOME=", which removes an inherited "HOME=/root" but leaves "HOMEPAGE=x" alone. Removing the
    // old entry matters because lookups normally take the first of two duplicates.
    const std::string name = extra.substr(0, extra.find('=') + 1);
    std::erase_if(environment, [&](const std::string& e) { return e.rfind(name, 0) == 0; });
    environment.push_back(extra);
  }
  // These pointers refer to the strings in `argv` and `environment`, so neither vector may change
  // from here to the exec. Preparing them before the fork leaves the child with plain system
  // calls, which matters when another thread held a lock at the moment of the fork.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    if (err >= 0) dup2(err, 2);
    // Makes the child the leader of a new process group whose id is its pid. signal_group depends
    // on this to reach the descendants that stay in the group.
    setpgid(0, 0);
    // execve takes args[0] as a path and does no PATH lookup. A failed exec does not surface in
    // the constructor: the child ends with code 127, which wait_exit reports later.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  // The parent lets go of the child's ends. With out_pipe[1] still open here, reads from out_
  // would never reach end of file after the child exits.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (err >= 0) close(err);
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

// A recorded status means the pid has been reaped and may belong to another process by now, so it
// is not signalled. Otherwise the child is killed and waited for, which keeps it from staying
// behind as a zombie.
Process::~Process() {
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    wait_exit(kWait);
  }
  if (in_ >= 0) close(in_);
  if (out_ >= 0) close(out_);
}

// Resetting to -1 makes a second call harmless and stops the destructor from closing a number that
// has since been reused.
void Process::close_out() {
  if (out_ >= 0) close(out_);
  out_ = -1;
}

// Gives the child end of file on its standard input, provided no other process holds the write
// end. No write may follow, as in_ is -1 afterwards.
void Process::close_in() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Loops because a pipe may accept just part of a large buffer. It blocks while the pipe is full,
// and after false an unknown part of the bytes may already have gone out.
bool Process::write(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(in_, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Process::signal(int sig) {
  if (!status_) kill(pid_, sig);
}

// Does not look at status_, unlike signal: a group lives on while it has members, even after its
// leader was reaped. XrdpServer's destructor uses this to end session processes that outlive the
// session manager.
void Process::signal_group(int sig) {
  if (pid_ > 0) kill(-pid_, sig);
}

// Polls waitpid without blocking and keeps the result in status_, since a child can be reaped just
// once and later calls must still get the code. nullopt means it was still running at the limit; a
// limit of zero asks once.
std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  if (status_) return status_;
  wait_for(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        // A normal exit gives its own code, and a death by signal gives 128 plus the number, as
        // shells do: SIGKILL (9) becomes 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return true;
      },
      limit);
  return status_;
}

std::string Process::log() const { return read_file(log_); }

// Lets the server pick its display and learns the number from its standard output, then waits
// until the matching socket takes a connection. display_ is set once a number came, even if that
// last wait fails, so missing_ is what tells success.
XServer::XServer(const fs::path& dir) {
  const std::string xvfb = which("Xvfb");
  if (xvfb.empty()) {
    missing_ = "Xvfb is not installed (package xvfb)";
    return;
  }
  // -displayfd writes the display number to the descriptor once the server accepts clients: the
  // test reads it from the child's standard output. -noreset: without it the server resets each
  // time its last client leaves, and a client connecting meanwhile is refused.
  xvfb_.emplace(
      std::vector<std::string>{xvfb, "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp", "-noreset"},
      std::vector<std::string>{}, dir / "xvfb.log");
  std::string number;
  char c = 0;
  // Reads one byte at a time so that nothing past the newline is consumed. The 20 seconds apply to
  // each byte. End of file also stops the loop, so a server that dies early leaves `number` empty
  // instead of hanging the test. "7" and a newline lead to display ":7".
  pollfd p{xvfb_->out(), POLLIN, 0};
  while (poll(&p, 1, 20000) == 1 && read(xvfb_->out(), &c, 1) == 1 && c != '\n') number += c;
  if (number.empty()) {
    missing_ = "Xvfb did not start: " + xvfb_->log();
    return;
  }
  display_ = ":" + number;
  // Accepting clients: its socket answers.
  const std::string socket_path = "/tmp/.X11-unix/X" + number;
  if (!wait_for(
          [&] {
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
            const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            close(fd);
            return ok;
          },
          kWait)) {
    missing_ = "Xvfb does not accept clients on " + socket_path + ": " + xvfb_->log();
  }
}

XServer::~XServer() {
  if (xvfb_) xvfb_->signal(SIGTERM);
}

// Needs a working X server first and passes on that server's reason when there is none. It then
// makes up to three starts, each with a fresh port and its own log file.
ShadowServer::ShadowServer(const XServer& x, const fs::path& dir, Options options) : dir_(dir) {
  const std::string shadow = which("freerdp-shadow-cli");
  if (!x.unavailable_reason().empty()) {
    missing_ = x.unavailable_reason();
    return;
  }
  if (shadow.empty()) {
    missing_ = "freerdp-shadow-cli is not installed (package freerdp2-shadow-x11)";
    return;
  }
  std::vector<std::string> env = x.env();
  // Both directories point into the test's own, so settings and the certificate are kept apart
  // from the user's. fingerprint reads the certificate below this "config" directory, so the two
  // paths have to change together.
  env.push_back("HOME=" + dir.string());
  env.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  // A port taken in between, or an X server that is slow to take its first client, ends a start:
  // it is tried again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv = {shadow, "/port:" + std::to_string(port_), "/bind-address:127.0.0.1",
                                     "/sec:" + options.security};
    if (options.sam_file.empty()) {
      argv.push_back("-auth");
    } else {
      argv.push_back("+auth");
      argv.push_back("/sam-file:" + options.sam_file);
    }
    // Ends the server of the previous attempt, if any, before the next one starts.
    server_.reset();
    server_.emplace(argv, env, dir / ("shadow-" + std::to_string(attempt) + ".log"));
    // The wait stops early when the process has exited, so a failed start does not use up the
    // whole limit. Since either outcome ends the wait, the port is probed again to tell them
    // apart.
    if (wait_for([&] { return port_accepts(port_) || server_->wait_exit(std::chrono::milliseconds(0)); }, kWait) &&
        port_accepts(port_)) {
      missing_.clear();
      return;
    }
    // Holds the latest failure while further attempts run. It stays as the reason after the third
    // and is cleared by a start that succeeds.
    missing_ = "freerdp-shadow-cli did not listen: " + server_->log();
  }
}

// SIGTERM first, up to five seconds to exit, then SIGKILL. Reaping after the kill is left to the
// destructor of server_.
ShadowServer::~ShadowServer() {
  if (server_) server_->signal(SIGTERM);
  if (server_ && !server_->wait_exit(std::chrono::seconds(5))) server_->signal(SIGKILL);
}

// Keeps what follows the first '=' of openssl's output, without the line end: "sha256
// Fingerprint=AB:CD" gives "AB:CD". Output without an '=', as when the certificate cannot be read,
// gives "".
std::string ShadowServer::fingerprint() const {
  const std::string out = run_capture({which("openssl"), "x509", "-noout", "-fingerprint", "-sha256", "-in",
                                       (dir_ / "config/freerdp/shadow/shadow.crt").string()});
  const auto eq = out.find('=');
  if (eq == std::string::npos) return {};
  std::string fp = out.substr(eq + 1);
  while (!fp.empty() && (fp.back() == '\n' || fp.back() == '\r')) fp.pop_back();
  return fp;
}

TestRdpServer::TestRdpServer(const fs::path& dir) : dir_(dir) {
  const fs::path binary = fs::path(QUARRIN_BINARY_DIR) / "bin" / "quarrin-test-rdp-server";
  if (access(binary.c_str(), X_OK) != 0) {
    missing_ = "quarrin-test-rdp-server was not built";
    return;
  }
  port_ = free_port();
  server_.emplace(std::vector<std::string>{binary.string(), std::to_string(port_), dir.string()},
                  std::vector<std::string>{}, dir / "test-server.log");
  // Ends on a listening port or on the process's exit, and the second probe decides which it was.
  // On failure server_ stays filled, so its log remains readable.
  if (!wait_for([&] { return port_accepts(port_) || server_->wait_exit(std::chrono::milliseconds(0)); }, kWait) ||
      !port_accepts(port_)) {
    missing_ = "the test RDP server did not listen: " + server_->log();
  }
}

// Closes the command stream first and allows five seconds for an exit before killing.
TestRdpServer::~TestRdpServer() {
  if (server_) server_->close_in();
  if (server_ && !server_->wait_exit(std::chrono::seconds(5))) server_->signal(SIGKILL);
}

// The newline that ends a command is added here. Nothing waits for the command to take effect;
// activations, input and clip_log show what followed.
void TestRdpServer::command(const std::string& line) { server_->write(line + "\n"); }

// Reads the whole file anew on each call, so the result is a snapshot that grows between calls. A
// last line still without its newline is included too.
std::vector<std::string> TestRdpServer::input() const {
  std::vector<std::string> lines;
  std::stringstream s(read_file(dir_ / "input.log"));
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> TestRdpServer::clip_log() const {
  std::vector<std::string> lines;
  std::stringstream s(read_file(dir_ / "clip.log"));
  std::string line;
  while (std::getline(s, line)) lines.push_back(line);
  return lines;
}

// Searches from the start of the log, not from the moment of the call, so a line logged earlier
// matches at once. To wait for a further one with the same prefix, compare clip_count before and
// after.
std::string TestRdpServer::wait_clip(const std::string& prefix, std::chrono::milliseconds limit) const {
  std::string found;
  wait_for(
      [&] {
        for (const auto& line : clip_log()) {
          if (line.rfind(prefix, 0) == 0) {
            found = line;
            return true;
          }
        }
        return false;
      },
      limit);
  return found;
}

std::size_t TestRdpServer::clip_count(const std::string& prefix) const {
  std::size_t n = 0;
  for (const auto& line : clip_log()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Counts in the server's standard error, which the constructor sends to test-server.log, not in
// input.log or clip.log.
std::size_t TestRdpServer::activations() const {
  std::size_t n = 0;
  std::stringstream s(read_file(dir_ / "test-server.log"));
  for (std::string line; std::getline(s, line);) n += line.rfind("activated ", 0) == 0 ? 1 : 0;
  return n;
}

namespace {

// Replaces the value of `key=` on the line that starts with it inside `[section]` (added at the
// section's start when missing).
void set_ini(std::string& ini, const std::string& section, const std::string& key, const std::string& value) {
  // A section runs from its header to the next line that starts with '[', or to the end of the
  // text. Without this bound, a key of the same name in a later section could be changed. If the
  // section does not exist, the text stays as it is.
  const std::size_t start = ini.find("[" + section + "]");
  if (start == std::string::npos) return;
  std::size_t end = ini.find("\n[", start + 1);
  if (end == std::string::npos) end = ini.size();
  std::size_t at = start;
  while (true) {
    // The leading newline and the '=' pin the match to a whole key at a line's start. "port"
    // therefore does not match "ListenPort=3350" or a commented "#port=3389".
    at = ini.find("\n" + key + "=", at);
    if (at == std::string::npos || at >= end) break;
    const std::size_t eol = ini.find('\n', at + 1);
    // Replaces the line's content but neither newline around it. With "\nport=3389\n" found at 10,
    // the line end is at 20, and 20 - 10 - 1 = 9 characters from 11 on are replaced.
    ini.replace(at + 1, (eol == std::string::npos ? ini.size() : eol) - at - 1, key + "=" + value);
    return;
  }
  const std::size_t header_end = ini.find('\n', start);
  ini.insert(header_end + 1, key + "=" + value + "\n");
}

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Looks the port up in the kernel's tables, so unlike port_accepts it makes no connection that the
// listener would notice. Any local address counts, IPv4 or IPv6.
bool tcp_listening(std::uint16_t port) {
  char wanted[8];
  // The tables show ports as four upper-case hex digits, so 3350 is searched as "0D16".
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      // "slot: ADDRESS:PORT REMOTE STATE ...", where state 0A is LISTEN.
      std::stringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // The last colon separates the port from the address.
      const auto colon = local.rfind(':');
      if (colon != std::string::npos && state == "0A" && local.substr(colon + 1) == wanted) return true;
    }
  }
  return false;
}

}  // namespace

// Checks programs, root, password and tools before anything is started, so an early return leaves
// both processes empty. It then writes the certificate and edited settings into `dir`, starts the
// session manager and, after it, xrdp.
XrdpServer::XrdpServer(const fs::path& dir) : dir_(dir) {
  // Falls back to /usr/sbin, which may not be on the PATH of the test run. The access check below
  // decides whether that path is usable.
  const std::string xrdp = which("xrdp").empty() ? std::string("/usr/sbin/xrdp") : which("xrdp");
  const std::string sesman = which("xrdp-sesman").empty() ? std::string("/usr/sbin/xrdp-sesman") : which("xrdp-sesman");
  if (access(xrdp.c_str(), X_OK) != 0 || access(sesman.c_str(), X_OK) != 0 || which("Xvnc").empty()) {
    missing_ = "xrdp with Xvnc is not installed (packages xrdp, tigervnc-standalone-server)";
    return;
  }
  if (geteuid() != 0) {
    missing_ = "xrdp sessions of the test user need root";
    return;
  }
  std::ifstream pw("/run/quarrin-tests/password");
  std::getline(pw, password_);
  if (password_.empty()) {
    missing_ = "the test user has no password (scripts/test-user acquire)";
    return;
  }
  const std::string unshare = which("unshare"), mount = which("mount");
  if (unshare.empty() || mount.empty()) {
    missing_ = "unshare and mount (package util-linux, mount) are needed to run xrdp beside another";
    return;
  }
  // The session's window manager runs as the test user: it must reach its script.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  write_text(dir / "wm.sh", "#!/bin/sh\nexec sleep 100000\n");
  // Others need read as well as execute permission: the kernel starts /bin/sh for a script, and
  // that shell opens the file as the test user.
  fs::permissions(dir / "wm.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
  // Makes a self-signed certificate valid for one day. "-nodes" leaves the key without a
  // passphrase, which a server started without a terminal could not be given.
  run_capture({which("openssl"), "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
               "/CN=quarrin-test-xrdp", "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
  std::string xrdp_ini = read_file("/etc/xrdp/xrdp.ini");
  std::string sesman_ini = read_file("/etc/xrdp/sesman.ini");
  if (xrdp_ini.empty() || sesman_ini.empty()) {
    missing_ = "/etc/xrdp/xrdp.ini or sesman.ini is missing";
    return;
  }
  port_ = free_port();
  // free_port tells what is unused now and reserves nothing, so two calls may return the same
  // number. The loop draws again until the two ports differ.
  std::uint16_t sesman_port = free_port();
  while (sesman_port == port_) sesman_port = free_port();
  // The edits apply to copies in memory that are written to `dir` below. The files in /etc/xrdp
  // are read but not written.
  set_ini(xrdp_ini, "Globals", "port", std::to_string(port_));
  set_ini(xrdp_ini, "Globals", "autorun", "Xvnc");
  set_ini(xrdp_ini, "Globals", "security_layer", "tls");
  set_ini(xrdp_ini, "Globals", "certificate", (dir / "cert.pem").string());
  set_ini(xrdp_ini, "Globals", "key_file", (dir / "key.pem").string());
  set_ini(xrdp_ini, "Logging", "LogFile", (dir / "xrdp.log").string());
  set_ini(xrdp_ini, "Logging", "EnableSyslog", "false");
  set_ini(sesman_ini, "Globals", "ListenPort", std::to_string(sesman_port));
  set_ini(sesman_ini, "Globals", "EnableUserWindowManager", "false");
  set_ini(sesman_ini, "Globals", "DefaultWindowManager", (dir / "wm.sh").string());
  set_ini(sesman_ini, "Sessions", "KillDisconnected", "true");
  // Each session manager takes the first display number it finds free from its offset, so two on
  // this machine that start sessions at once may pick the same one: each starts from its own.
  set_ini(sesman_ini, "Sessions", "X11DisplayOffset", std::to_string(200 + ::getpid() % 400));
  set_ini(sesman_ini, "Logging", "LogFile", (dir / "sesman.log").string());
  set_ini(sesman_ini, "Logging", "EnableSyslog", "false");
  write_text(dir / "xrdp.ini", xrdp_ini);
  write_text(dir / "sesman.ini", sesman_ini);
  // "-n" keeps the daemon in the foreground. If it detached, the pid and the process group held
  // here would no longer be those of the running server.
  sesman_.emplace(std::vector<std::string>{sesman, "-n", "-c", (dir / "sesman.ini").string()},
                  std::vector<std::string>{}, dir / "sesman.out");
  // xrdp reads the session manager's port from /etc/xrdp/sesman.ini alone (its -c names only
  // xrdp.ini), so it runs in a mount namespace of its own where our copy is bound over that
  // file: a run beside another xrdp on this machine (whose sesman holds 3350) meets nobody's port.
  // unshare's own private propagation fails where / is not a mount point (a container or a chroot);
  // the shell makes the namespace's mounts private where it can, so the bind stays inside.
  xrdp_.emplace(std::vector<std::string>{unshare, "--mount", "--propagation", "unchanged", "--", "sh", "-c",
                                         "mount --make-rprivate / 2>/dev/null; "
                                         "mount --bind \"$1\" /etc/xrdp/sesman.ini && exec \"$2\" -n -c \"$3\"",
                                         "xrdp", (dir / "sesman.ini").string(), xrdp, (dir / "xrdp.ini").string()},
                std::vector<std::string>{}, dir / "xrdp.out");
  // Both listeners have to be up, since a login on xrdp needs the session manager. That one is
  // looked up in the kernel's table instead of being connected to.
  if (!wait_for([&] { return port_accepts(port_) && tcp_listening(sesman_port); }, kWait)) {
    missing_ = "xrdp did not listen: " + xrdp_->log() + sesman_->log();
  }
}

XrdpServer::~XrdpServer() {
  // xrdp goes before the session manager. Signalling by group works for xrdp because unshare and
  // the shell each replace themselves by exec, so the pid held here is that of xrdp in the end.
  for (auto* p : {&xrdp_, &sesman_}) {
    if (!*p) continue;
    (*p)->signal_group(SIGTERM);
    if (!(*p)->wait_exit(std::chrono::seconds(5))) (*p)->signal_group(SIGKILL);
  }
  // The sessions' processes stay in the session manager's group: whatever outlived the TERM goes.
  if (sesman_) sesman_->signal_group(SIGKILL);
}

// Takes the last marker in the log, so with several sessions the newest one is reported. "Session
// in progress on display 210" gives ":210". A marker with no digits after it yet counts as not
// found, and polling goes on.
std::string XrdpServer::session_display(std::chrono::milliseconds limit) const {
  std::string display;
  wait_for(
      [&] {
        const std::string log = read_file(dir_ / "sesman.log");
        const std::string marker = "Session in progress on display ";
        const auto at = log.rfind(marker);
        if (at == std::string::npos) return false;
        std::size_t end = at + marker.size();
        while (end < log.size() && std::isdigit(static_cast<unsigned char>(log[end]))) ++end;
        display = ":" + log.substr(at + marker.size(), end - at - marker.size());
        return display.size() > 1;
      },
      limit);
  return display;
}

// Clients need the cookie file in the test user's home to be let onto the session's display.
std::vector<std::string> XrdpServer::session_env(const std::string& display) const {
  return {"DISPLAY=" + display, "XAUTHORITY=/home/" + user_ + "/.Xauthority"};
}

std::string XrdpServer::log() const { return read_file(dir_ / "xrdp.log") + read_file(dir_ / "sesman.log"); }

XClipboard::~XClipboard() {
  if (owner_) owner_->signal(SIGTERM);
}

std::string XClipboard::unavailable_reason() { return which("xclip").empty() ? "xclip is not installed" : ""; }

// Ends the earlier owner, then starts one that serves the new text. The call does not wait until
// xclip has taken the selection, so a get right afterwards may still see the previous state.
void XClipboard::set(const std::string& text, const std::string& target) {
  owner_.reset();
  // -quiet keeps xclip in the foreground, serving the selection until it is ended.
  owner_.emplace(std::vector<std::string>{which("xclip"), "-quiet", "-selection", "clipboard", "-t", target, "-i"},
                 env_, "/dev/null");
  owner_->write(text);
  // xclip reads its input to the end before it offers the text; without this close it would keep
  // waiting.
  owner_->close_in();
}

// Reads until end of file, giving up when no data comes for five seconds. An xclip that exits with
// an error, for example because nobody owns the selection, gives nullopt, while an empty text with
// exit code 0 gives "".
std::optional<std::string> XClipboard::get(const std::string& target) const {
  Process p({which("xclip"), "-o", "-selection", "clipboard", "-t", target}, env_, "/dev/null");
  p.close_in();
  std::string out;
  char buf[4096];
  pollfd fd{p.out(), POLLIN, 0};
  while (poll(&fd, 1, 5000) == 1) {
    const ssize_t n = read(p.out(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // An xclip still running after this limit gives nullopt and is killed when `p` goes out of
  // scope.
  const auto code = p.wait_exit(std::chrono::seconds(5));
  if (!code || *code != 0) return std::nullopt;
  return out;
}

std::string helper_binary() { return (fs::path(QUARRIN_BINARY_DIR) / "bin" / "quarrin-rdp").string(); }

// The launcher's words come first, then the helper's path and its arguments. With a launcher, its
// first word has to be a full path, as Process does not search PATH.
Helper::Helper(const fs::path& dir, std::vector<std::string> args, std::vector<std::string> env,
               std::vector<std::string> launcher) {
  std::vector<std::string> argv = std::move(launcher);
  argv.push_back(helper_binary());
  argv.insert(argv.end(), args.begin(), args.end());
  process_.emplace(argv, env, dir / "helper.err");
}

// The payload's size goes into the header, which is how the receiver finds the frame's end. Header
// and payload go out in one write call, and a type must fit in one byte.
void Helper::send(int type, const std::string& payload) {
  std::uint8_t header[kFrameHeaderSize];
  rdp_encode_header(static_cast<std::uint8_t>(type), 0, 1, static_cast<std::uint32_t>(payload.size()), header);
  process_->write(std::string(reinterpret_cast<char*>(header), sizeof header) + payload);
}

// buffer_ carries bytes over between calls, because a read may end inside a frame or bring
// several. A complete frame already buffered is returned even with a limit of zero.
std::optional<Helper::Frame> Helper::next(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (buffer_.size() >= kFrameHeaderSize) {
      rdp_frame_header h;
      // A header that does not decode stays in the buffer, so later calls give nullopt as well:
      // there is no way to find the next frame's start.
      if (!rdp_decode_header(reinterpret_cast<const std::uint8_t*>(buffer_.data()), &h)) return std::nullopt;
      if (buffer_.size() >= kFrameHeaderSize + h.length) {
        Frame f{h.type, h.seq, buffer_.substr(kFrameHeaderSize, h.length)};
        buffer_.erase(0, kFrameHeaderSize + h.length);
        return f;
      }
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{process_->out(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check instead of ending the wait
    // here.
    if (poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
    char buf[65536];
    const ssize_t n = read(process_->out(), buf, sizeof buf);
    // End of file gives the same nullopt as a timeout. process().wait_exit can tell whether the
    // helper has ended.
    if (n <= 0) return std::nullopt;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// One deadline covers the whole search, so frames of other types do not extend it. Those frames
// move to `skipped` and are not looked at by later calls, so a test that needs one must search
// there.
std::optional<Helper::Frame> Helper::next_of(int type, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto f = next(left);
    if (!f) return std::nullopt;
    if (f->type == type) return f;
    skipped.push_back(*f);
  }
}

// Builds on next_of with a shared deadline. State changes that do not match go to `skipped` too,
// which makes the order of calls matter: waiting for a late state first passes over the earlier
// ones.
std::optional<nlohmann::json> Helper::state(const std::string& state, const std::string& stage,
                                            std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto f = next_of(static_cast<int>(RdpFrameType::stateChanged), left);
    if (!f) return std::nullopt;
    auto j = f->json();
    if (j["state"] == state && (stage.empty() || j["stage"] == stage)) return j;
    skipped.push_back(*f);
  }
}

nlohmann::json connect_request(std::uint16_t port, const fs::path& shm_dir, const nlohmann::json& extra) {
  nlohmann::json j = {
      {"host", "127.0.0.1"}, {"port", port}, {"shm_dir", shm_dir.string()}, {"width", 1024}, {"height", 768}};
  // Applied after the defaults, so an extra member replaces one of the same name: {"width": 800}
  // gives 800 instead of 1024 and leaves the height at 768.
  for (const auto& [k, v] : extra.items()) j[k] = v;
  return j;
}

}  // namespace quarrin::rdp::testing
