package main

import (
	"os"
	"runtime"
	"strings"
	"time"
)

func init() {
	runtime.LockOSThread()
}

var sink int

// branches takes the if both ways and each arm of the switch.
func branches() {
	total := 0
	for i := 0; i < 3; i++ {
		if i%2 == 0 {
			total += 1
		} else {
			total += 2
		}
		switch i {
		case 0:
			total *= 3
		case 1:
			total -= 1
		default:
			total = -total
		}
	}
	sink = total
}

// loops leaves one round early with continue and the loop with break.
func loops() {
	n := 0
	for i := 0; i < 10; i++ {
		if i == 1 {
			continue
		}
		if i == 3 {
			break
		}
		n += i
	}
	sink = n
}

// early returns from the middle for a positive argument.
func early(x int) int {
	if x > 0 {
		return x * 2
	}
	x = -x
	return x
}

func fact(n int) int {
	if n <= 1 {
		return 1
	}
	r := fact(n - 1)
	return n * r
}

// deep needs far more stack than a goroutine starts with, so the runtime
// moves the stack while it recurses.
func deep(n int) int {
	var pad [512]int
	pad[n%512] = n
	if n == 0 {
		return pad[0]
	}
	r := deep(n - 1)
	return r + pad[n%512]
}

func callee(v int) int {
	w := v + 1
	return w
}

func caller() {
	a := 1
	a = callee(a)
	sink = a
}

func run() {
	branches()
	loops()
	sink = early(5)
	sink = early(-5)
	sink = fact(4)
	sink = deep(64)
	caller()
}

// traced tells whether a tracer has attached to this process.
func traced() bool {
	status, err := os.ReadFile("/proc/self/status")
	if err != nil {
		return false
	}
	for _, line := range strings.Split(string(status), "\n") {
		if strings.HasPrefix(line, "TracerPid:") {
			return strings.TrimSpace(strings.TrimPrefix(line, "TracerPid:")) != "0"
		}
	}
	return false
}

// round counts the calls of run.
var round int

func main() {
	for !traced() {
		time.Sleep(time.Millisecond)
	}
	for {
		round++
		run()
	}
}
