#pragma once
// The command-line grammars of other clients, reached only through the dialect dispatch.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quarrin/launch/parse.hpp"

namespace quarrin::launch::detail {

// `program` is the lower-cased base name of the program the command line was given to.
LaunchSocketWireRequest parse_putty_cli(std::span<const std::string> args, PasswordView password,
                                        std::string_view program);
LaunchSocketWireRequest parse_securecrt_cli(std::span<const std::string> args, std::optional<std::string_view> cwd,
                                            PasswordView password);
LaunchSocketWireRequest parse_xshell_cli(std::span<const std::string> args, std::optional<std::string_view> cwd,
                                         PasswordView password, std::string_view program);
LaunchSocketWireRequest parse_iterm_cli(std::span<const std::string> args, std::optional<std::string_view> cwd,
                                        PasswordView password, CommandLineTrust trust);
LaunchSocketWireRequest parse_mstsc_cli(std::span<const std::string> args, std::optional<std::string_view> cwd,
                                        PasswordView password);

}  // namespace quarrin::launch::detail
