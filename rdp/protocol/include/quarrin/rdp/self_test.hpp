#pragma once
// The helper's own checks of its core, run by `quarrin-rdp --self-test` without any network or
// RDP server: each suite stops at its first failed property after one "[self-test] " line on
// standard error, and releases whatever it created.
namespace quarrin::rdp {

// Frames, the fixed payloads, the request parsers and the messages.
bool rdp_protocol_self_test();
// The shared-memory frame buffer, in a private temporary directory.
bool rdp_shm_self_test();

}  // namespace quarrin::rdp
