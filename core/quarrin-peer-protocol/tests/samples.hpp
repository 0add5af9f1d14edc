#pragma once
// One sample of every variant of every message family, with the optional fields both present
// and absent somewhere among them: for round trips and for the independent reader.
#include <vector>

#include "quarrin/peer/control.hpp"
#include "quarrin/peer/services.hpp"
#include "quarrin/peer/signaling.hpp"
#include "quarrin/peer/wire.hpp"

namespace quarrin::peer::samples {

Uuid uuid(std::uint8_t fill);
std::vector<InputEvent> input_events();
std::vector<ControlMsg> control_messages();
std::vector<PtyMsg> pty_messages();
std::vector<FileTransferMsg> file_messages();
std::vector<PortForwardMsg> port_forward_messages();
std::vector<ClipboardMsg> clipboard_messages();
std::vector<CursorPacket> cursor_packets();
VideoMessage video(bool keyframe, std::size_t media_bytes);
AudioMessage audio();
// Every variant of WireMessage, and through it every variant of each family it carries.
std::vector<WireMessage> wire_messages();
std::vector<SignalingMsg> signaling_messages();
BlindPeerBundle bundle();

}  // namespace quarrin::peer::samples
