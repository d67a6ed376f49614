"""The Debian python3-kubernetes client lists and watches the cluster."""
import sys
import threading
import time

from kubernetes import client, config, watch

config.load_kube_config(config_file=sys.argv[1])
core = client.CoreV1Api()

names = [ns.metadata.name for ns in core.list_namespace().items]
assert "default" in names, names

seen = []


def watch_configmaps():
    w = watch.Watch()
    for event in w.stream(core.list_namespaced_config_map, "default", timeout_seconds=20):
        seen.append((event["type"], event["object"].metadata.name))
        if event["object"].metadata.name == "from-python":
            w.stop()


t = threading.Thread(target=watch_configmaps)
t.start()
time.sleep(1)
core.create_namespaced_config_map(
    "default", client.V1ConfigMap(metadata=client.V1ObjectMeta(name="from-python"), data={"k": "v"}))
t.join(30)
assert ("ADDED", "from-python") in seen, seen
got = core.read_namespaced_config_map("from-python", "default")
assert got.data == {"k": "v"}, got.data
print("1 passed, 0 failed")
