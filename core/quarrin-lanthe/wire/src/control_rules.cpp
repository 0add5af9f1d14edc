#include "quarrin/lanthe/control_rules.hpp"

namespace quarrin::lanthe {

SeqDeduplicator::SeqDeduplicator(std::size_t window) : window_(window) { seen_.reserve(window + 1); }

bool SeqDeduplicator::record(std::uint64_t seq) {
  if (seen_.contains(seq)) return false;
  order_.push_back(seq);
  seen_.insert(seq);
  while (order_.size() > window_) {
    seen_.erase(order_.front());
    order_.pop_front();
  }
  return true;
}

std::optional<peer::ControlMsg> CausalInputGuard::take_due() {
  if (release_queue_.empty()) return std::nullopt;
  peer::ControlMsg m = std::move(release_queue_.front());
  release_queue_.pop_front();
  return m;
}

std::optional<peer::ControlMsg> CausalInputGuard::admit(std::uint64_t seq, bool predecessor_seen,
                                                        peer::ControlMsg message) {
  auto* input = std::get_if<peer::ControlMsg::Input>(&message.value);
  if (!input) return message;
  auto& event = input->event.value;
  if (auto* key = std::get_if<peer::KeyEvent>(&event)) {
    const std::string code = key->code;
    if (key->pressed) {
      keys_down_.insert(code);
      if (auto held = held_key_release_.find(code); held != held_key_release_.end()) {
        Held release = std::move(held->second);
        held_key_release_.erase(held);
        if (release.first > seq) {
          keys_down_.erase(code);
          release_queue_.push_back(std::move(release.second));
        }
      }
      return message;
    }
    if (keys_down_.contains(code) || predecessor_seen) {
      keys_down_.erase(code);
      return message;
    }
    held_key_release_.insert_or_assign(code, Held{seq, std::move(message)});
    return std::nullopt;
  }
  if (auto* mouse = std::get_if<peer::MouseEvent>(&event)) {
    if (auto* button = std::get_if<peer::MouseEvent::Button>(&mouse->value)) {
      const auto i = static_cast<std::size_t>(button->button);
      if (i >= button_down_.size()) return message;
      if (button->pressed) {
        button_down_[i] = true;
        if (auto& held = held_button_release_[i]) {
          Held release = std::move(*held);
          held.reset();
          if (release.first > seq) {
            button_down_[i] = false;
            release_queue_.push_back(std::move(release.second));
          }
        }
        return message;
      }
      if (button_down_[i] || predecessor_seen) {
        button_down_[i] = false;
        return message;
      }
      held_button_release_[i] = Held{seq, std::move(message)};
      return std::nullopt;
    }
    if (std::holds_alternative<peer::MouseEvent::MoveAbsolute>(mouse->value)) {
      const bool marked = (seq & kMarkedSeqBit) != 0;
      std::uint64_t& watermark = marked ? last_abs_move_seq_marked_ : last_abs_move_seq_;
      const std::uint64_t n = marked ? seq & ~kMarkedSeqBit : seq;
      if (n <= watermark) return std::nullopt;
      watermark = n;
      return message;
    }
  }
  return message;
}

bool is_datagram_eligible(const peer::ControlMsg& message) noexcept {
  return std::holds_alternative<peer::ControlMsg::Input>(message.value) ||
         std::holds_alternative<peer::ControlMsg::RequestKeyframe>(message.value) ||
         std::holds_alternative<peer::ControlMsg::Ping>(message.value) ||
         std::holds_alternative<peer::ControlMsg::Pong>(message.value);
}

}  // namespace quarrin::lanthe
