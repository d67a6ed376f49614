// File: pods.h
//
// What a real API server does to a Pod on its way in, for the fields clients
// read back, and the basic checks it makes, with its messages:
//
//   - defaults of every write (`DefaultPod`): restartPolicy Always, dnsPolicy
//     ClusterFirst, schedulerName default-scheduler,
//     terminationGracePeriodSeconds 30, securityContext {},
//     enableServiceLinks true; per container (and init container)
//     resources {} with requests defaulting to limits, quantities in their
//     canonical form, terminationMessagePath /dev/termination-log,
//     terminationMessagePolicy File, imagePullPolicy Always for an image
//     without a tag or tagged "latest" (else IfNotPresent), port protocol
//     TCP, probe timings and HTTP defaults, fieldRef apiVersion v1; volumes
//     without a source become emptyDir, secret/configMap/downwardAPI/
//     projected volumes get defaultMode 420;
//   - what admission adds (`AdmitPod`): on create priority 0 and
//     preemptionPolicy PreemptLowerPriority when no priority class is named
//     and the service account "default" (an update keeps the stored ones);
//     on every write the two NoExecute tolerations of 300 s for not-ready
//     and unreachable nodes, unless the pod tolerates those taints;
//   - the status of a new pod (`NewPodStatus`): phase Pending and the QoS
//     class (`PodQosClass`);
//   - validation (`PodSpecCauses`): volumes named uniquely, at least one
//     container, containers (and init containers) named uniquely as DNS
//     labels and with an image, supported policies, volume mounts naming a
//     volume at a unique path; on update (`PodUpdateCauses`) no container
//     added or removed.
//
// Left out: the service-account token volume and the refusal of a missing
// service account, pod-level resources, spec immutability on update.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kube/errors.h"
#include "kube/meta.h"

namespace devcluster {

// A quantity the server cannot read: the 400 it answers, as its message.
std::optional<std::string> DefaultPod(kube::Json& pod);

// Rewrites the quantities of a resource list ({"cpu": "0.5"}) in the
// server's canonical form ({"cpu": "500m"}); the decoder's message for one
// that does not parse.
std::optional<std::string> CanonicalQuantities(kube::Json& list);

// `old` is the stored pod on update, nullptr on create.
void AdmitPod(kube::Json& pod, const kube::Json* old);

// "Guaranteed" when every container and init container has cpu and memory
// limits and the summed requests equal the summed limits, "BestEffort" when
// none has a (non-zero) cpu or memory request or limit, else "Burstable".
std::string PodQosClass(const kube::Json& pod);

kube::Json NewPodStatus(const kube::Json& pod);

std::vector<kube::StatusCause> PodSpecCauses(const kube::Json& pod);

// The checks of an update after those of the spec: the same number of
// containers and init containers as before ("pod updates may not add or
// remove containers"), then each image again.
std::vector<kube::StatusCause> PodUpdateCauses(const kube::Json& pod, const kube::Json& old);

}  // namespace devcluster
