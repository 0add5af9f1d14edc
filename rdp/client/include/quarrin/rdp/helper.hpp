#pragma once
// The `quarrin-rdp` process: its command line, start-up, the frame loop with its dispatch, the
// parent watchdog and the orderly end.
//
//   quarrin-rdp [--version | --self-test | --parent-pid <pid>]
//
// Exit 0 for --version, a passed self-test, end of input at a frame boundary, a stop signal, the
// parent gone or the output pipe broken; 1 for a failed self-test, a failed start-up or a framing
// error on standard input; 2 for a usage error or an invalid --parent-pid.

namespace quarrin::rdp {

int rdp_helper_main(int argc, char** argv);

// The --parent-pid rule: digits only, base 10 without overflow, 2..2147483647.
bool rdp_parse_parent_pid(const char* text, long* pid);

}  // namespace quarrin::rdp
