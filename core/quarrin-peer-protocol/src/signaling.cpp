// Hub signalling messages, connection candidates and the blind peer bundle.
#include "records.hpp"

QUARRIN_PEER_INSTANTIATE(quarrin::peer::IceCandidate)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::BlindPeerBundle)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::SignalingMsg)
