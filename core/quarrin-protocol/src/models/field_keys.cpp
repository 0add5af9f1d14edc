#include "quarrin/protocol/models/field_keys.hpp"

#include "descriptions.hpp"

namespace quarrin::protocol {

namespace {

// Walks a description as the daemon's reader would read it.
class KeyLister {
 public:
  const Profile& profile() const noexcept { return profile_; }

  template <class T>
  void req(detail::Key key, T&) {
    add(key, true);
  }
  template <class T>
  void opt(detail::Key key, T&, detail::Absent = detail::Absent::Null) {
    add(key, false);
  }
  template <class T>
  void def(detail::Key key, T&) {
    add(key, false);
  }
  template <class T, class D>
  void def(detail::Key key, T&, D&&) {
    add(key, false);
  }
  template <class T, class D>
  void app_def(detail::Key key, T&, D&&) {
    add(key, !profile_.application_defaults);
  }
  template <class T, class D>
  void app_req(detail::Key key, T&, D&&) {
    add(key, profile_.application_defaults);
  }
  template <class T>
  void secret(detail::Key key, T&) {
    add(key, false);
  }

  std::vector<FieldKey> keys;

 private:
  void add(detail::Key key, bool required) { keys.push_back({key.name, required}); }

  const Profile profile_ = Profile::daemon();
};

}  // namespace

template <class R>
const RecordKeys& record_keys() {
  static const RecordKeys keys = [] {
    KeyLister lister;
    R scratch{};
    detail::Desc<R>::fields(lister, scratch);
    return RecordKeys{detail::Desc<R>::name, std::move(lister.keys)};
  }();
  return keys;
}

template const RecordKeys& record_keys<CreateFolderInput>();
template const RecordKeys& record_keys<UpdateFolderInput>();
template const RecordKeys& record_keys<UpsertHostInput>();
template const RecordKeys& record_keys<AuditQuery>();
template const RecordKeys& record_keys<HighlightRule>();
template const RecordKeys& record_keys<ExecCommandRequest>();
template const RecordKeys& record_keys<OpenEphemeralSessionParams>();
template const RecordKeys& record_keys<RdpTunnelOpenEphemeralParams>();
template const RecordKeys& record_keys<BrisleQuickConnectParams>();
template const RecordKeys& record_keys<SorvaneSetModeParams>();
template const RecordKeys& record_keys<SorvaneProbeParams>();
template const RecordKeys& record_keys<SyncSnapshot>();

}  // namespace quarrin::protocol
