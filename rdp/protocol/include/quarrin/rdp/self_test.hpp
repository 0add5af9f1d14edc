#pragma once
// The helper's own checks of its core, run by `quarrin-rdp --self-test` without any network or
// RDP server: each suite stops at its first failed property after one "[self-test] " line on
// standard error, and releases whatever it created.
#include <string>

namespace quarrin::rdp {

// A mkdtemp template for a suite's scratch folder: under $TMPDIR when it names a directory by its
// absolute path, else under /tmp.
std::string self_test_scratch(const char* stem);

// Frames, the fixed payloads, the request parsers and the messages.
bool protocol_self_test();
// The shared-memory frame buffer, in a private temporary directory.
bool frame_buffer_self_test();

}  // namespace quarrin::rdp
