#!/usr/bin/env python3
"""The monitoring manifests as Prometheus Operator users apply them.

deploy/monitoring must render with `kubectl kustomize` into one ServiceMonitor
that scrapes the operator's metrics Service and one PrometheusRule. The rule
groups under the PrometheusRule's spec are written to a plain rule file, which
must pass `promtool check rules` and the rule tests of alerts_test.yaml (run
with `promtool test rules`). Every alert carries a severity, a summary and a
description, selects the job the ServiceMonitor gives the operator, and has a
rule test where it fires and one where it does not.

  rules_test.py SOURCE_DIR              # the files kustomization.yaml lists
  rules_test.py --kustomize SOURCE_DIR  # what `kubectl kustomize` renders

kubectl (--kustomize): $TAVRIN_K8S_BIN_DIR/kubectl when it exists, else the
first on PATH. promtool: from Debian's prometheus package (scripts/deps.sh).
"""
import os
import shutil
import subprocess
import sys
import tempfile

import yaml

NAMESPACE = "tavrin-system"
RULE_FILE = "tavrin-operator.rules.yaml"  # the name alerts_test.yaml loads


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr)
    sys.exit(1)


def find_kubectl():
    k8s = os.environ.get("TAVRIN_K8S_BIN_DIR", "")
    if k8s and os.access(os.path.join(k8s, "kubectl"), os.X_OK):
        return os.path.join(k8s, "kubectl")
    return shutil.which("kubectl")


def run(argv, cwd=None):
    p = subprocess.run(argv, cwd=cwd, capture_output=True, text=True, timeout=120)
    print("$ " + " ".join(argv))
    sys.stdout.write(p.stdout)
    sys.stderr.write(p.stderr)
    if p.returncode != 0:
        fail(" ".join(argv) + " exited with " + str(p.returncode))
    return p.stdout


def check_service_monitor(sm, service):
    """The ServiceMonitor selects the metrics Service and its metrics port."""
    spec = sm["spec"]
    svc_labels = service["metadata"].get("labels", {})
    for k, v in spec["selector"]["matchLabels"].items():
        if svc_labels.get(k) != v:
            fail("ServiceMonitor selector %s=%s does not match Service %s" % (k, v, service["metadata"]["name"]))
    if service["metadata"]["namespace"] not in spec["namespaceSelector"]["matchNames"]:
        fail("ServiceMonitor does not look in the Service's namespace")
    ports = {p["name"] for p in service["spec"]["ports"]}
    endpoints = spec.get("endpoints") or fail("ServiceMonitor has no endpoints")
    for ep in endpoints:
        if ep.get("port") not in ports:
            fail("ServiceMonitor endpoint port %r is not a port of the Service" % ep.get("port"))
        if ep.get("path", "/metrics") != "/metrics":
            fail("the operator serves its metrics on /metrics")
    job = svc_labels.get(spec["jobLabel"])
    if not job:
        fail("the Service has no label %r for the job" % spec["jobLabel"])
    return job


def check_rules(groups, job):
    alerts = []
    for g in groups:
        for r in g["rules"]:
            name = r.get("alert") or fail("only alerting rules are expected, got %r" % r)
            alerts.append(name)
            if r.get("labels", {}).get("severity") not in ("warning", "critical"):
                fail(name + ": severity must be warning or critical")
            ann = r.get("annotations", {})
            for key in ("summary", "description"):
                if not ann.get(key, "").strip():
                    fail(name + ": no " + key)
            if 'job="%s"' % job not in r["expr"]:
                fail(name + ': the expression does not select job="%s"' % job)
    if len(set(alerts)) != len(alerts):
        fail("alert names repeat: %r" % alerts)
    return alerts


def check_coverage(tests, alerts):
    fires, quiet = set(), set()
    for t in tests["tests"]:
        for case in t.get("alert_rule_test", []):
            (fires if case.get("exp_alerts") else quiet).add(case["alertname"])
    for a in alerts:
        if a not in fires:
            fail(a + ": no rule test where it fires")
        if a not in quiet:
            fail(a + ": no rule test where it stays quiet")
    unknown = (fires | quiet) - set(alerts)
    if unknown:
        fail("rule tests name alerts that do not exist: %r" % sorted(unknown))


def load_files(src):
    folder = os.path.join(src, "deploy/monitoring")
    with open(os.path.join(folder, "kustomization.yaml")) as f:
        resources = yaml.safe_load(f)["resources"]
    docs = []
    for r in resources:
        with open(os.path.join(folder, r)) as f:
            docs.extend(d for d in yaml.safe_load_all(f) if d)
    return docs


def render(src):
    kubectl = find_kubectl() or fail("kubectl not found (make k8s builds one)")
    out = run([kubectl, "kustomize", os.path.join(src, "deploy/monitoring")])
    return [d for d in yaml.safe_load_all(out) if d]


def main():
    args = sys.argv[1:]
    rendered = args[:1] == ["--kustomize"]
    if rendered:
        args = args[1:]
    if len(args) != 1:
        fail("usage: rules_test.py [--kustomize] SOURCE_DIR")
    src = args[0]
    promtool = shutil.which("promtool") or fail(
        "promtool not found: scripts/deps.sh installs Debian's prometheus package")

    docs = render(src) if rendered else load_files(src)
    by_kind = {}
    for d in docs:
        if d.get("apiVersion") != "monitoring.coreos.com/v1":
            fail("unexpected apiVersion %r" % d.get("apiVersion"))
        meta = d.get("metadata") or {}
        if not meta.get("name") or meta.get("namespace") != NAMESPACE:
            fail("%s needs a name and namespace %s" % (d.get("kind"), NAMESPACE))
        by_kind.setdefault(d["kind"], []).append(d)
    if sorted(by_kind) != ["PrometheusRule", "ServiceMonitor"] or any(len(v) != 1 for v in by_kind.values()):
        fail("expected one ServiceMonitor and one PrometheusRule, got %r" % {k: len(v) for k, v in by_kind.items()})

    with open(os.path.join(src, "deploy/manager/metrics_service.yaml")) as f:
        service = yaml.safe_load(f)
    job = check_service_monitor(by_kind["ServiceMonitor"][0], service)

    spec = by_kind["PrometheusRule"][0]["spec"]
    alerts = check_rules(spec["groups"], job)
    test_file = os.path.join(src, "test/monitoring/alerts_test.yaml")
    with open(test_file) as f:
        check_coverage(yaml.safe_load(f), alerts)

    with tempfile.TemporaryDirectory(prefix="tavrin-rules-") as tmp:
        with open(os.path.join(tmp, RULE_FILE), "w") as f:
            yaml.safe_dump(spec, f, sort_keys=False)
        shutil.copy(test_file, tmp)
        run([promtool, "check", "rules", RULE_FILE], cwd=tmp)
        run([promtool, "test", "rules", os.path.basename(test_file)], cwd=tmp)
    print("ok: %d alerts" % len(alerts))


if __name__ == "__main__":
    main()
