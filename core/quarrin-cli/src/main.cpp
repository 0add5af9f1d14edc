// quarrin-cli (installed as `quarrin`): one launch request to the running Quarrin.
#include "quarrin/cli/launcher.hpp"

int main(int argc, char** argv) { return quarrin::cli::run_launcher(argc, argv); }
