// nlohmann values from the strict reader: keys given twice refused, integers and floats kept
// apart, everything read wiped when the read fails.
#include <vector>

#include "quarrin/base/json.hpp"

namespace quarrin::json {
namespace {

// Builds the tree from the reader's tokens. A container under construction is a frame on a stack;
// an object's member waits in its frame until the reader says it is whole.
class TreeBuilder {
 public:
  TreeBuilder() = default;
  TreeBuilder(const TreeBuilder&) = delete;
  TreeBuilder& operator=(const TreeBuilder&) = delete;
  // Messages carry passwords and keys: a value given up half-read is wiped before it is released.
  // (A value returned is the caller's to wipe.)
  ~TreeBuilder() {
    for (Frame& f : stack_) {
      wipe(f.container);
      wipe(f.member);
    }
    wipe(root_);
  }

  void null() { put(Value(nullptr)); }
  void boolean(bool b) { put(Value(b)); }
  void unsigned_integer(std::uint64_t u) { put(Value(u)); }
  void negative_integer(std::int64_t i) { put(Value(i)); }
  // Beyond 64 bits an integer is a float, as every number with a fraction or exponent is.
  void big_integer(std::string_view, double nearest) { put(Value(nearest)); }
  void floating(double d) { put(Value(d)); }
  void string(std::string&& s) { put(Value(std::move(s))); }
  void begin_array() { stack_.push_back(Frame{Value::array(), {}, {}}); }
  void begin_object() { stack_.push_back(Frame{Value::object(), {}, {}}); }
  void end_array() { close(); }
  void end_object() { close(); }
  void key(std::string&& k) { stack_.back().key = std::move(k); }
  std::optional<std::string> end_member() {
    Frame& f = stack_.back();
    auto& map = f.container.get_ref<Value::object_t&>();
    // Looked up first: emplace would build the duplicate's node and free it unwiped.
    if (map.find(f.key) != map.end()) {
      wipe(f.member);
      return "duplicate field `" + f.key + "`";
    }
    map.emplace(std::move(f.key), std::move(f.member));
    f.member = Value();
    return std::nullopt;
  }

  Value take() { return std::move(root_); }

 private:
  struct Frame {
    Value container;
    std::string key;
    Value member;
  };

  void put(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& f = stack_.back();
    if (f.container.is_array()) {
      f.container.get_ref<Value::array_t&>().push_back(std::move(v));
    } else {
      f.member = std::move(v);
    }
  }

  void close() {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    put(std::move(done));
  }

  std::vector<Frame> stack_;
  Value root_;
};

}  // namespace

Value parse_strict(std::string_view text) {
  TreeBuilder builder;
  read_strict(text, builder, kMaxDepth);
  return builder.take();
}

void dump_to(const Value& v, std::string& out) {
  // Straight into `out`: a text of its own would be one more unwiped copy of what the value holds.
  nlohmann::detail::serializer<Value> writer(nlohmann::detail::output_adapter<char, std::string>(out), ' ',
                                             nlohmann::json::error_handler_t::replace);
  writer.dump(v, false, false, 0);
}

std::string dump(const Value& v) { return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace quarrin::json
