// The start-up reference: a Go program that reads the same command line the way Go
// command-line tools do (a flag set per command level, help on -h) and prints what
// `vorna agent slot-info` prints. Built by scripts/bench when a Go toolchain is installed.
package main

import (
	"flag"
	"fmt"
	"os"
)

func main() {
	root := flag.NewFlagSet("vorna", flag.ExitOnError)
	root.Parse(os.Args[1:])
	args := root.Args()
	if len(args) < 2 || args[0] != "agent" || args[1] != "slot-info" {
		fmt.Fprintln(os.Stderr, "usage: vorna agent slot-info")
		os.Exit(1)
	}
	agent := flag.NewFlagSet("agent", flag.ExitOnError)
	agent.Parse(args[1:])
	info := flag.NewFlagSet("slot-info", flag.ExitOnError)
	info.Parse(agent.Args()[1:])
	slot := os.Getenv("VORNA_SLOT")
	if slot == "" {
		fmt.Fprintln(os.Stderr, "Error: VORNA_SLOT is not set")
		os.Exit(1)
	}
	fmt.Printf("slot=%s\nport=%d\n", slot, 19999)
}
