// The sshd fixture for the window's tests, which are scripts: starts one sshd, prints where it
// listens and what to log in with, and stops it when its standard input closes. Lines on its
// standard input drive it meanwhile, each answered "ok" once done: "stop" (nothing listens),
// "start" (the same port and key again), "rekey" (the same port, a new host key); "drop" kills
// its client connections (sshd itself keeps listening) and is answered "dropped".
//
//   quarrin-test-sshd  ->  "address=127.0.0.1\nport=40123\nuser=qtest\nkey=/tmp/.../client\n
//                           hostkey=/tmp/.../hostkey_ed25519\npassword=...\nlog=/tmp/.../sshd.log\n
//                           ready\n"
//   exit 77 with the reason when sshd cannot run here (never under CI=true).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "support/sshd_fixture.hpp"

int main() {
  using quarrin::ssh::testing::Sshd;
  if (auto why = Sshd::unavailable_reason(); !why.empty()) {
    std::cerr << why << "\n";
    return 77;
  }
  Sshd sshd;
  std::cout << "address=" << sshd.address() << "\nport=" << sshd.port() << "\nuser=" << Sshd::kUser
            << "\nkey=" << sshd.client_key_path().string() << "\nhostkey=" << sshd.host_key_path().string()
            << "\npassword=" << Sshd::password() << "\nlog=" << sshd.log_path().string() << "\nready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "drop") {
      sshd.kill_connections(SIGKILL);
      std::cout << "dropped" << std::endl;
      continue;
    }
    if (line == "stop") sshd.stop();
    if (line == "start") sshd.restart(false);
    if (line == "rekey") sshd.restart(true);
    std::cout << "ok" << std::endl;
  }
  sshd.stop();
  return 0;
}
