/*
 * Builds the text ids of sheet targets from the kind of target and the ids inside it, so the same
 * target gives the same text each time. Missing optional parts become fixed words such as root,
 * end, default or global. Other fields of a host or theme stay out, so editing them does not
 * change the id.
 */
#include "quarrin/app/workspace/sheet_targets.hpp"

#include <cctype>

namespace quarrin::app {

namespace {

// Joins several lambdas into one callable, so std::visit picks the branch by the alternative's
// type. An alternative that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Only a missing value becomes the word; a present but empty string stays empty.
std::string or_word(const std::optional<std::string>& text, std::string_view word) {
  return text ? *text : std::string(word);
}
std::string session_or_global(std::optional<std::uint32_t> id) {
  return id ? std::to_string(*id) : std::string("global");
}

}  // namespace

std::string sheet_id_text(const Uuid& id) {
  std::string text = id.text();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Creating without a folder gives create-root, in folder f1 create-f1.
std::string HostEditorMode::id() const {
  return std::visit(Overloaded{
                        [](const Create& c) { return "create-" + or_word(c.folder_id, "root"); },
                        [](const CreateViaBrisleBastion& c) {
                          return "create-br-bastion-" + c.bastion_host_id + "-" + std::string(wire_name(c.protocol)) +
                                 "-" + or_word(c.folder_id, "root");
                        },
                        [](const Edit& e) { return "edit-" + e.host.id; },
                    },
                    value);
}

// Tab, pane and axis are part of the split id, so splitting one pane to the right and downwards
// gives two different ids.
std::string RdpPasswordPromptTarget::id() const {
  return std::visit(
      Overloaded{
          [](const OpenNewTab& t) {
            return "open-" + t.host.id + "-" +
                   (t.insert_after_tab_id ? sheet_id_text(*t.insert_after_tab_id) : std::string("end"));
          },
          [](const OpenInSplit& t) {
            return "split-" + t.host.id + "-" + sheet_id_text(t.tab_id) + "-" + sheet_id_text(t.pane_id) + "-" +
                   std::string(t.axis == SplitAxis::Horizontal ? "horizontal" : "vertical");
          },
          [](const OpenInExistingPane& t) {
            return "pane-" + t.host.id + "-" + sheet_id_text(t.tab_id) + "-" + sheet_id_text(t.pane_id);
          },
          [](const Reconnect& t) { return "reconnect-" + std::to_string(t.session_id) + "-" + t.host.id; },
          [](const EphemeralExternalLaunch& t) { return "external-rdp-" + sheet_id_text(t.request_id); },
      },
      value);
}

std::optional<std::uint32_t> RdpPasswordPromptTarget::reconnect_session_id() const {
  if (auto* r = std::get_if<Reconnect>(&value)) return r->session_id;
  return std::nullopt;
}

std::string CustomThemeEditorTarget::id() const {
  return std::visit(Overloaded{
                        [](const Create& c) {
                          return "create-" + (c.base ? c.base->id : std::string("default")) + "-" +
                                 session_or_global(c.session_id);
                        },
                        [](const Edit& e) { return "edit-" + e.theme.id + "-" + session_or_global(e.session_id); },
                    },
                    value);
}

// Compiles only while each alternative has a session_id member, so a new alternative must bring
// one.
std::optional<std::uint32_t> CustomThemeEditorTarget::session_id() const {
  return std::visit([](const auto& v) { return v.session_id; }, value);
}

}  // namespace quarrin::app
