/*
 * Describes three RDP session messages for the shared record codec: a certificate question, a
 * cursor change and a set of live metrics. Each has a field list that gives its keys and defaults,
 * and thin decode() and encode() functions that hand the work to read_record and write_record. The
 * field lists come first because the codec is instantiated with them further down. Nothing is kept
 * between calls.
 */
#include "quarrin/app/records/rdp_session.hpp"

#include "quarrin/protocol/models/record_io.hpp"

namespace quarrin::protocol::detail {

template <>
struct Desc<app::RdpCertPrompt> {
  static constexpr std::string_view name = "struct RdpCertPrompt";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // Required fields are the ones without which the question could not be shown or answered: the
    // request, the endpoint and the fingerprint. The name, subject and issuer fall back to empty
    // text, so a certificate lacking them can still be presented.
    io.req("req_id", r.req_id);
    io.def("session_id", r.session_id, 0);
    io.req("host", r.host);
    io.req("port", r.port);
    io.def("common_name", r.common_name, std::string());
    io.def("subject", r.subject, std::string());
    io.def("issuer", r.issuer, std::string());
    io.req("fingerprint_sha256", r.fingerprint_sha256);
    io.def("is_changed", r.is_changed, false);
    // Optional on its own: the list does not tie it to is_changed, so a reader has to handle a
    // changed certificate without an old fingerprint.
    io.opt("old_fingerprint", r.old_fingerprint);
    io.def("is_gateway", r.is_gateway, false);
  }
};

template <>
struct Desc<app::RdpCursorUpdate> {
  static constexpr std::string_view name = "struct RdpCursorUpdate";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // No field is required, so an empty object reads as a visible cursor of kind "default" with
    // zero size and no image. Sizes and hotspot are taken as sent, without checking them against
    // each other or the image data.
    io.def("kind", r.kind, "default");
    io.def("visible", r.visible, true);
    io.def("width", r.width, 0);
    io.def("height", r.height, 0);
    io.def("hotspot_x", r.hotspot_x, 0);
    io.def("hotspot_y", r.hotspot_y, 0);
    io.opt("bgra_base64", r.bgra_base64);
  }
};

template <>
struct Desc<app::RdpSessionMetrics> {
  static constexpr std::string_view name = "struct RdpSessionMetrics";
  template <class Io, class R>
  static void fields(Io& io, R& r) {
    // Every metric has a default, so a partial report is accepted and its gaps read as zero or
    // inactive. A zero therefore does not tell a missing value from a measured one.
    io.def("fps", r.fps, 0.0);
    io.def("width", r.width, 0);
    io.def("height", r.height, 0);
    io.def("gfx_active", r.gfx_active, false);
    io.def("clipboard_active", r.clipboard_active, false);
    io.def("disp_active", r.disp_active, false);
    io.def("frames_total", r.frames_total, 0);
  }
};

}  // namespace quarrin::protocol::detail

namespace quarrin::protocol {
template <>
app::RdpCertPrompt decode<app::RdpCertPrompt>(const nlohmann::json& value, const Profile& profile) {
  return detail::read_record<app::RdpCertPrompt>(value, profile);
}
template <>
app::RdpCursorUpdate decode<app::RdpCursorUpdate>(const nlohmann::json& value, const Profile& profile) {
  return detail::read_record<app::RdpCursorUpdate>(value, profile);
}
template <>
app::RdpSessionMetrics decode<app::RdpSessionMetrics>(const nlohmann::json& value, const Profile& profile) {
  return detail::read_record<app::RdpSessionMetrics>(value, profile);
}
}  // namespace quarrin::protocol

namespace quarrin::app {

// Joins both numbers, since the request number alone does not name the session. The dash keeps
// pairs apart: session 5 with request 12 gives "5-12", session 51 with request 2 gives "51-2".
std::string RdpCertPrompt::id() const { return std::to_string(session_id) + "-" + std::to_string(req_id); }

JsonValue encode(const RdpCertPrompt& prompt, const protocol::Profile& profile) {
  return protocol::detail::write_record<JsonValue>(prompt, profile);
}
JsonValue encode(const RdpCursorUpdate& cursor, const protocol::Profile& profile) {
  return protocol::detail::write_record<JsonValue>(cursor, profile);
}
JsonValue encode(const RdpSessionMetrics& metrics, const protocol::Profile& profile) {
  return protocol::detail::write_record<JsonValue>(metrics, profile);
}

}  // namespace quarrin::app
