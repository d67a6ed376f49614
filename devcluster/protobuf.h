// File: protobuf.h
//
// Reads the protobuf bodies typed clients send for built-in kinds
// (`Content-Type: application/vnd.kubernetes.protobuf`): the 4-byte magic
// "k8s\0", then a `runtime.Unknown` envelope {typeMeta{apiVersion, kind}, raw,
// contentEncoding, contentType} whose `raw` is the kind's own message. The
// result is the JSON object the API would have received as JSON, with
// apiVersion and kind set, empty scalars omitted as the JSON encoding omits
// them, byte maps in base64, times in RFC 3339.
//
// Kinds understood: v1 Namespace, ConfigMap, Secret, ServiceAccount, Event,
// Pod, PersistentVolumeClaim; coordination.k8s.io/v1 Lease;
// events.k8s.io/v1 Event; networking.k8s.io/v1 NetworkPolicy; and the
// DeleteOptions of DELETE bodies (v1 or meta.k8s.io/v1). A field this
// decoder does not know is an error (never silently dropped), and so is any
// malformed input.
//
//   support::Result<nlohmann::json> obj = DecodeProtobufObject(body);
//   if (!obj) return BadRequest(obj.error().message);
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "support/result.h"

namespace devcluster {

inline constexpr std::string_view kProtobufContentType = "application/vnd.kubernetes.protobuf";

// Decodes one enveloped object. Errors read "protobuf: <what went wrong>".
support::Result<nlohmann::json> DecodeProtobufObject(std::string_view body);

// True when `api_version`/`kind` is one of the kinds above.
bool ProtobufKindSupported(std::string_view api_version, std::string_view kind);

}  // namespace devcluster
