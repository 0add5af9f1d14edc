// quarrin-rdp: one RDP session for the application, over frames on its standard streams.
#include "quarrin/rdp/helper.hpp"

int main(int argc, char** argv) { return quarrin::rdp::rdp_helper_main(argc, argv); }
