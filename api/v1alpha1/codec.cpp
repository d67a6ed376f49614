/*
 * Writes list metadata to JSON and reads list and object metadata back for ToJson and FromJson.
 * Both readers treat null as absent and report any other non-object as a type mismatch at the path
 * metadata.
 */
#include "api/v1alpha1/codec.h"

#include <exception>

namespace api::v1alpha1::codec_internal {

kube::Json EncodeListMeta(const ListMeta& m) {
  kube::Json j = kube::Json::object();
  if (!m.resource_version.empty()) j["resourceVersion"] = m.resource_version;
  if (!m.continue_.empty()) j["continue"] = m.continue_;
  // remainingItemCount is written whenever it is set, even at zero, since only an unset value is
  // left out.
  if (m.remaining_item_count) j["remainingItemCount"] = *m.remaining_item_count;
  return j;
}

support::Status DecodeListMeta(const kube::Json& j, ListMeta& out) {
  if (j.is_null()) return support::Ok();
  if (!j.is_object()) return Mismatch("metadata", "object", j);
  if (auto it = j.find("resourceVersion"); it != j.end()) {
    RETURN_IF_ERROR(Decode(*it, out.resource_version, "metadata.resourceVersion"));
  }
  if (auto it = j.find("continue"); it != j.end()) {
    RETURN_IF_ERROR(Decode(*it, out.continue_, "metadata.continue"));
  }
  if (auto it = j.find("remainingItemCount"); it != j.end()) {
    RETURN_IF_ERROR(Decode(*it, out.remaining_item_count, "metadata.remainingItemCount"));
  }
  return support::Ok();
}

support::Status DecodeObjectMeta(const kube::Json& j, kube::ObjectMeta& out) {
  if (j.is_null()) return support::Ok();
  if (!j.is_object()) return Mismatch("metadata", "object", j);
  // Any exception from kube::from_json becomes a failed status prefixed with "metadata: ", so
  // reading metadata never throws.
  try {
    kube::from_json(j, out);
  } catch (const std::exception& e) {
    return support::Fail(std::string("metadata: ") + e.what());
  }
  return support::Ok();
}

}  // namespace api::v1alpha1::codec_internal
