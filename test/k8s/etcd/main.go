// etcd, the storage of the real kube-apiserver in the end-to-end tests' second
// target, built from its published server module at the release the pinned
// Kubernetes expects.
package main

import (
	"os"

	"go.etcd.io/etcd/server/v3/etcdmain"
)

func main() { etcdmain.Main(os.Args) }
