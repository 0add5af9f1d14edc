#pragma once
// Every shared record of the wire protocol. Include the single headers where one suffices:
// only hosts.hpp, ephemeral.hpp and sync.hpp bring in the whole JSON library.
#include "quarrin/protocol/models/assets.hpp"
#include "quarrin/protocol/models/brisle.hpp"
#include "quarrin/protocol/models/codec.hpp"
#include "quarrin/protocol/models/credential.hpp"
#include "quarrin/protocol/models/ephemeral.hpp"
#include "quarrin/protocol/models/host_enums.hpp"
#include "quarrin/protocol/models/hosts.hpp"
#include "quarrin/protocol/models/oversight.hpp"
#include "quarrin/protocol/models/port_forward.hpp"
#include "quarrin/protocol/models/session.hpp"
#include "quarrin/protocol/models/sftp.hpp"
#include "quarrin/protocol/models/sorvane.hpp"
#include "quarrin/protocol/models/sync.hpp"
