// Life cycle and renderings of the launch records, all driven by the descriptions of
// describe.hpp: the wiper that runs when a record is released, the compact and indented
// writers (into wiping storage), the JSON value writer and the readers.
#include "quarrin/launch/records.hpp"

#include <type_traits>

#include "describe.hpp"
#include "quarrin/base/json.hpp"
#include "quarrin/base/text.hpp"
#include "quarrin/launch/json_value.hpp"

namespace quarrin::launch {

namespace detail {
namespace {

// ---- wiping --------------------------------------------------------------------------------

template <class T>
void zero_object(T& v) noexcept {
  // Overwrites the object's own bytes, so it suits numbers and optionals that have already been
  // reset. On a live Text it would destroy the members its destructor still needs.
  secure_wipe(static_cast<void*>(std::addressof(v)), sizeof(T));
}

// Visitor for Desc<R>::fields, which picks an overload by field type. Each overload leaves its
// field valid, because the normal member destructors still run after the wipe.
struct Wiper {
  void operator()(std::string_view, Text& t) noexcept { t = Text(); }
  template <class T>
  void operator()(std::string_view key, std::optional<T>& o) noexcept {
    // An arithmetic value is zeroed while it is still there. A type that is neither Text nor
    // arithmetic gets no treatment here and relies on its own destructor, so a new nested record
    // needs one that wipes.
    if (o) {
      if constexpr (std::is_same_v<T, Text>) {
        *o = Text();
      } else if constexpr (std::is_arithmetic_v<T>) {
        zero_object(*o);
      }
    }
    // Destroys a nested part, which wipes itself; the storage left is then zeroed too.
    o.reset();
    // Must follow reset(). Zeroing first would clear the engaged flag or the nested members, and
    // the nested destructor would then be skipped or run on ruined data.
    zero_object(o);
  }
  // clear() destroys the elements but keeps the block, so data() still points at it and the full
  // capacity can be zeroed, including slots beyond the last element. With no block the length is
  // 0.
  void operator()(std::string_view, std::vector<Text>& list) noexcept {
    for (auto& t : list) t = Text();
    list.clear();
    secure_wipe(static_cast<void*>(list.data()), list.capacity() * sizeof(Text));
  }
  // The constraint keeps this from accepting other types. A field of a kind no overload handles
  // therefore fails to compile instead of being released unwiped.
  template <class T>
  requires std::is_arithmetic_v<T>
  void operator()(std::string_view, T& v) noexcept { zero_object(v); }
};

// Called from the record destructors. A field that Desc<R> does not list is not visited and so not
// wiped; new members have to be added there as well.
template <class R>
void wipe_record(R& r) noexcept {
  Wiper w;
  Desc<R>::fields(w, r);
}

// ---- text renderings ---------------------------------------------------------------------------

// Keys in declaration order; `indent` < 0 writes one line.
class TextWriter {
 public:
  TextWriter(SecretString& out, int indent) : out_(out), indent_(indent) {}

  // first_ belongs to the object being written. The swap stores the outer object's state in the
  // local and starts the inner one at true, so a nested record neither inherits nor disturbs the
  // commas around it.
  template <class R>
  void record(const R& r) {
    out_.push_back('{');
    ++depth_;
    bool first = true;
    std::swap(first, first_);
    Desc<R>::fields(*this, r);
    // Read before first_ is restored, since it tells whether this object wrote a field. An object
    // without fields comes out as "{}" even when indenting.
    const bool empty = first_;
    first_ = first;
    --depth_;
    if (!empty) newline();
    out_.push_back('}');
  }

  template <class T>
  void operator()(std::string_view key, const T& field) {
    // An absent optional writes neither key nor null. It returns before the comma logic, so
    // skipped fields leave no stray commas.
    if constexpr (IsOptional<T>::value) {
      if (field) (*this)(key, *field);
    } else {
      if (!first_) out_.push_back(',');
      first_ = false;
      newline();
      json::write_string(out_, key);
      out_.append(indent_ < 0 ? ":" : ": ");
      value(field);
    }
  }

 private:
  template <class T>
  void value(const T& v) {
    if constexpr (std::is_same_v<T, Text>) {
      json::write_string(out_, v.view());
    } else if constexpr (std::is_same_v<T, bool>) {
      // Tested ahead of the arithmetic case, because bool is arithmetic too and std::to_string
      // would print 1 or 0.
      out_.append(v ? "true" : "false");
    } else if constexpr (std::is_arithmetic_v<T>) {
      out_.append(std::to_string(v));
    } else if constexpr (std::is_same_v<T, std::vector<Text>>) {
      out_.push_back('[');
      if (!v.empty()) {
        ++depth_;
        for (std::size_t i = 0; i < v.size(); ++i) {
          if (i) out_.push_back(',');
          newline();
          json::write_string(out_, v[i].view());
        }
        --depth_;
        newline();
      }
      out_.push_back(']');
    } else {
      record(v);
    }
  }

  // Indents for the current depth, so callers change depth_ first: with indent 2, fields at depth
  // 2 get four spaces. Closing brackets lower the depth before calling this, to line up with their
  // opening line.
  void newline() {
    if (indent_ < 0) return;
    out_.push_back('\n');
    for (int i = 0; i < indent_ * depth_; ++i) out_.push_back(' ');
  }

  SecretString& out_;
  int indent_;
  int depth_ = 0;
  bool first_ = true;
};

template <class R>
SecretString render(const R& r, int indent) {
  SecretString out;
  TextWriter w(out, indent);
  w.record(r);
  return out;
}

// ---- the JSON value ------------------------------------------------------------------------

class ValueWriter {
 public:
  // Starts a fresh writer for each record, so nested records build their own object, which the
  // outer one then stores under its key.
  template <class R>
  static json::Value record(const R& r) {
    ValueWriter w;
    Desc<R>::fields(w, r);
    return std::move(w.out_);
  }

  template <class T>
  void operator()(std::string_view key, const T& field) {
    if constexpr (IsOptional<T>::value) {
      if (field) out_[std::string(key)] = value(*field);
    } else {
      out_[std::string(key)] = value(field);
    }
  }

 private:
  template <class T>
  static json::Value value(const T& v) {
    if constexpr (std::is_same_v<T, Text>) {
      return json::Value(std::string(v.view()));
    } else if constexpr (std::is_arithmetic_v<T>) {
      // Covers bool as well: the JSON value is built from the C++ type, so it stays a boolean here
      // without a branch of its own.
      return json::Value(v);
    } else if constexpr (std::is_same_v<T, std::vector<Text>>) {
      json::Value list = json::Value::array();
      for (const auto& t : v) list.push_back(std::string(t.view()));
      return list;
    } else {
      return record(v);
    }
  }

  json::Value out_ = json::Value::object();
};

// ---- reading -------------------------------------------------------------------------------

class Reader {
 public:
  // Looks up the described fields one by one, so unknown keys in the input are ignored. A missing
  // field is reported after all have been visited, which means a wrong type in a later field is
  // reported first.
  template <class R>
  static void record(const json::Value& v, R& r) {
    // Values are never quoted: a field may hold a secret.
    if (!v.is_object()) json::throw_invalid_type(v, Desc<R>::name, true);
    Reader io(v);
    Desc<R>::fields(io, r);
    if (io.missing_) json::throw_missing_field(*io.missing_);
  }

  template <class T>
  void operator()(std::string_view key, T& field) {
    const auto it = obj_.find(std::string(key));
    // null counts as absent for an optional field alone. For a required one it is passed on as a
    // value, and a Text field then reports a wrong type rather than a missing field.
    const bool present = it != obj_.end() && !(IsOptional<T>::value && it->is_null());
    if constexpr (IsOptional<T>::value) {
      // Cleared first, so an absent key leaves nothing from the record's earlier state.
      field.reset();
      if (present) {
        field.emplace();
        value(*it, *field);
      }
    } else if (present) {
      value(*it, field);
    } else if (!missing_ && key != "version") {
      // Keeps the first missing key in description order. "version" is exempt: without it the
      // record keeps the value it was constructed with.
      missing_ = key;
    }
  }

 private:
  explicit Reader(const json::Value& v) : obj_(v) {}

  template <class T>
  static void value(const json::Value& v, T& out) {
    if constexpr (std::is_same_v<T, Text>) {
      if (!v.is_string()) json::throw_invalid_type(v, "a string", true);
      out = Text(v.get_ref<const std::string&>());
    } else if constexpr (std::is_same_v<T, bool>) {
      out = json::decode<bool>(v);
    } else if constexpr (std::is_arithmetic_v<T>) {
      out = json::decode<T>(v);
    } else if constexpr (std::is_same_v<T, std::vector<Text>>) {
      if (!v.is_array()) json::throw_invalid_type(v, "a sequence", true);
      out.clear();
      for (const auto& e : v) {
        out.emplace_back();
        value(e, out.back());
      }
    } else {
      record(v, out);
    }
  }

  const json::Value& obj_;
  std::optional<std::string_view> missing_;
};

// Wipes the parsed tree whichever way reading ends.
struct ParsedJson {
  json::Value value;
  ~ParsedJson() { json::wipe(value); }
};

}  // namespace
}  // namespace detail

LaunchSshWireSpec::~LaunchSshWireSpec() { detail::wipe_record(*this); }
LaunchRdpWireSpec::~LaunchRdpWireSpec() { detail::wipe_record(*this); }
LaunchBrisleWireSpec::~LaunchBrisleWireSpec() { detail::wipe_record(*this); }
LaunchLocalCommandWireSpec::~LaunchLocalCommandWireSpec() { detail::wipe_record(*this); }
// Resetting the nested specs runs their destructors above, so wiping a request also wipes each
// spec it holds.
LaunchSocketWireRequest::~LaunchSocketWireRequest() { detail::wipe_record(*this); }

// An indent below zero selects the one-line form and 2 the indented one; fields and their order
// are the same in both.
SecretString to_compact_json(const LaunchSocketWireRequest& request) { return detail::render(request, -1); }
SecretString to_pretty_json(const LaunchSocketWireRequest& request) { return detail::render(request, 2); }

// The returned tree holds the field values, passwords included, as ordinary strings. It belongs to
// the caller, and so does wiping it.
nlohmann::json to_json_value(const LaunchSocketWireRequest& request) { return detail::ValueWriter::record(request); }

LaunchSocketWireRequest read_launch_request(std::string_view line) {
  if (text::is_blank(line)) throw WireError("Empty JSON payload");
  detail::ParsedJson parsed;
  LaunchSocketWireRequest request;
  try {
    parsed.value = json::parse_strict(line);
    // The version is checked before the fields are read, so an unsupported one is named as such
    // even if the rest does not fit: version 11 gives "Unsupported wire version 11". A payload
    // that is not an object skips this and fails in the reader.
    if (parsed.value.is_object()) {
      const auto it = parsed.value.find("version");
      if (it != parsed.value.end() && !it->is_null()) {
        const auto version = json::decode<std::uint32_t>(*it);
        if (version < 1 || version > 10) throw WireError("Unsupported wire version " + std::to_string(version));
      }
    }
    detail::Reader::record(parsed.value, request);
  } catch (const json::Error& e) {
    // Parse and field errors are turned into WireError, so callers handle bad input through one
    // type.
    throw WireError(e.what());
  }
  return request;
}

std::string to_compact_json(const LaunchSocketWireResponse& response) {
  json::Value v = to_json_value(response);
  return json::dump(v);
}

// nlohmann's default object sorts its keys, so output has "error", "message", "ok" rather than the
// order of assignment. An absent message or error leaves its key out.
nlohmann::json to_json_value(const LaunchSocketWireResponse& response) {
  nlohmann::json v = nlohmann::json::object();
  v["ok"] = response.ok;
  if (response.message) v["message"] = *response.message;
  if (response.error) v["error"] = *response.error;
  return v;
}

// Just "ok" is required. JSON errors surface as WireError, as they do for requests.
LaunchSocketWireResponse read_launch_response(std::string_view line) {
  try {
    const json::Value v = json::parse_strict(line);
    json::ObjectReader reader(v, "struct LaunchSocketWireResponse");
    LaunchSocketWireResponse response;
    response.ok = reader.req<bool>("ok");
    response.message = reader.opt<std::string>("message");
    response.error = reader.opt<std::string>("error");
    return response;
  } catch (const json::Error& e) {
    throw WireError(e.what());
  }
}

}  // namespace quarrin::launch
