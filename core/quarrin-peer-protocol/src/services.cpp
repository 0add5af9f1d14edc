// Remote terminal, remote file, tunnel and clipboard messages.
#include "records.hpp"

QUARRIN_PEER_INSTANTIATE(quarrin::peer::PtyMsg)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::FileEntry)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::FileTransferMsg)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::PortForwardMsg)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::ClipboardMsg)
