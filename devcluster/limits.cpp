#include "devcluster/limits.h"

#include "support/base64.h"

namespace devcluster {
namespace {

using kube::Json;
using kube::StatusCause;

StatusCause TooLong(std::string field, std::size_t limit) {
  return {"FieldValueTooLong", "Too long: may not be more than " + std::to_string(limit) + " bytes", std::move(field)};
}

const Json* Member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// The summed size of the string values of a map; base64 values decoded.
std::size_t ValuesSize(const Json* map, bool base64) {
  std::size_t total = 0;
  if (map == nullptr || !map->is_object()) return 0;
  for (const Json& v : *map) {
    if (!v.is_string()) continue;
    const std::string& s = v.get_ref<const std::string&>();
    if (!base64) {
      total += s.size();
    } else if (auto raw = support::Base64DecodeAnyPadding(s)) {
      total += raw->size();
    } else {
      total += s.size();
    }
  }
  return total;
}

// The length of a string as Go's encoding/json writes it (with quotes):
// '<', '>', '&', U+2028 and U+2029 are escaped as \uXXXX, as are control
// characters other than \b \f \n \r \t.
std::size_t GoStringSize(const std::string& s) {
  std::size_t n = 2;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
      n += 2;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      n += 6;
    } else if (c == 0xe2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xa8 || static_cast<unsigned char>(s[i + 2]) == 0xa9)) {
      n += 6;
      i += 2;
    } else {
      n += 1;
    }
  }
  return n;
}

std::size_t JsonSize(const Json& j) {
  switch (j.type()) {
    case Json::value_t::object: {
      std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);  // braces, commas
      for (auto it = j.begin(); it != j.end(); ++it) n += GoStringSize(it.key()) + 1 + JsonSize(it.value());
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 2 + (j.empty() ? 0 : j.size() - 1);
      for (const Json& e : j) n += JsonSize(e);
      return n;
    }
    case Json::value_t::string:
      return GoStringSize(j.get_ref<const std::string&>());
    default:
      return j.dump().size();
  }
}

// Protobuf: each value with a tag and a length; map keys are stored, struct
// field names are not (counted here all the same).
std::size_t ProtoSize(const Json& j, bool base64_values) {
  switch (j.type()) {
    case Json::value_t::object: {
      std::size_t n = 3;
      for (auto it = j.begin(); it != j.end(); ++it) n += it.key().size() + 3 + ProtoSize(it.value(), base64_values);
      return n;
    }
    case Json::value_t::array: {
      std::size_t n = 3;
      for (const Json& e : j) n += ProtoSize(e, false);
      return n;
    }
    case Json::value_t::string: {
      const std::string& s = j.get_ref<const std::string&>();
      if (base64_values) {
        if (auto raw = support::Base64DecodeAnyPadding(s)) return raw->size() + 3;
      }
      return s.size() + 3;
    }
    case Json::value_t::null:
      return 0;
    default:
      return 6;
  }
}

}  // namespace

std::vector<StatusCause> AnnotationLimitCauses(const Json& object) {
  const Json* meta = Member(object, "metadata");
  const Json* annotations = meta != nullptr ? Member(*meta, "annotations") : nullptr;
  if (annotations == nullptr || !annotations->is_object()) return {};
  std::size_t total = 0;
  for (auto it = annotations->begin(); it != annotations->end(); ++it) {
    total += it.key().size();
    if (it->is_string()) total += it->get_ref<const std::string&>().size();
  }
  if (total <= kMaxAnnotationBytes) return {};
  return {TooLong("metadata.annotations", kMaxAnnotationBytes)};
}

std::vector<StatusCause> ConfigMapDataCauses(const Json& configmap) {
  const std::size_t total =
      ValuesSize(Member(configmap, "data"), false) + ValuesSize(Member(configmap, "binaryData"), true);
  if (total <= kMaxDataBytes) return {};
  // The server names no field: the limit is on the whole object.
  return {TooLong("[]", kMaxDataBytes)};
}

std::vector<StatusCause> SecretDataCauses(const Json& secret) {
  if (ValuesSize(Member(secret, "data"), true) <= kMaxDataBytes) return {};
  return {TooLong("data", kMaxDataBytes)};
}

std::size_t StoredSize(const Json& object, StorageEncoding encoding) {
  const Json* meta = Member(object, "metadata");
  const Json* rv = meta != nullptr ? Member(*meta, "resourceVersion") : nullptr;
  if (encoding == StorageEncoding::kJson) {
    std::size_t n = JsonSize(object);
    // "resourceVersion":"N", is not stored.
    if (rv != nullptr) n -= GoStringSize("resourceVersion") + 1 + JsonSize(*rv) + 1;
    return n;
  }
  std::size_t n = 4;  // "k8s\0"
  const bool secret = object.is_object() && object.value("kind", "") == "Secret";
  const bool configmap = object.is_object() && object.value("kind", "") == "ConfigMap";
  for (auto it = object.begin(); it != object.end(); ++it) {
    const bool base64 = (secret && it.key() == "data") || (configmap && it.key() == "binaryData");
    n += it.key().size() + 3 + ProtoSize(it.value(), base64);
  }
  if (rv != nullptr) n -= std::min(n, std::string_view("resourceVersion").size() + 3 + ProtoSize(*rv, false));
  return n;
}

std::optional<kube::ApiStatus> StorageLimitStatus(std::string_view key, const Json& object, StorageEncoding encoding,
                                                  bool update) {
  // A create is a transaction comparing and putting the key; an update also
  // reads it back on failure. Measured against etcd 3.6 and the API server's
  // client: the gRPC message is the value, the keys and 26 bytes (33 on
  // update); etcd's raft entry 14 bytes more.
  const std::size_t keys = key.size() * (update ? 3 : 2);
  const std::size_t message = StoredSize(object, encoding) + keys + (update ? 33 : 26);
  if (message > kEtcdClientMaxSendBytes) {
    return kube::SimpleStatus(500, "",
                              "rpc error: code = ResourceExhausted desc = trying to send message larger than max (" +
                                  std::to_string(message) + " vs. " + std::to_string(kEtcdClientMaxSendBytes) + ")");
  }
  if (message + 14 > kEtcdMaxRequestBytes) return kube::SimpleStatus(500, "", "etcdserver: request is too large");
  return std::nullopt;
}

}  // namespace devcluster
