#pragma once
// The application's reader of connection files handed over by the desktop: remote-desktop files
// (.rdp), Xshell sessions (.xsh), bookmarks (.webloc and .inetloc, property lists holding a link)
// and shell scripts (.command). One file gives one complete, validated request or the first
// error found; nothing is opened here.
//
// Files are read by a bounded reader that opens without blocking (a named pipe or a folder is
// refused by name, never waited on) and takes at most 1 MiB; texts may be UTF-16 with or without a
// byte-order mark, UTF-8, GB 18030 or Latin-1. The reader is the daemon side's; the bytes and the
// decoded text (an .rdp file's password among them) live only in wiping storage, and of a file's
// settings only those that hold no secret are copied out as plain text. No Asio or Qt (the fuzz
// preset builds it).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarrin/app/launch_input/launch_request.hpp"
#include "quarrin/base/secret.hpp"

namespace quarrin::app::ExternalLaunchParser {

// A regular file of at most 1 MiB, checked on the opened descriptor. Throws file_read_failed or
// response_too_large.
SecretString read_bounded_file_data(const std::filesystem::path& path);
// The bytes as UTF-8 text: a UTF-16 or UTF-8 byte-order mark, UTF-16LE without a mark, UTF-8,
// GB 18030, Latin-1, first that applies.
SecretString decode_text_with_bom_detection(std::span<const std::uint8_t> bytes);

// A .rdp file's text as an RDP request.
ExternalLaunchRequest parse_rdp_content(std::string_view text, std::string_view display_name_fallback,
                                        ExternalLaunchOrigin origin, std::string_view raw_summary,
                                        bool default_use_tovan_proxy, const std::optional<std::string>& badge_override);
// A .xsh file's text as an SSH request (passwords in the file are never read).
ExternalLaunchRequest parse_xsh_content(std::string_view text, std::string_view display_name_fallback,
                                        ExternalLaunchOrigin origin, std::string_view raw_summary,
                                        bool default_use_tovan_proxy);

// The file front over bytes already read, for .rdp, .xsh, .webloc and .inetloc (chosen by the
// extension of `file_name`, any letter case). A bookmark is refused when its link asks for a
// local command.
ExternalLaunchRequest parse_connection_file_bytes(std::string_view file_name, std::span<const std::uint8_t> bytes,
                                                  bool default_use_tovan_proxy);
// The file front: reads the file (a .command script only when scripts are allowed: the script
// itself when executable, else /bin/sh with it).
ExternalLaunchRequest parse_file(const std::filesystem::path& path, bool allow_command_scripts,
                                 bool default_use_tovan_proxy);

}  // namespace quarrin::app::ExternalLaunchParser
