// The three envelopes of a tag and a content member: input events ("input_kind"/"data"),
// control messages ("ctrl"/"payload") and channel messages ("ch"/"body"); and the media and
// input records they carry.
#include "records.hpp"

namespace quarrin::peer::detail {

namespace {

// The tag and content of an envelope: an object whose two members may come in either order
// (others skipped, neither repeated), or the two-element array [tag, content].
struct Envelope {
  const Value* tag = nullptr;
  const Value* content = nullptr;
};

Envelope open_envelope(const Value& v, std::string_view tag_key, std::string_view content_key,
                       std::string_view expected) {
  Envelope e;
  if (v.is_object()) {
    for (const auto& m : v.members()) {
      if (m.key == tag_key) {
        if (e.tag) duplicate_field(tag_key);
        e.tag = &m.value;
      } else if (m.key == content_key) {
        if (e.content) duplicate_field(content_key);
        e.content = &m.value;
      }
    }
    if (!e.tag) missing_field(tag_key);
    return e;
  }
  if (v.is_array()) {
    auto elements = v.elements();
    if (elements.size() != 2) invalid_length(elements.size(), "a tag and its content (2 elements)");
    e.tag = &elements[0];
    e.content = &elements[1];
    return e;
  }
  invalid_type(v, expected);
}

std::string_view tag_string(const Value& tag, std::string_view tag_key) {
  if (!tag.is_string()) within(tag_key, [&] { invalid_type(tag, "a variant tag"); });
  return tag.as_string();
}

// A variant without data takes no content, or null.
void expect_no_content(const Value* content, std::string_view content_key) {
  if (content && !content->is_null()) within(content_key, [&] { invalid_type(*content, "unit variant (null)"); });
}

constexpr std::array<std::string_view, 4> kInputTags{"key", "mouse", "send_sas", "lock_screen"};

}  // namespace

// ---- input events ----------------------------------------------------------------------

InputEvent Codec<InputEvent>::read(const Value& v) {
  auto env = open_envelope(v, "input_kind", "data", "an input event");
  auto tag = tag_string(*env.tag, "input_kind");
  std::size_t index = within("input_kind", [&] { return variant_index(tag, kInputTags); });
  if (index >= 2) {
    expect_no_content(env.content, "data");
    return index == 2 ? InputEvent{InputEvent::SendSas{}} : InputEvent{InputEvent::LockScreen{}};
  }
  if (!env.content) missing_field("data");
  return within("data", [&] {
    return index == 0 ? InputEvent{Codec<KeyEvent>::read(*env.content)}
                      : InputEvent{Codec<MouseEvent>::read(*env.content)};
  });
}

void Codec<InputEvent>::write(Writer& w, const InputEvent& e) {
  w.begin_object();
  w.key("input_kind").string(kInputTags[e.value.index()]);
  if (const auto* key = std::get_if<KeyEvent>(&e.value)) {
    w.key("data");
    Codec<KeyEvent>::write(w, *key);
  } else if (const auto* mouse = std::get_if<MouseEvent>(&e.value)) {
    w.key("data");
    Codec<MouseEvent>::write(w, *mouse);
  }
  w.end_object();
}

void Codec<InputEvent>::debug(std::string& out, const InputEvent& e) {
  if (const auto* key = std::get_if<KeyEvent>(&e.value)) {
    out += "Key(";
    Codec<KeyEvent>::debug(out, *key);
    out += ")";
  } else if (const auto* mouse = std::get_if<MouseEvent>(&e.value)) {
    out += "Mouse(";
    Codec<MouseEvent>::debug(out, *mouse);
    out += ")";
  } else {
    out += e.value.index() == 2 ? "SendSas" : "LockScreen";
  }
}

// ---- control messages ------------------------------------------------------------------

namespace {

using ControlVariant = decltype(ControlMsg::value);

template <class A>
ControlMsg read_control_payload(const Value* payload) {
  if constexpr (std::is_same_v<A, ControlMsg::RequestControlUpgrade>) {
    expect_no_content(payload, "payload");
    return ControlMsg{A{}};
  } else {
    if (!payload) missing_field("payload");
    return within("payload", [&] {
      if constexpr (std::is_same_v<A, ControlMsg::Input>) {
        return ControlMsg{A{Codec<InputEvent>::read(*payload)}};
      } else if constexpr (std::is_same_v<A, ControlMsg::Telemetry>) {
        return ControlMsg{A{Codec<TelemetrySnapshot>::read(*payload)}};
      } else {
        // A payload with fields is an object: there is no array form of it.
        if (!payload->is_object()) invalid_type(*payload, record_label<A>());
        return ControlMsg{read_record<A>(*payload)};
      }
    });
  }
}

template <std::size_t... I>
ControlMsg read_control(std::size_t index, const Value* payload, std::index_sequence<I...>) {
  using Reader = ControlMsg (*)(const Value*);
  static constexpr Reader readers[] = {&read_control_payload<std::variant_alternative_t<I, ControlVariant>>...};
  return readers[index](payload);
}

}  // namespace

ControlMsg Codec<ControlMsg>::read(const Value& v) {
  auto env = open_envelope(v, "ctrl", "payload", "a control message");
  std::size_t index =
      within("ctrl", [&] { return unit_name_index(*env.tag, VariantTags<ControlVariant>::tags, "a control tag"); });
  return read_control(index, env.content, std::make_index_sequence<std::variant_size_v<ControlVariant>>());
}

void Codec<ControlMsg>::write(Writer& w, const ControlMsg& m) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        w.begin_object();
        w.key("ctrl").string(Record<A>::tag);
        if constexpr (std::is_same_v<A, ControlMsg::Input>) {
          w.key("payload");
          Codec<InputEvent>::write(w, alt.event);
        } else if constexpr (std::is_same_v<A, ControlMsg::Telemetry>) {
          w.key("payload");
          Codec<TelemetrySnapshot>::write(w, alt.snapshot);
        } else if constexpr (!std::is_same_v<A, ControlMsg::RequestControlUpgrade>) {
          w.key("payload");
          w.begin_object();
          write_fields(w, alt);
          w.end_object();
        }
        w.end_object();
      },
      m.value);
}

void Codec<ControlMsg>::debug(std::string& out, const ControlMsg& m) {
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, ControlMsg::Input>) {
          out += "Input(";
          Codec<InputEvent>::debug(out, alt.event);
          out += ")";
        } else if constexpr (std::is_same_v<A, ControlMsg::Telemetry>) {
          out += "Telemetry(";
          Codec<TelemetrySnapshot>::debug(out, alt.snapshot);
          out += ")";
        } else {
          debug_record(out, alt);
        }
      },
      m.value);
}

// ---- channel messages ------------------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 8> kChannelTags{"control",   "video", "audio", "cursor",
                                                       "clipboard", "pty",   "file",  "port_forward"};
constexpr std::array<std::string_view, 8> kChannelNames{"Control",   "Video", "Audio", "Cursor",
                                                        "Clipboard", "Pty",   "File",  "PortForward"};
using WireVariant = decltype(WireMessage::value);

template <class A>
WireMessage read_body(const Value& body) {
  if constexpr (std::is_same_v<A, VideoMessage> || std::is_same_v<A, AudioMessage>) {
    // The JSON form of a media message is an object only.
    if (!body.is_object()) invalid_type(body, record_label<A>());
  }
  return WireMessage{Codec<A>::read(body)};
}

template <std::size_t... I>
WireMessage read_wire_body(std::size_t index, const Value& body, std::index_sequence<I...>) {
  using Reader = WireMessage (*)(const Value&);
  static constexpr Reader readers[] = {&read_body<std::variant_alternative_t<I, WireVariant>>...};
  return readers[index](body);
}

}  // namespace

WireMessage Codec<WireMessage>::read(const Value& v) {
  auto env = open_envelope(v, "ch", "body", "a channel message");
  auto tag = tag_string(*env.tag, "ch");
  std::size_t index = within("ch", [&] { return variant_index(tag, kChannelTags); });
  if (!env.content) missing_field("body");
  return within("body", [&] {
    return read_wire_body(index, *env.content, std::make_index_sequence<std::variant_size_v<WireVariant>>());
  });
}

void Codec<WireMessage>::write(Writer& w, const WireMessage& m) {
  w.begin_object();
  w.key("ch").string(kChannelTags[m.value.index()]);
  w.key("body");
  std::visit([&](const auto& body) { Codec<std::decay_t<decltype(body)>>::write(w, body); }, m.value);
  w.end_object();
}

void Codec<WireMessage>::debug(std::string& out, const WireMessage& m) {
  out += kChannelNames[m.value.index()];
  out += "(";
  std::visit([&](const auto& body) { Codec<std::decay_t<decltype(body)>>::debug(out, body); }, m.value);
  out += ")";
}

}  // namespace quarrin::peer::detail

QUARRIN_PEER_INSTANTIATE(quarrin::peer::DisplayInfo)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::DirtyRect)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::VideoFrameMeta)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::AudioFrameMeta)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::CursorPacket)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::TelemetrySnapshot)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::KeyEvent)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::MouseEvent)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::InputEvent)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::ControlMsg)
QUARRIN_PEER_INSTANTIATE(quarrin::peer::WireMessage)
