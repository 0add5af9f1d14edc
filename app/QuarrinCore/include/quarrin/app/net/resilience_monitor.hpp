#pragma once
// Watches for the two moments after which live sessions may have died unnoticed: the machine
// waking from sleep and a change of the network path. After either, once things have been quiet
// for 1.5 s, it asks for one probe of every session (the store's "sessions.probe_all"). A burst of
// wakes and changes gives one probe, 1.5 s after the last.
//
// The sources are small interfaces (wake: logind's PrepareForSleep over D-Bus; network: netlink
// link changes) so tests drive the monitor with fakes. Their callbacks may come on any thread;
// the monitor hands them to the main queue. Main thread otherwise.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/app/timed_jobs/delivery_queue.hpp"

namespace quarrin::app {

// What identifies a network path: a change of any part counts as a change; a change of
// addresses, routes or DNS behind unchanged interfaces does not.
struct NetworkPathSnapshot {
  std::string signature;

  friend bool operator==(const NetworkPathSnapshot&, const NetworkPathSnapshot&) = default;
};

// One network interface as the kernel reports it.
struct NetworkInterfaceState {
  std::string name;
  int index = 0;
  bool up = false;       // administratively up
  bool running = false;  // carrier: it can pass traffic
  bool loopback = false;

  friend bool operator==(const NetworkInterfaceState&, const NetworkInterfaceState&) = default;
};

// The path of a set of interfaces: "<status>|<expensive>|<constrained>|<name>:<index>,...". The
// interfaces are those up and running, loopback left out, sorted by text; the status is
// "satisfied" with at least one, else "unsatisfied". Linux has no metered or low-data flag a
// program can read reliably, so both flags are "false".
NetworkPathSnapshot network_path_snapshot(const std::vector<NetworkInterfaceState>& interfaces);

class WakeSource {
 public:
  virtual ~WakeSource() = default;
  // `on_wake` may be called on any thread, each time the machine resumed.
  virtual void start(std::function<void()> on_wake) = 0;
  virtual void stop() = 0;
};

class NetworkPathSource {
 public:
  virtual ~NetworkPathSource() = default;
  // `on_path` may be called on any thread: once with the current path soon after start, then
  // after every change the source sees (repeats allowed).
  virtual void start(std::function<void(NetworkPathSnapshot)> on_path) = 0;
  virtual void stop() = 0;
};

// The kernel's link changes over a NETLINK_ROUTE socket, read on a thread of its own.
class NetlinkPathSource final : public NetworkPathSource {
 public:
  NetlinkPathSource();
  ~NetlinkPathSource() override;
  void start(std::function<void(NetworkPathSnapshot)> on_path) override;
  void stop() override;

  // The interfaces of this network namespace now; throws std::system_error.
  static std::vector<NetworkInterfaceState> read_interfaces();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class SessionResilienceMonitor {
 public:
  static constexpr std::chrono::milliseconds kQuietPeriod{1500};

  // `probe` runs on the main queue: the store's probe of every session.
  SessionResilienceMonitor(std::shared_ptr<DeliveryQueue> main_queue, std::unique_ptr<WakeSource> wake,
                           std::unique_ptr<NetworkPathSource> network);
  ~SessionResilienceMonitor();
  SessionResilienceMonitor(const SessionResilienceMonitor&) = delete;
  SessionResilienceMonitor& operator=(const SessionResilienceMonitor&) = delete;

  // Sets the probe (replacing the one before) and, the first time, starts both sources. Later
  // calls only replace the probe.
  void start(std::function<void()> probe);
  // No more probes: the sources stop, a pending probe is dropped. There is no restart.
  void stop();
  bool started() const noexcept { return started_; }

  // The sources' reports, on the main queue (public for tests that bypass the sources).
  void handle_wake();
  void handle_network_path(NetworkPathSnapshot snapshot);

 private:
  void schedule_probe();

  std::shared_ptr<DeliveryQueue> queue_;
  std::unique_ptr<WakeSource> wake_;
  std::unique_ptr<NetworkPathSource> network_;
  std::function<void()> probe_;
  std::optional<NetworkPathSnapshot> last_path_;
  std::shared_ptr<DeliveryQueue::Job> pending_;
  bool started_ = false;
  bool stopped_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace quarrin::app
