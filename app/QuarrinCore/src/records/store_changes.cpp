#include "quarrin/app/records/store_changes.hpp"

namespace quarrin::app {

namespace {

std::string text_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  const std::string* s = m ? string_value(*m) : nullptr;
  return s ? *s : std::string();
}

std::optional<std::string> optional_text_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  const std::string* s = m ? string_value(*m) : nullptr;
  return s ? std::optional(*s) : std::nullopt;
}

std::int64_t integer_of(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  return m && m->is_number_integer() ? m->get<std::int64_t>() : 0;
}

template <class F>
void each(const JsonValue& v, std::string_view key, F&& f) {
  const JsonValue* list = member(v, key);
  if (!list || !list->is_array()) return;
  for (const auto& item : *list)
    if (item.is_object()) f(item);
}

}  // namespace

std::optional<StoreChangedOutside> read_store_changed_outside(const JsonValue& v) {
  if (!v.is_object()) return std::nullopt;
  StoreChangedOutside out;
  each(v, "hosts", [&](const JsonValue& h) {
    StoreChangedOutside::Host host{text_of(h, "id"), text_of(h, "name"), {}, integer_of(h, "at_ms")};
    each(h, "fields", [&](const JsonValue& f) {
      host.fields.push_back({text_of(f, "field"), text_of(f, "found"), text_of(f, "kept")});
    });
    out.hosts.push_back(std::move(host));
  });
  if (const JsonValue* more = member(v, "more_hosts");
      more && more->is_number_integer() && more->get<std::int64_t>() > 0)
    out.more_hosts = more->get<std::uint64_t>();
  if (const JsonValue* after = member(v, "audit_changed_after"); after && after->is_number_integer())
    out.audit_changed_after = after->get<std::int64_t>();
  each(v, "file", [&](const JsonValue& f) {
    out.file.push_back(
        {text_of(f, "change"), integer_of(f, "at_ms"), optional_text_of(f, "kept_as"), optional_text_of(f, "error")});
  });
  return out;
}

}  // namespace quarrin::app
