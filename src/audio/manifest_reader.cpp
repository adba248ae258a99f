#include <cstdint>

#include <fmt/format.h>

#include "audio/manifest_strict_json.h"
#include "audio/tracks.h"
#include "audio/wav_file.h"
#include "store/utf8.h"

namespace quarn::audio {
namespace {

using strict_json::invalid_length;
using strict_json::MemberAccess;
using strict_json::Parsed;
using strict_json::Reader;
using strict_json::SeqAccess;
using strict_json::unplaced;

Parsed<std::uint16_t> read_u16(Reader& r) {
    return static_cast<std::uint16_t>(TRY(r.read_unsigned(UINT16_MAX, "u16")));
}
Parsed<std::uint32_t> read_u32(Reader& r) {
    return static_cast<std::uint32_t>(TRY(r.read_unsigned(UINT32_MAX, "u32")));
}
Parsed<std::uint64_t> read_u64(Reader& r) { return r.read_unsigned(UINT64_MAX, "u64"); }

// A member whose null counts as absent.
template <typename T, typename Read>
Parsed<std::optional<T>> read_optional(Reader& r, Read&& read) {
    if (TRY(r.take_null())) return std::optional<T>();
    return std::optional<T>(TRY(read(r)));
}

Parsed<std::optional<std::string>> read_optional_string(Reader& r) {
    return read_optional<std::string>(r, [](Reader& reader) { return reader.read_string(); });
}

// Reads an array or an object as the struct named expected ("struct TrackEntry").
template <typename T, typename FromSeq, typename FromMap>
Parsed<T> read_struct(Reader& r, std::string_view expected, FromSeq&& from_seq, FromMap&& from_map) {
    auto c = r.skip_whitespace();
    if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
    Parsed<T> value = std::unexpected(strict_json::Error{});
    if (*c == '[')
        value = r.container<T>(true, [&] { return from_seq(r); });
    else if (*c == '{')
        value = r.container<T>(false, [&] { return from_map(r); });
    else
        value = std::unexpected(r.peek_invalid_type(expected));
    if (!value) return std::unexpected(r.place(std::move(value.error())));
    return value;
}

// A JSON array of elements, each read by read_element.
template <typename T, typename ReadElement>
Parsed<std::vector<T>> read_list(Reader& r, ReadElement&& read_element) {
    auto c = r.skip_whitespace();
    if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(r.place(r.peek_invalid_type("a sequence")));
    auto value = r.container<std::vector<T>>(true, [&]() -> Parsed<std::vector<T>> {
        SeqAccess seq(r);
        std::vector<T> items;
        while (TRY(seq.has_next())) items.push_back(TRY(read_element(r)));
        return items;
    });
    if (!value) return std::unexpected(r.place(std::move(value.error())));
    return value;
}

// [start, end]: exactly two integers.
Parsed<Interval> read_interval(Reader& r) {
    constexpr std::string_view kExpected = "an array of length 2";
    auto c = r.skip_whitespace();
    if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*c != '[') return std::unexpected(r.place(r.peek_invalid_type(kExpected)));
    auto value = r.container<Interval>(true, [&]() -> Parsed<Interval> {
        SeqAccess seq(r);
        Interval interval{};
        for (std::size_t i = 0; i < interval.size(); ++i) {
            if (!TRY(seq.has_next())) return unplaced(invalid_length(i, kExpected));
            interval[i] = TRY(read_u64(r));
        }
        return interval;
    });
    if (!value) return std::unexpected(r.place(std::move(value.error())));
    return value;
}

Parsed<TrackRole> role_named(Reader& r) {
    std::string name = TRY(r.read_string("variant identifier"));
    if (name == "mic") return TrackRole::Mic;
    if (name == "system") return TrackRole::System;
    return std::unexpected(r.place(strict_json::Error{fmt::format("unknown variant `{}`, expected `mic` or `system`", name)}));
}

// "mic", "system", or the same name as the single key of an object whose value is null.
Parsed<TrackRole> read_role(Reader& r) {
    auto c = r.skip_whitespace();
    if (!c) return std::unexpected(r.peek_error("EOF while parsing a value"));
    if (*c == '"') return role_named(r);
    if (*c != '{') return std::unexpected(r.peek_error("expected value"));
    TRY(r.enter());
    r.eat();
    auto role = role_named(r);
    if (role) {
        if (auto colon = r.object_colon(); !colon) role = std::unexpected(colon.error());
    }
    if (role) {
        if (auto unit = r.read_unit(); !unit) role = std::unexpected(unit.error());
    }
    r.leave();
    if (!role) return role;
    auto close = r.skip_whitespace();
    if (close == '}') {
        r.eat();
        return role;
    }
    return std::unexpected(r.error(close ? "expected value" : "EOF while parsing an object"));
}

// Counts a value read from an array that may end before its optional members.
template <typename T, typename Read>
Parsed<void> read_trailing_member(SeqAccess& seq, Reader& r, T& member, Read&& read) {
    if (TRY(seq.has_next())) member = TRY(read(r));
    return {};
}

Parsed<DeviceInfo> read_device_info(Reader& r) {
    return read_struct<DeviceInfo>(
        r, "struct DeviceInfo",
        [](Reader& reader) -> Parsed<DeviceInfo> {
            SeqAccess seq(reader);
            DeviceInfo info;
            TRY(read_trailing_member(seq, reader, info.endpoint_id, [](Reader& x) { return x.read_string(); }));
            TRY(read_trailing_member(seq, reader, info.name, [](Reader& x) { return x.read_string(); }));
            TRY(read_trailing_member(seq, reader, info.raw_mode, [](Reader& x) { return x.read_bool(); }));
            TRY(read_trailing_member(seq, reader, info.as_requested, [](Reader& x) { return x.read_bool(); }));
            return info;
        },
        [](Reader& reader) -> Parsed<DeviceInfo> {
            MemberAccess members(reader, {"endpointId", "name", "rawMode", "asRequested"});
            DeviceInfo info;
            while (auto member = TRY(members.next_member())) {
                switch (*member) {
                case 0: info.endpoint_id = TRY(reader.read_string()); break;
                case 1: info.name = TRY(reader.read_string()); break;
                case 2: info.raw_mode = TRY(reader.read_bool()); break;
                default: info.as_requested = TRY(reader.read_bool()); break;
                }
            }
            return info;
        });
}

Parsed<std::optional<DeviceInfo>> read_optional_device(Reader& r) {
    return read_optional<DeviceInfo>(r, read_device_info);
}

Parsed<Devices> read_devices(Reader& r) {
    return read_struct<Devices>(
        r, "struct Devices",
        [](Reader& reader) -> Parsed<Devices> {
            SeqAccess seq(reader);
            Devices devices;
            TRY(read_trailing_member(seq, reader, devices.mic, read_optional_device));
            TRY(read_trailing_member(seq, reader, devices.system, read_optional_device));
            return devices;
        },
        [](Reader& reader) -> Parsed<Devices> {
            MemberAccess members(reader, {"mic", "system"});
            Devices devices;
            while (auto member = TRY(members.next_member())) {
                auto& slot = *member == 0 ? devices.mic : devices.system;
                slot = TRY(read_optional_device(reader));
            }
            return devices;
        });
}

Parsed<GapRecord> read_gap(Reader& r) {
    constexpr std::string_view kArrayForm = "struct GapRecord with 4 elements";
    return read_struct<GapRecord>(
        r, "struct GapRecord",
        [&](Reader& reader) -> Parsed<GapRecord> {
            SeqAccess seq(reader);
            GapRecord gap;
            if (!TRY(seq.has_next())) return unplaced(invalid_length(0, kArrayForm));
            gap.track = TRY(reader.read_string());
            if (!TRY(seq.has_next())) return unplaced(invalid_length(1, kArrayForm));
            gap.start_ms = TRY(read_u64(reader));
            if (!TRY(seq.has_next())) return unplaced(invalid_length(2, kArrayForm));
            gap.end_ms = TRY(read_u64(reader));
            if (!TRY(seq.has_next())) return unplaced(invalid_length(3, kArrayForm));
            gap.reason = TRY(reader.read_string());
            return gap;
        },
        [](Reader& reader) -> Parsed<GapRecord> {
            MemberAccess members(reader, {"track", "startMs", "endMs", "reason"});
            GapRecord gap;
            while (auto member = TRY(members.next_member())) {
                switch (*member) {
                case 0: gap.track = TRY(reader.read_string()); break;
                case 1: gap.start_ms = TRY(read_u64(reader)); break;
                case 2: gap.end_ms = TRY(read_u64(reader)); break;
                default: gap.reason = TRY(reader.read_string()); break;
                }
            }
            TRY(members.require(4));
            return gap;
        });
}

Parsed<TrackEntry> read_track(Reader& r) {
    constexpr std::string_view kArrayForm = "struct TrackEntry with 8 elements";
    return read_struct<TrackEntry>(
        r, "struct TrackEntry",
        [&](Reader& reader) -> Parsed<TrackEntry> {
            SeqAccess seq(reader);
            TrackEntry track;
            if (!TRY(seq.has_next())) return unplaced(invalid_length(0, kArrayForm));
            track.id = TRY(reader.read_string());
            if (!TRY(seq.has_next())) return unplaced(invalid_length(1, kArrayForm));
            track.file = TRY(reader.read_string());
            if (!TRY(seq.has_next())) return unplaced(invalid_length(2, kArrayForm));
            track.role = TRY(read_role(reader));
            if (!TRY(seq.has_next())) return unplaced(invalid_length(3, kArrayForm));
            track.processed = TRY(reader.read_bool());
            if (!TRY(seq.has_next())) return unplaced(invalid_length(4, kArrayForm));
            track.sample_rate = TRY(read_u32(reader));
            if (!TRY(seq.has_next())) return unplaced(invalid_length(5, kArrayForm));
            track.channels = TRY(read_u16(reader));
            TRY(read_trailing_member(seq, reader, track.bits_per_sample, [](Reader& x) {
                return read_optional<std::uint16_t>(x, read_u16);
            }));
            TRY(read_trailing_member(seq, reader, track.sample_format, read_optional_string));
            return track;
        },
        [](Reader& reader) -> Parsed<TrackEntry> {
            MemberAccess members(reader,
                                 {"id", "file", "role", "processed", "sampleRate", "channels", "bitsPerSample", "sampleFormat"});
            TrackEntry track;
            while (auto member = TRY(members.next_member())) {
                switch (*member) {
                case 0: track.id = TRY(reader.read_string()); break;
                case 1: track.file = TRY(reader.read_string()); break;
                case 2: track.role = TRY(read_role(reader)); break;
                case 3: track.processed = TRY(reader.read_bool()); break;
                case 4: track.sample_rate = TRY(read_u32(reader)); break;
                case 5: track.channels = TRY(read_u16(reader)); break;
                case 6: track.bits_per_sample = TRY(read_optional<std::uint16_t>(reader, read_u16)); break;
                default: track.sample_format = TRY(read_optional_string(reader)); break;
                }
            }
            TRY(members.require(6));
            return track;
        });
}

Parsed<std::vector<Interval>> read_intervals(Reader& r) { return read_list<Interval>(r, read_interval); }
Parsed<std::vector<TrackEntry>> read_tracks(Reader& r) { return read_list<TrackEntry>(r, read_track); }
Parsed<std::vector<GapRecord>> read_gaps(Reader& r) { return read_list<GapRecord>(r, read_gap); }
Parsed<std::optional<Devices>> read_optional_devices(Reader& r) { return read_optional<Devices>(r, read_devices); }

Parsed<TrackManifest> read_manifest(Reader& r) {
    constexpr std::string_view kArrayForm = "struct TrackManifest with 9 elements";
    return read_struct<TrackManifest>(
        r, "struct TrackManifest",
        [&](Reader& reader) -> Parsed<TrackManifest> {
            SeqAccess seq(reader);
            TrackManifest manifest;
            if (!TRY(seq.has_next())) return unplaced(invalid_length(0, kArrayForm));
            manifest.version = TRY(read_u32(reader));
            if (!TRY(seq.has_next())) return unplaced(invalid_length(1, kArrayForm));
            manifest.engine = TRY(reader.read_string());
            if (!TRY(seq.has_next())) return unplaced(invalid_length(2, kArrayForm));
            manifest.sample_rate = TRY(read_u32(reader));
            if (!TRY(seq.has_next())) return unplaced(invalid_length(3, kArrayForm));
            manifest.tracks = TRY(read_tracks(reader));
            TRY(read_trailing_member(seq, reader, manifest.degraded_intervals_ms, read_intervals));
            TRY(read_trailing_member(seq, reader, manifest.session_id, read_optional_string));
            TRY(read_trailing_member(seq, reader, manifest.created_at, read_optional_string));
            TRY(read_trailing_member(seq, reader, manifest.devices, read_optional_devices));
            TRY(read_trailing_member(seq, reader, manifest.gaps, read_gaps));
            return manifest;
        },
        [](Reader& reader) -> Parsed<TrackManifest> {
            MemberAccess members(reader, {"version", "engine", "sampleRate", "tracks", "degradedIntervalsMs", "sessionId",
                                          "createdAt", "devices", "gaps"});
            TrackManifest manifest;
            while (auto member = TRY(members.next_member())) {
                switch (*member) {
                case 0: manifest.version = TRY(read_u32(reader)); break;
                case 1: manifest.engine = TRY(reader.read_string()); break;
                case 2: manifest.sample_rate = TRY(read_u32(reader)); break;
                case 3: manifest.tracks = TRY(read_tracks(reader)); break;
                case 4: manifest.degraded_intervals_ms = TRY(read_intervals(reader)); break;
                case 5: manifest.session_id = TRY(read_optional_string(reader)); break;
                case 6: manifest.created_at = TRY(read_optional_string(reader)); break;
                case 7: manifest.devices = TRY(read_optional_devices(reader)); break;
                default: manifest.gaps = TRY(read_gaps(reader)); break;
                }
            }
            TRY(members.require(4));
            return manifest;
        });
}

}  // namespace

Result<TrackManifest> parse_track_manifest(std::string_view text) {
    Reader reader(text);
    auto manifest = read_manifest(reader);
    Parsed<void> ended = manifest ? reader.end() : Parsed<void>();
    if (manifest && ended) return std::move(*manifest);
    const strict_json::Error& error = manifest ? ended.error() : manifest.error();
    return fail(fmt::format("{} at line {} column {}", error.message, error.line, error.column));
}

Result<TrackManifest> read_track_manifest(const fs::path& path) {
    const std::string text = TRY(wav_file::read_prefix(path, SIZE_MAX));
    if (local_store::first_invalid_utf8(text)) return fail("stream did not contain valid UTF-8");
    return parse_track_manifest(text);
}

}  // namespace quarn::audio
