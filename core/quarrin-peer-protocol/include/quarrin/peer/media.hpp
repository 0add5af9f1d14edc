#pragma once
// Media records: displays, video and audio frame metadata, cursor packets and link telemetry.
// Written as compact objects with every key (an absent optional as null); read from an object
// in any key order or from the array of all field values.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quarrin/peer/enums.hpp"
#include "quarrin/peer/values.hpp"

namespace quarrin::peer {

struct DisplayInfo {
  std::uint32_t id = 0;  // what every "display_id" names
  std::string name;
  std::int32_t origin_x = 0;
  std::int32_t origin_y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  float scale_factor = 1;
  std::uint32_t refresh_hz = 0;
  bool is_primary = false;
  bool is_virtual = false;

  bool operator==(const DisplayInfo&) const = default;
};

struct DirtyRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const DirtyRect&) const = default;
};

struct VideoFrameMeta {
  std::uint64_t frame_id = 0;
  std::uint64_t capture_ts_us = 0;
  std::uint32_t display_id = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  CodecKind codec = CodecKind::Hevc;
  PixelFormat pixel_format = PixelFormat::Rgba8;
  bool is_keyframe = false;
  bool is_ltr_reference = false;
  std::optional<std::uint64_t> reference_frame_id;
  std::vector<DirtyRect> dirty_rects;

  bool operator==(const VideoFrameMeta&) const = default;
};

struct AudioFrameMeta {
  std::uint64_t seq = 0;
  std::uint64_t timestamp_us = 0;
  std::uint32_t sample_rate = 0;
  std::uint8_t channels = 0;
  bool dtx_silence = false;

  bool operator==(const AudioFrameMeta&) const = default;
};

struct CursorPacket {
  std::uint64_t cursor_id = 0;
  bool visible = false;
  float norm_x = 0;
  float norm_y = 0;
  std::uint16_t hotspot_x = 0;
  std::uint16_t hotspot_y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::optional<std::vector<std::uint8_t>> rgba_data;  // RGBA pixels; absent differs from empty

  bool operator==(const CursorPacket&) const = default;
};

struct TelemetrySnapshot {
  Uuid session_id;
  ConnectionPath path = ConnectionPath::Offline;
  float rtt_ms = 0;
  float jitter_ms = 0;
  float packet_loss_pct = 0;
  float fec_redundancy_pct = 0;
  std::uint64_t fec_recovered_packets = 0;
  CodecKind codec = CodecKind::Hevc;
  PixelFormat pixel_format = PixelFormat::Rgba8;
  float fps = 0;
  std::uint32_t bitrate_kbps = 0;
  bool is_idle_static = false;
  std::string peer_fingerprint;
  bool upgraded_from_relay = false;
  UtcTime timestamp;

  bool operator==(const TelemetrySnapshot&) const = default;
};

}  // namespace quarrin::peer
