#pragma once
// JSON text and diagnostic lines of the peer messages and records.
//
// Available for: DisplayInfo, DirtyRect, VideoFrameMeta, AudioFrameMeta, CursorPacket,
// TelemetrySnapshot, KeyEvent, MouseEvent, InputEvent, ControlMsg, PtyMsg, FileEntry,
// FileTransferMsg, PortForwardMsg, ClipboardMsg, IceCandidate, BlindPeerBundle, SignalingMsg and
// WireMessage (its JSON envelope; `WireMessage::to_wire_frame` is what goes on a link).
#include <string>
#include <string_view>

#include "quarrin/peer/error.hpp"

namespace quarrin::peer {

// Compact JSON (no white space between tokens), keys in declaration order. Cannot fail.
template <class T>
std::string to_json(const T& value);

// Exactly one JSON value (white space around it only) read strictly as T; any refusal is
// Serialization with the reader's description of the fault and where it is.
template <class T>
Result<T> from_json(std::string_view text);

// One line for logs and error texts: the variant's name and its fields as `name: value` pairs
// in braces. Relay tokens, access-key proofs, lookup tags and key confirmations show as
// <redacted>; sealed bundles by their length.
template <class T>
std::string diagnostic(const T& value);

}  // namespace quarrin::peer
