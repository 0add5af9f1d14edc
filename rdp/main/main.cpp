// quarrin-rdp: one RDP session for the application, over frames on its standard streams.
#include <sys/prctl.h>

#include "quarrin/rdp/helper.hpp"

int main(int argc, char** argv) {
  // Before its first frame brings the RDP password: another program of the same user can then
  // neither attach a debugger nor read this process's memory through /proc or process_vm_readv,
  // and no core dump holds it. The application starts it from a sealed copy in memory, which the
  // kernel starts closed as it is; this covers a start from the file itself.
  (void)::prctl(PR_SET_DUMPABLE, 0);
  // Started from a sealed copy, the kernel names the process after that copy; tools that list
  // processes show it by its own name.
  (void)::prctl(PR_SET_NAME, "quarrin-rdp");
  return quarrin::rdp::rdp_helper_main(argc, argv);
}
