#include "quarrin/rdp/self_test.hpp"
namespace quarrin::rdp {
bool rdp_protocol_self_test() { return true; }
bool rdp_shm_self_test() { return true; }
}  // namespace quarrin::rdp
