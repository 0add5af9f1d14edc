#pragma once
// The fail-closed checks self-update rests on: feed, package, redirect and release-page URLs,
// SHA-256 digests (normalised, compared in constant time, of files in bounded memory) and the
// acceptance of a decoded manifest. Stateless; any thread.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quarrin/app/update/url.hpp"

namespace quarrin::app::update {

struct UpdateManifest;

// Each throws UpdateFailure; on success it gives the URL unchanged.
Url validate_feed_url(const Url& url, bool allow_loopback_http);
Url validate_download_url(const Url& url, const Url& feed_url, bool allow_loopback_http,
                          std::optional<std::string_view> previous_scheme = std::nullopt);
// A link to a release page on an allowed host, over HTTPS, without user information; else none.
std::optional<Url> validate_external_page_url(const std::optional<std::string>& text);
bool is_allowed_external_page_host(std::string_view host);
bool is_loopback_host(std::string_view host);

std::optional<std::string> normalized_valid_sha256(const std::optional<std::string>& text);
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;
// 64 lower-case hex digits of a file, read 64 KiB at a time; throws std::system_error.
std::string compute_file_sha256(const std::filesystem::path& file);
// The computed digest; throws UpdateFailure (missingOrInvalidSHA256, sha256Mismatch) or
// std::system_error. The file stays either way.
std::string verify_file_sha256(const std::filesystem::path& file, const std::string& expected);

// Schema version, product and version; throws UpdateFailure.
void validate_manifest(const UpdateManifest& manifest);

}  // namespace quarrin::app::update
