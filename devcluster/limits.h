// File: limits.h
//
// The size limits a real API server enforces below its request-body limit
// (kMaxBodyBytes, 413), with the answers it gives:
//
//   - ConfigMap data: the values of `data` plus the decoded values of
//     `binaryData` (keys are not counted) at most 1 MiB, else 422 with the
//     cause "[]: Too long: may not be more than 1048576 bytes";
//   - Secret data: the decoded values of `data` at most 1 MiB, else 422
//     with the cause "data: Too long: ...";
//   - annotations of any object: keys plus values at most 256 KiB, else 422
//     with the cause "metadata.annotations: Too long: ...";
//   - the object as stored: etcd refuses requests over its 1.5 MiB
//     `--max-request-bytes`, which the API server passes on as a 500
//     "etcdserver: request is too large"; a write whose etcd request passes
//     the client's 2 MiB send limit fails before that, as a 500 "rpc error:
//     code = ResourceExhausted desc = trying to send message larger than
//     max (N vs. 2097152)".
//
// The stored size is an estimate: custom objects are stored as JSON and
// measured as Go encodes them; built-in kinds are stored as protobuf and
// measured by their strings and values (Secret data decoded), which errs on
// the large side by the field names. The etcd request adds the key (twice
// on create, three times on update) and a few dozen bytes; the figures were
// taken from a real API server with etcd's defaults.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/errors.h"
#include "kube/meta.h"

namespace devcluster {

inline constexpr std::size_t kMaxDataBytes = 1024 * 1024;           // ConfigMap and Secret data
inline constexpr std::size_t kMaxAnnotationBytes = 256 * 1024;      // all annotations of one object
inline constexpr std::size_t kEtcdMaxRequestBytes = 1536 * 1024;    // etcd's --max-request-bytes default
inline constexpr std::size_t kEtcdClientMaxSendBytes = 2048 * 1024;  // the API server's etcd client

// The annotation limit, as a validation cause (none when within it).
std::vector<kube::StatusCause> AnnotationLimitCauses(const kube::Json& object);

// The data limits of ConfigMaps and Secrets (Secret data already base64).
std::vector<kube::StatusCause> ConfigMapDataCauses(const kube::Json& configmap);
std::vector<kube::StatusCause> SecretDataCauses(const kube::Json& secret);

// How an object is encoded in etcd.
enum class StorageEncoding { kJson, kProtobuf };

// The estimated size of `object` as stored (its resourceVersion not counted).
std::size_t StoredSize(const kube::Json& object, StorageEncoding encoding);

// The 500 a real API server answers when writing `object` under etcd key
// `key` ("/registry/configmaps/default/x") exceeds etcd's limits; std::nullopt
// when it fits.
std::optional<kube::ApiStatus> StorageLimitStatus(std::string_view key, const kube::Json& object,
                                                  StorageEncoding encoding, bool update);

}  // namespace devcluster
